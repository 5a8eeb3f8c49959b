// SPDX-License-Identifier: Apache-2.0
#include "lumetra/progressdisplay.h"

#include "lumetra/progresscalc.h"

#include "forms/elements.h"
#include "host/propertybag.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "host/timer.h"

#include <QFont>
#include <QFontDatabase>
#include <QPixmap>
#include <cmath>
#include <limits>

// Builds a fixed panel of labels, pictures and a bar, and keeps the values that the periodic tick
// later turns into text. The constructor registers the pictures and then calls buildPanel, so the
// other methods can use the element pointers without checking them. The file names, byte counts
// and direction live in members, while the percentage text lives in its label. A host sets the
// members, then Initialize copies them to the labels, and BeginCalcs notes the start time before
// it lets the timer run. The property bag methods assign members directly, so they refresh the
// direction captions themselves.
static void initLumetraResources()
{
    // The macro declares a function and calls it, so it has to expand outside every namespace;
    // hence this global wrapper. Resources linked in from a static library may stay unregistered
    // without it, and the picture paths would then load nothing.
    Q_INIT_RESOURCE(lumetra);
}

namespace lumetra {

namespace {

const QColor NameColor(192, 64, 0);
// The bar is drawn in NotMaskPen mode, so this colour is mixed with what lies beneath it and is
// not what the screen shows.
const QColor BarColor(255, 255, 0);

// One caption in the fixed layout. The row order sets the creation order; the slot in m_labels
// comes from the number.
struct LabelRow
{
    // Runs from 1 to 8 and is stored one lower, so Label8 goes to m_labels[7].
    int number; // LabelN
    float left, top, width, height;
    const char *caption;
    bool centred;
};

// Caption labels; Label8 sits on the control, the rest on Frame1.
const LabelRow captionLabels[] = {
    {8, 1230, 150, 2310, 300, "File Transfer Progress Display", true},
    {1, 120, 255, 1050, 210, "Retrieving File:", false},
    {7, 120, 465, 1065, 210, "Saving as:", false},
    {2, 120, 870, 1155, 195, "Bytes to Get:", false},
    {3, 120, 1065, 1170, 210, "Bytes Received:", false},
    {5, 2550, 1365, 1215, 210, "Elapsed Time:", false},
    {4, 120, 1620, 1260, 195, "Transfer Rate:", false},
    {6, 2370, 1620, 1365, 195, "Time Remaining:", false},
};

struct InfoRow
{
    // Used unchanged as the slot in m_info, from 1 to 7. Slot 0 is left for the percentage label.
    int index;
    float left, top, width, height;
    const char *caption;
};

// Value labels on Frame1; info(0) lives on Bar and is built apart.
const InfoRow infoLabels[] = {
    {1, 1185, 255, 2520, 195, ""},
    {2, 915, 465, 3675, 240, ""},
    {3, 1395, 885, 1335, 210, ""},
    {4, 1395, 1065, 1000, 240, ""},
    {6, 3615, 1365, 960, 195, "00h:00m:00s"},
    {5, 1395, 1620, 780, 180, ""},
    {7, 3615, 1620, 945, 180, "00h:00m:00s"},
};

QPixmap picture(const char *name)
{
    // A name that is not in the resources gives a null pixmap, not an error, so a misspelt name
    // shows up as an empty picture.
    return QPixmap(QStringLiteral(":/lumetra/pictures/") + QLatin1String(name));
}

// The percentage font: "MS Serif" where the machine has it, else a serif face
// it does have.
QFont percentFont()
{
    QFont font(QStringLiteral("MS Serif"));
    font.setStyleHint(QFont::Serif);
    font.setPointSizeF(6.0);
    font.setWeight(QFont::Normal);
    if (!QFontDatabase::hasFamily(QStringLiteral("MS Serif"))) {
        QFont serif;
        serif.setStyleHint(QFont::Serif);
        // The wanted family stays first in the list, and the family found through the serif hint
        // is the fallback.
        font.setFamilies({QStringLiteral("MS Serif"), serif.defaultFamily()});
    }
    return font;
}

// The fixed layout's boxes are sized for a compact face of about eight
// points; the usual desktop faces run wider, so the panel takes a smaller,
// narrower cut of the default family.
QFont panelFont(QFont font)
{
    font.setPointSizeF(7.0);
    font.setStretch(QFont::SemiCondensed);
    return font;
}

} // namespace

ProgressDisplay::ProgressDisplay(QWidget *parent)
    : host::Control(parent)
{
    // Has to come before buildPanel, which loads the pictures from these resources.
    initLumetraResources();
    buildPanel();
}

ProgressDisplay::~ProgressDisplay() = default;

// Runs once, from the constructor. Siblings created later lie above earlier ones, so the order of
// the blocks decides what covers what.
void ProgressDisplay::buildPanel()
{
    setFont(panelFont(font()));
    m_timer1 = new host::Timer(this);
    // Four ticks a second, but none before BeginCalcs enables the timer.
    m_timer1->SetInterval(250);
    m_timer1->SetEnabled(false);
    // Passing this as the context ends the connection when the panel is destroyed.
    connect(m_timer1, &host::Timer::Tick, this, [this] { Dispatch([this] { Timer1_Timer(); }); });

    m_frame1 = new host::Frame(this);
    // Left, top, width and height in twips. sizeHint repeats these numbers, so change both
    // together.
    m_frame1->Move(105, 360, 4635, 2370);

    for (const LabelRow &row : captionLabels) {
        // The cast gives both branches one type; the two pointer classes have no common type of
        // their own.
        auto *label = new host::Label(row.number == 8 ? static_cast<QWidget *>(this) : m_frame1);
        label->Move(row.left, row.top, row.width, row.height);
        label->SetCaption(QString::fromLatin1(row.caption));
        if (row.centred)
            label->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
        m_labels[row.number - 1] = label;
    }
    for (const InfoRow &row : infoLabels) {
        auto *label = new host::Label(m_frame1);
        label->Move(row.left, row.top, row.width, row.height);
        label->SetCaption(QString::fromLatin1(row.caption));
        if (row.index == 1 || row.index == 2)
            label->SetForeColor(NameColor);
        m_info[row.index] = label;
    }

    // The ends of the path first, so that the moving pictures pass over them.
    m_image2 = new host::Image(m_frame1);
    m_image2->Move(2475, 855, 240, 240);
    m_image2->SetPicture(picture("drive.xpm"));
    m_image1 = new host::Image(m_frame1);
    m_image1->Move(4185, 900, 240, 240);
    m_image1->SetPicture(picture("folder.xpm"));
    const struct
    {
        float left, top;
        const char *name;
    } moving[] = {{2640, 855, "page.xpm"}, {2760, 800, "outline.xpm"}, {4260, 765, "page.xpm"}};
    // The order matters to the tick: it moves pictures 0 and 1 sideways and picture 2 up or down.
    for (int i = 0; i < 3; ++i) {
        auto *image = new host::Image(m_frame1);
        image->Move(moving[i].left, moving[i].top, 240, 240);
        image->SetPicture(picture(moving[i].name));
        image->SetVisible(false);
        m_ani[i] = image;
    }

    m_bar = new host::Frame(m_frame1);
    m_bar->Move(180, 2025, 4350, 225);
    auto *percent = new host::Label(m_bar);
    percent->Move(1700, 0, 855, 150);
    percent->SetCaption(QStringLiteral("0.0%"));
    percent->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Replaces the panel font for this one label, whose box is only 150 twips high.
    percent->setFont(percentFont());
    percent->SetForeColor(palette().color(QPalette::WindowText));
    m_info[0] = percent;
    // Created after info(0), so it lies above it and inverts the text too.
    m_shape1 = new host::Shape(m_bar);
    m_shape1->Move(0, 0, 15, 180);
    m_shape1->SetFillColor(BarColor);
    m_shape1->SetBordered(false);
    m_shape1->SetDrawMode(host::Shape::DrawMode::NotMaskPen);

    resize(sizeHint());
}

// Adds up to 4845 by 2835 twips. At 15 twips to a pixel, for example, that is 323 by 189 pixels.
QSize ProgressDisplay::sizeHint() const
{
    // Frame1's far edges plus its left margin.
    return QSize(int(std::lround((105 + 4635 + 105) / host::TwipsPerPixel)),
        int(std::lround((360 + 2370 + 105) / host::TwipsPerPixel)));
}

void ProgressDisplay::SetFileNameToGet(const QString &value)
{
    m_fileNameToGet = value;
    // Sent after the member is stored, so a listener that reads the property back gets the new
    // value. The other setters keep this order.
    PropertyChanged(QStringLiteral("FileNameToGet"));
}

void ProgressDisplay::SetUpload(bool value)
{
    m_upload = value;
    ShowDirection();
    PropertyChanged(QStringLiteral("Upload"));
}

// Rewrites Label1, Label2 and Label3 from m_upload. Code that assigns m_upload directly has to
// call this afterwards, or the captions name the old direction.
void ProgressDisplay::ShowDirection()
{
    // The upload captions are no longer than the download's: the same
    // boxes hold them.
    m_labels[0]->SetCaption(
        m_upload ? QStringLiteral("Sending File:") : QStringLiteral("Retrieving File:"));
    m_labels[1]->SetCaption(
        m_upload ? QStringLiteral("Bytes to Put:") : QStringLiteral("Bytes to Get:"));
    m_labels[2]->SetCaption(
        m_upload ? QStringLiteral("Bytes Sent:") : QStringLiteral("Bytes Received:"));
}

void ProgressDisplay::SetSavingAs(const QString &value)
{
    m_savingAs = value;
    PropertyChanged(QStringLiteral("SavingAs"));
}

void ProgressDisplay::SetBytesToGet(qint32 value)
{
    // Stored as given, even when negative; Initialize and the tick raise a negative size to zero
    // when they show it.
    m_bytesToGet = value;
    PropertyChanged(QStringLiteral("BytesToGet"));
}

void ProgressDisplay::SetBytesReceived(qint32 value)
{
    m_bytesReceived = value;
    PropertyChanged(QStringLiteral("BytesReceived"));
}

QString ProgressDisplay::PercentDone() const
{
    // The label is the only store for this text, so ticks and Initialize change the property too,
    // without a PropertyChanged call.
    return m_info[0]->Caption();
}

void ProgressDisplay::SetPercentDone(const QString &value)
{
    // Changes the text alone. The bar keeps its width, and the next tick with data replaces the
    // text.
    m_info[0]->SetCaption(value);
    PropertyChanged(QStringLiteral("PercentDone"));
}

QVariant ProgressDisplay::Initialize()
{
    m_info[0]->SetCaption(QStringLiteral("0.0%"));
    m_info[1]->SetCaption(m_fileNameToGet);
    m_info[2]->SetCaption(m_savingAs);
    // A negative size would read as a debt of bytes; it shows as none.
    m_info[3]->SetCaption(KbText(std::max<qint32>(m_bytesToGet, 0), host::TriState::SystemDefault,
                              host::TriState::SystemDefault)
        + QStringLiteral(" KB"));
    m_info[4]->SetCaption(QStringLiteral(" 0 KB"));
    m_info[5]->SetCaption(QStringLiteral("0.0 KB/s"));
    m_info[6]->SetCaption(QStringLiteral("00h:00m:00s"));
    m_info[7]->SetCaption(QStringLiteral("00h:00m:00s"));
    m_shape1->SetWidth(0);
    // Stopped so that no later tick overwrites the values just reset.
    m_timer1->SetEnabled(false);
    for (host::Image *image : m_ani)
        image->SetVisible(false);
    return QVariant();
}

QVariant ProgressDisplay::BeginCalcs()
{
    // Set before the timer starts, because each tick measures from it. BytesReceived is not
    // cleared here: 5000 left from an earlier transfer would complete a new one of 3000 at its
    // first tick.
    m_startTime = host::DateTimeText(host::Now());
    m_timer1->SetEnabled(true);
    return QVariant();
}

QVariant ProgressDisplay::StopCalcs()
{
    m_timer1->SetEnabled(false);
    return QVariant();
}

void ProgressDisplay::InitProperties()
{
    // The text "0" is the default in ReadProperties and WriteProperties as well; the three places
    // have to agree.
    m_fileNameToGet = QStringLiteral("0");
    m_savingAs = QStringLiteral("0");
    m_bytesToGet = 0;
    m_bytesReceived = 0;
    m_upload = false;
    ShowDirection();
}

void ProgressDisplay::ReadProperties(host::PropertyBag &bag)
{
    m_fileNameToGet
        = bag.ReadProperty(QStringLiteral("FileNameToGet"), QStringLiteral("0")).toString();
    m_savingAs = bag.ReadProperty(QStringLiteral("SavingAs"), QStringLiteral("0")).toString();
    m_bytesToGet = host::VariantToInt32(bag.ReadProperty(QStringLiteral("BytesToGet"), qint32(0)));
    m_bytesReceived
        = host::VariantToInt32(bag.ReadProperty(QStringLiteral("BytesReceived"), qint32(0)));
    // The percentage goes straight into its label, as no member holds it.
    m_info[0]->SetCaption(
        bag.ReadProperty(QStringLiteral("PercentDone"), QStringLiteral("0.0%")).toString());
    m_upload = bag.ReadProperty(QStringLiteral("Upload"), false).toBool();
    ShowDirection();
}

void ProgressDisplay::WriteProperties(host::PropertyBag &bag)
{
    bag.WriteProperty(QStringLiteral("FileNameToGet"), m_fileNameToGet, QStringLiteral("0"));
    bag.WriteProperty(QStringLiteral("SavingAs"), m_savingAs, QStringLiteral("0"));
    // Value and default are both wrapped as qint32, so the bag is given two variants of the same
    // type.
    bag.WriteProperty(QStringLiteral("BytesToGet"), QVariant::fromValue<qint32>(m_bytesToGet),
        QVariant::fromValue<qint32>(0));
    bag.WriteProperty(QStringLiteral("BytesReceived"), QVariant::fromValue<qint32>(m_bytesReceived),
        QVariant::fromValue<qint32>(0));
    bag.WriteProperty(QStringLiteral("PercentDone"), m_info[0]->Caption(), QStringLiteral("0.0%"));
    bag.WriteProperty(QStringLiteral("Upload"), m_upload, false);
}

void ProgressDisplay::SetBarPercent(qint16 percent)
{
    m_shape1->SetWidth(BarWidthTwips(percent));
}

} // namespace lumetra
