// SPDX-License-Identifier: Apache-2.0
#include "displayfixture.h"

#include "forms/elements.h"
#include "host/timer.h"

#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

namespace {

// Where a person can look at what the tests drew; nothing is saved without it.
void saveArtifact(const QImage &image, const QString &name)
{
    const QString folder = qEnvironmentVariable("FERROW_TEST_ARTIFACTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(QDir(folder).filePath(name))) << name.toStdString();
}

// The grabbed image has its zero point at the display's corner, so positions on the bar, including
// those of labels inside it, need this offset.
QPoint barOrigin(const lumetra::ProgressDisplay &display)
{
    return display.Bar()->mapTo(&display, QPoint(0, 0));
}

} // namespace

TEST_F(DisplayTest, RenderedBarInvertsWhatLiesBeneath)
{
    display->SetFileNameToGet(QStringLiteral("pub/releases/archive-1.4.tar.gz"));
    display->SetSavingAs(QStringLiteral("/home/user/archive-1.4.tar.gz"));
    display->SetBytesToGet(3000000);
    display->Initialize();
    display->BeginCalcs();
    display->SetBytesReceived(750000);
    for (int i = 0; i < 6; ++i) { // puts the outline picture on its way
        now = now.addSecs(1);
        // No event loop runs here, so these direct calls are the ticks. The percentage depends on
        // the byte counts alone and stays at 25% through all six.
        display->Timer1_Timer();
    }
    ASSERT_EQ(info(0), QStringLiteral("25.00%"));
    display->show();
    // One fixed pixel format lets the colours be compared exactly.
    const QImage shot = display->grab().toImage().convertToFormat(QImage::Format_RGB32);
    saveArtifact(shot, QStringLiteral("progressdisplay-running.png"));
    saveArtifact(shot.scaled(shot.size() * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation),
        QStringLiteral("progressdisplay-running-x3.png"));

    const QPoint origin = barOrigin(*display);
    const int barPixels = display->Shape1()->width();
    // 25 whole percent of 4300 twips is 1075; at 15 twips a pixel that is 71.67, which rounds to
    // 72.
    ASSERT_EQ(barPixels, 72); // 1075 twips
    const int y = origin.y() + 6;
    // Beneath the bar lies the bar's own background; sample it beyond the bar
    // and the percentage text.
    const QColor beneath = shot.pixelColor(origin.x() + 250, y);
    // The bar paints NOT (fill AND background) with the fill (255, 255, 0). Red and green come out
    // inverted, while blue becomes 255 whatever lies beneath: a background of (240, 240, 240)
    // would turn into (15, 15, 255).
    const QColor inverted(
        255 - (beneath.red() & 255), 255 - (beneath.green() & 255), 255 - (beneath.blue() & 0));
    // The last sample is column 71, the final one of the bar, so a bar one pixel too narrow fails.
    for (int x : {1, 3, 40, barPixels - 1})
        EXPECT_EQ(shot.pixelColor(origin.x() + x, y), inverted) << "x " << x;
    EXPECT_EQ(shot.pixelColor(origin.x() + barPixels + 3, y), beneath);
    // Below the bar's 12 pixels the background shows untouched.
    EXPECT_EQ(shot.pixelColor(origin.x() + 40, origin.y() + 13), beneath);
}

TEST_F(DisplayTest, RenderedPercentageShowsThroughAFullBar)
{
    display->SetBytesToGet(1000);
    display->Initialize();
    display->BeginCalcs();
    display->SetBytesReceived(1000);
    now = now.addSecs(2);
    display->Timer1_Timer();
    display->show();
    const QImage shot = display->grab().toImage().convertToFormat(QImage::Format_RGB32);
    saveArtifact(shot, QStringLiteral("progressdisplay-done.png"));

    // Inside the text's box some pixels differ from the inverted background:
    // the text stays readable under the bar.
    const QPoint origin = barOrigin(*display);
    // The label's geometry is relative to the bar's container, hence the shift. It starts near
    // pixel 113, and the full bar of 4300 twips, about 287 pixels, covers it completely.
    const QRect text = display->info(0)->geometry().translated(origin);
    // Column 20 lies under the bar but left of the label, so it shows the inverted background
    // without text.
    const QRgb plain = shot.pixel(origin.x() + 20, origin.y() + 6);
    int differing = 0;
    for (int yy = text.top(); yy < text.top() + 10; ++yy)
        for (int xx = text.left(); xx <= text.right(); ++xx)
            differing += shot.pixel(xx, yy) != plain ? 1 : 0;
    EXPECT_GT(differing, 5);
}

TEST(LumetraPictures, SixteenColoursAtSixteenPixels)
{
    lumetra::ProgressDisplay display;
    const host::Image *pictures[]
        = {display.Image2(), display.ani(0), display.ani(1), display.ani(2), display.Image1()};
    // Five cells of 18 pixels, enlarged eight times: 16 pixels of picture with a margin of one on
    // each side.
    QImage sheet(5 * 18 * 8, 18 * 8, QImage::Format_RGB32);
    sheet.fill(display.palette().color(QPalette::Window));
    QPainter painter(&sheet);
    int column = 0;
    for (const host::Image *image : pictures) {
        const QImage picture = image->Picture().toImage();
        ASSERT_EQ(picture.size(), QSize(16, 16));
        QList<QRgb> colours;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                if (!colours.contains(picture.pixel(x, y)))
                    colours << picture.pixel(x, y);
        EXPECT_LE(colours.size(), 16);
        painter.drawImage(QRect(column * 18 * 8 + 8, 8, 128, 128), picture);
        ++column;
    }
    // The painter has to let go of the sheet before the image is saved.
    painter.end();
    saveArtifact(sheet, QStringLiteral("progressdisplay-pictures-x8.png"));
    // ani(2) is the same page as ani(0).
    EXPECT_EQ(display.ani(0)->Picture().toImage(), display.ani(2)->Picture().toImage());
}

// A host copies the counts of arriving data into the display while the
// display's own timer ticks between those events, as a download does.
TEST_F(DisplayTest, FollowsATransferToCompletion)
{
    const qint32 size = 1 << 20;
    display->SetFileNameToGet(QStringLiteral("data.bin"));
    display->SetSavingAs(QStringLiteral("data.bin"));
    display->SetBytesToGet(size);
    display->Initialize();
    display->BeginCalcs();
    display->show();

    int ticks = 0;
    QObject::connect(display->Timer1(), &host::Timer::Tick, [&ticks] { ++ticks; });
    // Waits for the next tick; false when none comes within the bound.
    auto nextTick = [&] {
        const int before = ticks;
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        // quit() only asks the loop to return. The slots connected directly to the same Tick have
        // therefore run before exec() comes back, and the labels can be read.
        QObject::connect(display->Timer1(), &host::Timer::Tick, &loop, &QEventLoop::quit);
        guard.start(5000);
        loop.exec();
        // Both the tick and the guard end the loop; the counter tells which of them it was.
        return ticks > before;
    };
    QStringList percents;
    qint32 received = 0;
    const qint32 chunk = size / 4;
    // The display switches its timer off on the tick that finds all bytes received, which ends
    // this loop after the fourth quarter.
    while (display->Timer1()->Enabled()) {
        received = std::min(size, received + chunk);
        display->SetBytesToGet(size);
        display->SetBytesReceived(received);
        // Real waiting time does not enter the figures: 1,048,576 bytes over four simulated
        // seconds give 262,144 bytes a second, shown as 262.14 KB/s.
        now = now.addSecs(1);
        ASSERT_TRUE(nextTick()) << "the timer stopped ticking";
        percents << info(0);
        ASSERT_LE(percents.size(), 8) << "never completed";
    }
    EXPECT_EQ(percents, (QStringList {"25.00%", "50.00%", "75.00%", "100%"}));
    EXPECT_EQ(info(4), QStringLiteral("1,048.58 KB"));
    EXPECT_FLOAT_EQ(display->Shape1()->Width(), 4300);
    EXPECT_EQ(info(5), QStringLiteral("262.14 KB/s"));
    EXPECT_EQ(info(6), QStringLiteral("00h:00m:04s"));
    EXPECT_TRUE(container.errors.empty());
}
