// SPDX-License-Identifier: Apache-2.0
// Display elements: twips geometry, what the painting of each leaves in a
// grabbed image, and the inverting progress shape.
#include "forms/elements.h"

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <gtest/gtest.h>

using namespace host;

namespace {

// One row of the geometry test: a length in twips and the whole pixels it must appear as, at
// fifteen twips to the pixel.
struct TwipsCase
{
    float twips;
    int pixels;
};

// Renders the widget together with its children. The fixed 32-bit format lets pixel() results be
// compared directly with qRgb values.
QImage grabbed(QWidget &w)
{
    return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Keeps the image for a person to look at, but only when the environment variable names a folder.
void saveArtifact(const QImage &image, const QString &name)
{
    const QString folder = qEnvironmentVariable("FERROW_TEST_ARTIFACTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    image.save(QDir(folder).filePath(name));
}

} // namespace

TEST(Element, TwipsReadBackExactlyAndPlaceRoundedPixels)
{
    // The quotients include a half and some near ones: 22.5 / 15 is 1.5 and shows as 2, 7.4 / 15
    // is about 0.49 and shows as 0, 12345.678 / 15 is about 823.05 and shows as 823.
    const TwipsCase cases[] = {
        {0.0f, 0},
        {15.0f, 1},
        {22.5f, 2},
        {0.1f, 0},
        {1700.0f, 113},
        {4350.0f, 290},
        {7.4f, 0},
        {12345.678f, 823},
    };
    Frame parent;
    for (const TwipsCase &c : cases) {
        Label label(&parent);
        label.Move(c.twips, c.twips, c.twips, c.twips);
        // Exact equality is meant: a value worked back from pixels would turn 22.5 into 30.
        EXPECT_EQ(label.Left(), c.twips);
        EXPECT_EQ(label.Top(), c.twips);
        EXPECT_EQ(label.Width(), c.twips);
        EXPECT_EQ(label.Height(), c.twips);
        EXPECT_EQ(label.geometry(), QRect(c.pixels, c.pixels, c.pixels, c.pixels)) << c.twips;
        Shape shape(&parent);
        shape.SetLeft(c.twips);
        // The negative side must mirror the positive one: -22.5 twips is -1.5 pixels and has to
        // land on -2, where rounding halves upwards would give -1.
        shape.SetTop(-c.twips);
        shape.SetWidth(c.twips);
        shape.SetHeight(c.twips);
        EXPECT_EQ(shape.Left(), c.twips);
        EXPECT_EQ(shape.Top(), -c.twips);
        EXPECT_EQ(shape.pos(), QPoint(c.pixels, -c.pixels));
        EXPECT_EQ(shape.size(), QSize(c.pixels, c.pixels));
    }
    // Sizes that make no sense in pixels are kept as given and shown empty.
    Label odd(&parent);
    odd.SetWidth(-300.0f);
    // Far beyond what an int of pixels can hold, so just the value read back is checked.
    odd.SetLeft(1e30f);
    EXPECT_EQ(odd.Width(), -300.0f);
    EXPECT_EQ(odd.Left(), 1e30f);
    EXPECT_EQ(odd.width(), 0);
}

namespace {

struct InvertCase
{
    const char *name;
    QRgb background;
    QRgb fill;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case is shown as raw bytes.
void PrintTo(const InvertCase &c, std::ostream *os)
{
    *os << c.name;
}

class NotMaskPen : public ::testing::TestWithParam<InvertCase>
{
};

} // namespace

// Every pixel under the shape must become ~(fill & beneath), whatever lies
// beneath: the frame's background and the text of the label painted before.
TEST_P(NotMaskPen, InvertsWhatLiesBeneathIncludingTheLabel)
{
    const InvertCase c = GetParam();
    Frame bar;
    bar.SetBordered(false);
    bar.SetBackColor(QColor(c.background));
    bar.Move(0, 0, 300 * 15, 60 * 15);
    Label text(&bar);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(36);
    font.setBold(true);
    text.setFont(font);
    text.SetForeColor(Qt::black);
    text.SetAlignment(Qt::AlignCenter);
    text.SetCaption(QStringLiteral("88.8%"));
    text.Move(0, 0, 300 * 15, 60 * 15);
    // Qt stacks a later child above its earlier siblings, so the shape must be created after the
    // label to cover it.
    Shape shape(&bar);
    shape.SetFillColor(QColor(c.fill));
    shape.SetBordered(false);
    shape.SetDrawMode(Shape::DrawMode::NotMaskPen);
    shape.Move(20 * 15, 5 * 15, 150 * 15, 45 * 15);
    bar.show();

    // Both images come from the same widgets and differ only in the shape, so the expected result
    // can be computed from the first without knowing how the font is rendered.
    shape.SetVisible(false);
    const QImage beneath = grabbed(bar);
    shape.SetVisible(true);
    const QImage painted = grabbed(bar);
    saveArtifact(painted, QStringLiteral("notmaskpen-%1.png").arg(QLatin1String(c.name)));
    // Fatal checks, because the loops read both images at the same coordinates.
    ASSERT_EQ(beneath.size(), QSize(300, 60));
    ASSERT_EQ(painted.size(), beneath.size());

    // The label paints no background of its own.
    EXPECT_EQ(beneath.pixel(0, 0), QColor(c.background).rgba());

    // The rectangle given to shape.Move, in pixels; the two must change together.
    const QRect area(20, 5, 150, 45);
    int textPixelsUnder = 0;
    int wrong = 0;
    for (int y = 0; y < beneath.height(); ++y) {
        for (int x = 0; x < beneath.width(); ++x) {
            const QRgb below = beneath.pixel(x, y);
            QRgb expected = below;
            if (area.contains(x, y)) {
                // For the coloured case, fill ff,ff,00 over 80,40,c0 gives 7f,bf,ff. The mask
                // keeps the low byte, as ~ works on a whole int.
                expected = qRgb(~(qRed(c.fill) & qRed(below)) & 0xff,
                    ~(qGreen(c.fill) & qGreen(below)) & 0xff,
                    ~(qBlue(c.fill) & qBlue(below)) & 0xff);
                if (below != QColor(c.background).rgba())
                    ++textPixelsUnder;
            }
            // The counter goes up for each mismatch, but only the first five are described.
            if (painted.pixel(x, y) != expected && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex
                              << painted.pixel(x, y) << " expected " << expected << " over "
                              << below;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(textPixelsUnder, 50)
        << "the label must lie under the shape for this to prove anything";
}

// The mixed row has partly overlapping bits in each channel, so a different operator would show:
// 3c & 0f is 0c, inverted f3. The names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(Backgrounds, NotMaskPen,
    ::testing::Values(InvertCase {"white", qRgb(255, 255, 255), qRgb(255, 255, 0)},
        InvertCase {"coloured", qRgb(0x80, 0x40, 0xC0), qRgb(255, 255, 0)},
        InvertCase {"mixed", qRgb(0x3C, 0xF0, 0x99), qRgb(0x0F, 0xA5, 0x5A)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Shape, CopyPenFillsOpaquelyAndZeroWidthPaintsNothing)
{
    Frame bar;
    bar.SetBordered(false);
    bar.SetBackColor(Qt::white);
    bar.Move(0, 0, 40 * 15, 10 * 15);
    Shape shape(&bar);
    shape.SetBordered(false);
    shape.SetFillColor(QColor(10, 20, 30));
    shape.Move(0, 0, 10 * 15, 10 * 15);
    bar.show();
    QImage image = grabbed(bar);
    EXPECT_EQ(image.pixel(5, 5), qRgb(10, 20, 30));
    EXPECT_EQ(image.pixel(15, 5), qRgb(255, 255, 255));
    shape.SetWidth(0);
    image = grabbed(bar);
    EXPECT_EQ(image.pixel(0, 5), qRgb(255, 255, 255));
}

TEST(Image, ShowsItsPictureOnlyWhileVisible)
{
    Frame frame;
    frame.SetBordered(false);
    frame.SetBackColor(Qt::white);
    frame.Move(0, 0, 32 * 15, 32 * 15);
    Image image(&frame);
    QPixmap picture(16, 16);
    picture.fill(QColor(200, 0, 0));
    image.SetPicture(picture);
    // Covers pixels 8 to 23 both ways, the exact size of the picture, so (10, 10) lies inside it
    // without scaling.
    image.Move(8 * 15, 8 * 15, 16 * 15, 16 * 15);
    frame.show();
    EXPECT_TRUE(image.Visible());
    EXPECT_EQ(grabbed(frame).pixel(10, 10), qRgb(200, 0, 0));
    image.SetVisible(false);
    EXPECT_FALSE(image.Visible());
    EXPECT_EQ(grabbed(frame).pixel(10, 10), qRgb(255, 255, 255));
}

TEST(TextBox, ChangeFollowsEveryEditAndSetText)
{
    TextBox box;
    int changes = 0;
    QObject::connect(&box, &TextBox::Change, [&] { ++changes; });
    box.SetText("ftp.example.net");
    EXPECT_EQ(changes, 1);
    box.editor()->insert("x"); // as typing does
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(box.Text(), "ftp.example.netx");
    box.SetText(QString());
    EXPECT_EQ(changes, 3);
    // Long texts are kept whole.
    const QString longText(100000, QLatin1Char('a'));
    // Longer than the 32767 characters a QLineEdit takes by default, so an unchanged limit would
    // cut it.
    box.SetText(longText);
    EXPECT_EQ(box.Text(), longText);
}

TEST(TextBox, PasswordCharMasksTheShownTextOnly)
{
    TextBox box;
    box.Move(0, 0, 2700, 330);
    box.SetPasswordChar(QLatin1Char('*'));
    box.SetText("secret");
    box.show();
    EXPECT_EQ(box.PasswordChar(), QLatin1Char('*'));
    EXPECT_EQ(box.Text(), "secret");
    EXPECT_EQ(box.editor()->displayText(), "******");
    // A null character turns the masking off.
    box.SetPasswordChar(QChar());
    EXPECT_EQ(box.editor()->displayText(), "secret");
}

TEST(Frame, HoldsElementsAndPaintsItsBackColor)
{
    Frame frame;
    frame.SetBordered(false);
    frame.SetBackColor(QColor(1, 2, 3));
    frame.Move(0, 0, 600, 600);
    Frame inner(&frame);
    inner.SetBackColor(QColor(9, 8, 7));
    inner.SetBordered(false);
    // In pixels the inner frame covers 10 to 19 both ways, so (12, 12) shows its colour and (1, 1)
    // that of the outer frame.
    inner.Move(150, 150, 150, 150);
    EXPECT_EQ(inner.parentWidget(), &frame);
    frame.show();
    const QImage image = grabbed(frame);
    EXPECT_EQ(image.pixel(1, 1), qRgb(1, 2, 3));
    EXPECT_EQ(image.pixel(12, 12), qRgb(9, 8, 7));
}
