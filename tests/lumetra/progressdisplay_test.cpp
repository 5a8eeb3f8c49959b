// SPDX-License-Identifier: Apache-2.0
#include "displayfixture.h"

#include "lumetra/typelib.h"

#include "forms/elements.h"
#include "host/propertybag.h"
#include "host/runtimeerror.h"
#include "host/timer.h"

#include <QFontInfo>
#include <QMetaObject>
#include <QMetaProperty>

using lumetra::ProgressDisplay;

// One tick after Initialize and BeginCalcs, `elapsed` seconds after the start.
struct TickCase
{
    // Becomes the test's suffix through the lambda at the end of the table, so it has to be unique
    // there and made of letters and digits, as GoogleTest requires of parameter names.
    const char *name;
    // May be zero or negative, and the count may exceed the size. A size of zero or less counts as
    // complete, and a negative count as nothing received.
    qint32 toGet, received;
    qint64 elapsed;
    const char *percent; // info(0)
    // A KB is 1000 bytes here, and the count is capped at the size: 1200 of 1000 bytes reads "1.00
    // KB". A half in this text goes up, so 25 bytes (0.025) read "0.03 KB", unlike the halves in
    // the rate and the bar.
    const char *received4; // info(4)
    // Bytes per second, first rounded to a whole number with halves to even, then shown in KB: 5
    // bytes in 2 s give 2.5, so 2, and 7 bytes give 3.5, so 4. The count is not capped here, so
    // 1200 bytes in 2 s of a 1000 byte transfer still read "0.60 KB/s".
    const char *rate; // info(5)
    const char *elapsed6; // info(6)
    // The missing bytes divided by the rounded rate, not the exact one. For 5 of 1000 bytes in 2 s
    // that is 995 / 2 = 497.5, shown as 498 s or 8m18s; the exact 2.5 would give 398 s. When the
    // rate rounds to 0, as for 1 byte in 3 s, there is nothing to divide by and dashes appear.
    const char *remaining; // info(7)
    // The percentage is rounded to a whole number, halves to even, and each percent is 43 twips:
    // 2.5% gives 2 * 43 = 86, and 3.5% gives 4 * 43 = 172. This is why 99.90% already fills the
    // bar to 4300 while the timer keeps running.
    float bar; // Shape1 width in twips
    bool timerRuns;
    // Defaulted so that only the row that crosses midnight has to name a start.
    QTime startTime = QTime(12, 0, 0);
};

// Adds the table's parameter to the common fixture, so each row gets its own display and clock.
class TickTest : public DisplayTest, public ::testing::WithParamInterface<TickCase>
{
};

// Runs one row through the usual order of calls: properties, Initialize, BeginCalcs, tick. The
// tick is called by hand and the clock is a variable, so the figures don't depend on how long the
// test really takes.
TEST_P(TickTest, ShowsTheFigures)
{
    const TickCase &c = GetParam();
    // Has to precede BeginCalcs, which takes the start of the measured time from this clock.
    now = QDateTime(QDate(2026, 3, 10), c.startTime);
    display->SetBytesToGet(c.toGet);
    display->SetBytesReceived(c.received);
    display->Initialize();
    display->BeginCalcs();
    now = now.addSecs(c.elapsed);
    display->Timer1_Timer();
    EXPECT_EQ(info(0), QString::fromUtf8(c.percent));
    EXPECT_EQ(info(4), QString::fromUtf8(c.received4));
    EXPECT_EQ(info(5), QString::fromUtf8(c.rate));
    EXPECT_EQ(info(6), QString::fromUtf8(c.elapsed6));
    EXPECT_EQ(info(7), QString::fromUtf8(c.remaining));
    EXPECT_FLOAT_EQ(display->Shape1()->Width(), c.bar);
    EXPECT_EQ(display->Timer1()->Enabled(), c.timerRuns);
    // PercentDone and the label must agree after a tick, whichever text the tick chose.
    EXPECT_EQ(display->PercentDone(), info(0));
}

// The rows pair up around the roundings and then cover the edges. With no elapsed time or nothing
// received, the rate keeps its initial "0.0 KB/s", which differs from a computed "0.00 KB/s".
// Hours are neither wrapped at a day nor held to two digits: 2147483646 s left read
// 596523h:14m:06s. The last row starts at 23:59:50 and ticks 20 s later, so elapsed time must come
// from date and time together, not from the time of day.
INSTANTIATE_TEST_SUITE_P(Table, TickTest,
    ::testing::Values(TickCase {"HalfAfterFourSeconds", 800, 400, 4, "50.00%", "0.40 KB",
                          "0.10 KB/s", "00h:00m:04s", "00h:00m:04s", 2150, true},
        TickCase {"RateHalfGoesDown", 1000, 5, 2, "0.50%", "0.01 KB", "0.00 KB/s", "00h:00m:02s",
            "00h:08m:18s", 0, true},
        TickCase {"RateHalfGoesUp", 1000, 7, 2, "0.70%", "0.01 KB", "0.00 KB/s", "00h:00m:02s",
            "00h:04m:08s", 43, true},
        TickCase {"BarHalfGoesDown", 1000, 25, 5, "2.50%", "0.03 KB", "0.01 KB/s", "00h:00m:05s",
            "00h:03m:15s", 86, true},
        TickCase {"BarHalfGoesUp", 1000, 35, 5, "3.50%", "0.04 KB", "0.01 KB/s", "00h:00m:05s",
            "00h:02m:18s", 172, true},
        TickCase {"AlmostDoneFullBar", 1000, 999, 10, "99.90%", "1.00 KB", "0.10 KB/s",
            "00h:00m:10s", "00h:00m:00s", 4300, true},
        TickCase {"NothingToGet", 0, 500, 1, "100%", "0.00 KB", "0.50 KB/s", "00h:00m:01s",
            "00h:00m:00s", 4300, false},
        TickCase {"MoreThanExpected", 1000, 1200, 2, "100%", "1.00 KB", "0.60 KB/s", "00h:00m:02s",
            "00h:00m:00s", 4300, false},
        TickCase {"ExactlyAll", 1000000, 1000000, 8, "100%", "1,000.00 KB", "125.00 KB/s",
            "00h:00m:08s", "00h:00m:00s", 4300, false},
        TickCase {"LongElapsed", 74500, 37250, 3725, "50.00%", "37.25 KB", "0.01 KB/s",
            "01h:02m:05s", "01h:02m:05s", 2150, true},
        TickCase {"HundredHoursLeft", 360001000, 1000, 1, "0.00%", "1.00 KB", "1.00 KB/s",
            "00h:00m:01s", "100h:00m:00s", 0, true},
        TickCase {"FirstTickNoTime", 1000, 100, 0, "10.00%", "0.10 KB", "0.0 KB/s", "00h:00m:00s",
            "00h:00m:00s", 430, true},
        TickCase {"NothingReceived", 1000, 0, 5, "0.0%", " 0 KB", "0.0 KB/s", "00h:00m:05s",
            "00h:00m:00s", 0, true},
        TickCase {"RateNotKnownYet", 1000, 1, 3, "0.10%", "0.00 KB", "0.00 KB/s", "00h:00m:03s",
            "--h:--m:--s", 0, true},
        TickCase {"BeyondSixteenBitHours", 2147483647, 1, 1, "0.00%", "0.00 KB", "0.00 KB/s",
            "00h:00m:01s", "596523h:14m:06s", 0, true},
        TickCase {"NegativeReceived", 1000, -500, 3, "0.0%", " 0 KB", "0.0 KB/s", "00h:00m:03s",
            "00h:00m:00s", 0, true},
        TickCase {"NegativeToGet", -1000, 500, 1, "100%", "0.00 KB", "0.50 KB/s", "00h:00m:01s",
            "00h:00m:00s", 4300, false},
        TickCase {"PastMidnight", 1000, 200, 20, "20.00%", "0.20 KB", "0.01 KB/s", "00h:00m:20s",
            "00h:01m:20s", 860, true, QTime(23, 59, 50)}),
    [](const auto &info) { return std::string(info.param.name); });

// A count that falls back to zero is treated as "no figures yet": the tick leaves percentage,
// count, rate and bar as the previous tick wrote them and renews only the two times.
TEST_F(DisplayTest, NothingReceivedChangesOnlyTimesAndAnimation)
{
    display->SetBytesToGet(1000);
    display->Initialize();
    display->BeginCalcs();
    display->SetBytesReceived(300);
    now = now.addSecs(3);
    display->Timer1_Timer();
    // Taken after a tick with real figures (300 of 1000 bytes in 3 s, so 30%), so that an unwanted
    // reset to the initial texts would show.
    const QString percent = info(0), received = info(4), rate = info(5);
    const float bar = display->Shape1()->Width();
    display->SetBytesReceived(0);
    now = now.addSecs(2);
    display->Timer1_Timer();
    EXPECT_EQ(info(0), percent);
    EXPECT_EQ(info(4), received);
    EXPECT_EQ(info(5), rate);
    EXPECT_FLOAT_EQ(display->Shape1()->Width(), bar);
    EXPECT_EQ(info(6), QStringLiteral("00h:00m:05s"));
    // The first tick had 700 bytes left at 100 bytes/s, which is 7 s. Without a count there is no
    // estimate, so the field goes back to zero instead of keeping the old value.
    EXPECT_EQ(info(7), QStringLiteral("00h:00m:00s"));
}

// The tick that finds the transfer complete still moves the current picture one step before it
// hides all three and stops the timer. The stage survives, so a later run takes up the animation
// where this one ended.
TEST_F(DisplayTest, CompletionHidesPicturesAndKeepsStage)
{
    display->SetBytesToGet(1000);
    display->Initialize();
    display->BeginCalcs();
    // The hand-over to stage 1 comes on the third tick. The clock stands still and nothing is
    // received, so these ticks only animate.
    for (int i = 0; i < 5; ++i) // into stage 1
        display->Timer1_Timer();
    ASSERT_EQ(display->AnimationStage(), 1);
    const float left = display->ani(1)->Left();
    display->SetBytesReceived(1000);
    now = now.addSecs(4);
    display->Timer1_Timer();
    EXPECT_EQ(display->AnimationStage(), 1);
    // One step of stage 1 is 150 twips to the right.
    EXPECT_FLOAT_EQ(display->ani(1)->Left(), left + 150);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(display->ani(i)->Visible()) << i;
    EXPECT_FALSE(display->Timer1()->Enabled());
    EXPECT_EQ(display->PercentDone(), QStringLiteral("100%"));
    // The completion tick's rate and times stay.
    EXPECT_EQ(info(5), QStringLiteral("0.25 KB/s"));
    EXPECT_EQ(info(6), QStringLiteral("00h:00m:04s"));
}

// Pins the path of the three pictures tick by tick, then checks that stopping and initializing
// again interrupt the animation without rewinding it.
TEST_F(DisplayTest, AnimationRunsFortyOneTicksAndResumesAfterStop)
{
    display->Initialize();
    display->BeginCalcs();
    std::vector<int> stages;
    for (int tick = 0; tick < 41; ++tick) {
        display->Timer1_Timer();
        stages.push_back(display->AnimationStage());
        int shown = 0;
        for (int i = 0; i < 3; ++i)
            shown += display->ani(i)->Visible() ? 1 : 0;
        // Holds on hand-over ticks too: the old picture disappears in the same tick in which the
        // next one appears.
        EXPECT_EQ(shown, 1) << "tick " << tick + 1;
    }
    // Hand-overs happen on ticks 3, 14, 21, 24, 35 and 41.
    std::vector<int> handovers;
    // Index 0 is tick 1, hence the + 1, and the first tick is compared with the starting stage 0.
    // The two rounds are not equally long: the last stretch takes 7 ticks in the first (14 to 21)
    // and 6 in the second (35 to 41), so one round can't be checked as a copy of the other.
    for (size_t i = 0; i < stages.size(); ++i)
        if (stages[i] != (i == 0 ? 0 : stages[i - 1]))
            handovers.push_back(int(i) + 1);
    EXPECT_EQ(handovers, (std::vector<int> {3, 14, 21, 24, 35, 41}));
    EXPECT_FLOAT_EQ(display->ani(2)->Top(), 800);

    // Five more ticks pass the next hand-over, which follows a new round by three ticks as 24
    // follows 21, and so end inside stage 1.
    for (int tick = 0; tick < 5; ++tick)
        display->Timer1_Timer();
    ASSERT_EQ(display->AnimationStage(), 1);
    const float left = display->ani(1)->Left();
    display->StopCalcs();
    EXPECT_TRUE(display->ani(1)->Visible());
    // StopCalcs leaves the picture standing; it is Initialize that hides it. Neither touches stage
    // or position, so the next tick shows the same picture one step of 150 further on.
    display->Initialize();
    EXPECT_FALSE(display->ani(1)->Visible());
    EXPECT_EQ(display->AnimationStage(), 1);
    display->BeginCalcs();
    display->Timer1_Timer();
    EXPECT_TRUE(display->ani(1)->Visible());
    EXPECT_FLOAT_EQ(display->ani(1)->Left(), left + 150);
}

// Initialize writes the size label with the grouping and decimal signs of the default locale:
// 1234567 bytes are 1234.567 KB, so "1,234.57 KB" or "1.234,57 KB".
TEST_F(DisplayTest, InitializeShowsSizesInTheLocale)
{
    const struct
    {
        QLocale locale;
        qint32 toGet;
        const char *text;
    } rows[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), 1234567, "1,234.57 KB"},
        {QLocale(QLocale::English, QLocale::UnitedStates), 2147483647, "2,147,483.65 KB"},
        {QLocale(QLocale::English, QLocale::UnitedStates), 0, "0.00 KB"},
        {QLocale(QLocale::German, QLocale::Germany), 1234567, "1.234,57 KB"},
        // A negative size reads as none rather than as "-1.00 KB".
        {QLocale(QLocale::English, QLocale::UnitedStates), -1000, "0.00 KB"},
    };
    for (const auto &row : rows) {
        // Set before Initialize, because the text is made there and is not renewed when the locale
        // changes later.
        QLocale::setDefault(row.locale);
        display->SetFileNameToGet(QStringLiteral("remote.bin"));
        display->SetSavingAs(QStringLiteral("/tmp/local.bin"));
        display->SetBytesToGet(row.toGet);
        display->Initialize();
        EXPECT_EQ(info(3), QString::fromUtf8(row.text)) << row.toGet;
    }
    // Everything from here on is checked once, after the last row: Initialize puts the other
    // labels at their starting texts, empties the bar and leaves the timer off.
    EXPECT_EQ(info(0), QStringLiteral("0.0%"));
    EXPECT_EQ(info(1), QStringLiteral("remote.bin"));
    EXPECT_EQ(info(2), QStringLiteral("/tmp/local.bin"));
    EXPECT_EQ(info(4), QStringLiteral(" 0 KB"));
    EXPECT_EQ(info(5), QStringLiteral("0.0 KB/s"));
    EXPECT_EQ(info(6), QStringLiteral("00h:00m:00s"));
    EXPECT_EQ(info(7), QStringLiteral("00h:00m:00s"));
    EXPECT_FLOAT_EQ(display->Shape1()->Width(), 0);
    EXPECT_FALSE(display->Timer1()->Enabled());
}

// Initialize resets what is shown, not what is stored. A caller that reuses the display for
// another transfer must set BytesReceived itself, or the old count is measured against the new
// size.
TEST_F(DisplayTest, InitializeKeepsCountStartAndStage)
{
    display->SetBytesToGet(100000);
    display->Initialize();
    display->BeginCalcs();
    display->SetBytesReceived(5000);
    for (int i = 0; i < 4; ++i)
        display->Timer1_Timer();
    const QString start = display->StartTime();
    // New, smaller transfer: the old count still stands and completes at once.
    display->SetBytesToGet(4000);
    display->Initialize();
    EXPECT_EQ(display->BytesReceived(), 5000);
    EXPECT_EQ(display->StartTime(), start);
    EXPECT_EQ(display->AnimationStage(), 1);
    // BeginCalcs starts the timer without looking at the count. Only the tick sees that 5000 is at
    // least 4000, stops the timer and shows the count capped at the size, "4.00 KB".
    display->BeginCalcs();
    EXPECT_TRUE(display->Timer1()->Enabled());
    display->Timer1_Timer();
    EXPECT_FALSE(display->Timer1()->Enabled());
    EXPECT_EQ(info(0), QStringLiteral("100%"));
    EXPECT_EQ(info(4), QStringLiteral("4.00 KB"));
}

// File names and sizes reach their labels through Initialize, not through the setters, while
// SetPercentDone writes its label at once. Each setter reports its property's name to the
// container once, in the order of the calls.
TEST_F(DisplayTest, SettersOnlyStoreAndNotify)
{
    display->SetFileNameToGet(QStringLiteral("a"));
    display->SetSavingAs(QStringLiteral("b"));
    display->SetBytesToGet(2000);
    display->Initialize();
    // Drops the notifications of the preparing calls, so the list below holds only those of the
    // five setters that follow.
    container.changes.clear();
    display->SetFileNameToGet(QStringLiteral("c"));
    display->SetSavingAs(QStringLiteral("d"));
    display->SetBytesToGet(4000);
    display->SetBytesReceived(1000);
    display->SetPercentDone(QStringLiteral("hello"));
    EXPECT_EQ(container.changes,
        (QStringList {"FileNameToGet", "SavingAs", "BytesToGet", "BytesReceived", "PercentDone"}));
    EXPECT_EQ(info(1), QStringLiteral("a"));
    EXPECT_EQ(info(2), QStringLiteral("b"));
    EXPECT_EQ(info(3), QStringLiteral("2.00 KB"));
    EXPECT_EQ(info(0), QStringLiteral("hello"));
    // The tick uses the new size at once and overwrites the percentage.
    display->BeginCalcs();
    // 1000 of the new 4000 bytes give 25%; the 2000 that the label still shows would have given
    // 50%.
    now = now.addSecs(1);
    display->Timer1_Timer();
    EXPECT_EQ(info(0), QStringLiteral("25.00%"));
}

// Each BeginCalcs measures from its own moment, so the time before a stop is not added up.
TEST_F(DisplayTest, BeginCalcsNotesTheStartAndRestartsElapsed)
{
    EXPECT_TRUE(display->StartTime().isEmpty());
    EXPECT_FALSE(display->Timer1()->Enabled());
    EXPECT_EQ(display->Timer1()->Interval(), 250);
    display->SetBytesToGet(1000);
    display->Initialize();
    display->BeginCalcs();
    EXPECT_EQ(display->StartTime(), QStringLiteral("2026-03-10 12:00:00"));
    EXPECT_TRUE(display->Timer1()->Enabled());
    now = now.addSecs(30);
    display->StopCalcs();
    EXPECT_FALSE(display->Timer1()->Enabled());
    display->BeginCalcs();
    // 32 s have passed since the first BeginCalcs but 2 s since the second, and the label must
    // show 2.
    now = now.addSecs(2);
    display->Timer1_Timer();
    EXPECT_EQ(info(6), QStringLiteral("00h:00m:02s"));
}

// The defaults of a new instance are stored directly: the container hears of no change, and the
// labels keep their design-time captions, so the name "0" is not shown.
TEST_F(DisplayTest, NewInstanceDefaultsChangeNoLabel)
{
    display->InitProperties();
    EXPECT_EQ(display->FileNameToGet(), QStringLiteral("0"));
    EXPECT_EQ(display->SavingAs(), QStringLiteral("0"));
    EXPECT_EQ(display->BytesToGet(), 0);
    EXPECT_EQ(display->BytesReceived(), 0);
    EXPECT_TRUE(container.changes.isEmpty());
    EXPECT_EQ(info(1), QString());
    EXPECT_EQ(info(0), QStringLiteral("0.0%"));
    EXPECT_EQ(info(6), QStringLiteral("00h:00m:00s"));
}

// Every property is written, in a fixed order, and survives the trip through JSON with its value.
// Reading back fills the properties but, apart from the percentage, no progress label.
TEST_F(DisplayTest, StoredPropertiesRoundTrip)
{
    display->SetFileNameToGet(QStringLiteral("big file.iso"));
    display->SetSavingAs(QStringLiteral("/home/u/big file.iso"));
    // The largest 32-bit count shows that the number neither overflows nor loses digits on its way
    // through JSON.
    display->SetBytesToGet(2147483647);
    display->SetBytesReceived(123456);
    display->SetPercentDone(QStringLiteral("42.00%"));
    host::PropertyBag bag;
    display->WriteProperties(bag);
    EXPECT_EQ(bag.Names(),
        (QStringList {
            "FileNameToGet", "SavingAs", "BytesToGet", "BytesReceived", "PercentDone", "Upload"}));
    EXPECT_EQ(bag.ReadProperty(QStringLiteral("BytesToGet")).typeId(), QMetaType::Int);

    // Through the stored form's JSON, as a form file keeps it.
    const host::PropertyBag stored = host::PropertyBag::FromJson(bag.ToJson());
    ProgressDisplay reloaded;
    host::PropertyBag copy = stored;
    reloaded.ReadProperties(copy);
    EXPECT_EQ(reloaded.FileNameToGet(), QStringLiteral("big file.iso"));
    EXPECT_EQ(reloaded.SavingAs(), QStringLiteral("/home/u/big file.iso"));
    EXPECT_EQ(reloaded.BytesToGet(), 2147483647);
    EXPECT_EQ(reloaded.BytesReceived(), 123456);
    EXPECT_EQ(reloaded.PercentDone(), QStringLiteral("42.00%"));
    // Still empty although the count is restored: these labels wait for Initialize or a tick.
    EXPECT_EQ(reloaded.info(4)->Caption(), QString());
    EXPECT_EQ(reloaded.info(1)->Caption(), QString());
}

// The appended Upload property: the upload captions, stored under its own
// key, and a form without the key keeps the download captions.
TEST_F(DisplayTest, UploadNamesTheDirectionAndIsStoredApart)
{
    // Reads the labels anew at each call, so the same lambda serves before and after a change.
    auto captions = [this] {
        return QStringList {display->CaptionLabel(1)->Caption(),
            display->CaptionLabel(2)->Caption(), display->CaptionLabel(3)->Caption()};
    };
    const QStringList download {"Retrieving File:", "Bytes to Get:", "Bytes Received:"};
    EXPECT_FALSE(display->Upload());
    EXPECT_EQ(captions(), download);
    // Goes through the property system by name, which must reach the setter and change the
    // captions at once, without Initialize.
    ASSERT_TRUE(display->setProperty("Upload", true));
    EXPECT_EQ(captions(), (QStringList {"Sending File:", "Bytes to Put:", "Bytes Sent:"}));
    host::PropertyBag bag;
    display->WriteProperties(bag);
    EXPECT_EQ(bag.ReadProperty(QStringLiteral("Upload")), QVariant(true));
    ProgressDisplay reloaded;
    host::PropertyBag copy = host::PropertyBag::FromJson(bag.ToJson());
    reloaded.ReadProperties(copy);
    EXPECT_TRUE(reloaded.Upload());
    EXPECT_EQ(reloaded.CaptionLabel(3)->Caption(), "Bytes Sent:");
    host::PropertyBag older;
    older.WriteProperty(QStringLiteral("FileNameToGet"), QStringLiteral("a.bin"));
    // The object still has Upload set from the previous read. A missing key must put it back to
    // false, not leave the old value in place.
    reloaded.ReadProperties(older);
    EXPECT_FALSE(reloaded.Upload());
    EXPECT_EQ(reloaded.CaptionLabel(1)->Caption(), "Retrieving File:");
    display->SetUpload(false);
    EXPECT_EQ(captions(), download);
}

// Missing keys give defaults, convertible values are converted, and values that don't convert or
// don't fit raise an error.
TEST_F(DisplayTest, StoredPropertiesDefaultsAndConversions)
{
    host::PropertyBag empty;
    // A value other than the default, so that the check below proves the read replaced it.
    display->SetPercentDone(QStringLiteral("77%"));
    display->ReadProperties(empty);
    EXPECT_EQ(display->FileNameToGet(), QStringLiteral("0"));
    EXPECT_EQ(display->SavingAs(), QStringLiteral("0"));
    EXPECT_EQ(display->BytesToGet(), 0);
    EXPECT_EQ(display->BytesReceived(), 0);
    EXPECT_EQ(display->PercentDone(), QStringLiteral("0.0%"));

    host::PropertyBag converted;
    // A number stored as text is accepted as long as it converts.
    converted.WriteProperty(QStringLiteral("BytesToGet"), QStringLiteral("1500"));
    converted.WriteProperty(QStringLiteral("BytesReceived"), 2.5);
    display->ReadProperties(converted);
    EXPECT_EQ(display->BytesToGet(), 1500);
    EXPECT_EQ(display->BytesReceived(), 2); // halves to even

    host::PropertyBag bad;
    bad.WriteProperty(QStringLiteral("BytesToGet"), QStringLiteral("lots"));
    EXPECT_THROW(display->ReadProperties(bad), host::RuntimeError);
    host::PropertyBag huge;
    // Above the 32-bit limit of 2147483647. The error is caught by hand instead of with
    // EXPECT_THROW because its number matters too.
    huge.WriteProperty(QStringLiteral("BytesToGet"), 1e12);
    try {
        display->ReadProperties(huge);
        ADD_FAILURE() << "an out-of-range count must not be cut silently";
    } catch (const host::RuntimeError &error) {
        EXPECT_EQ(error.number(), host::ErrOverflow);
    }
}

// Scripts and forms reach the control through its meta-object, so the names and their order are
// part of its interface.
TEST_F(DisplayTest, LateBindingByName)
{
    const QMetaObject *meta = display->metaObject();
    QStringList properties;
    // Starts at the class's own offset, which leaves out what it inherits from QWidget and the
    // other bases.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
        properties << QString::fromLatin1(meta->property(i).name());
    EXPECT_EQ(properties,
        (QStringList {
            "FileNameToGet", "SavingAs", "BytesToGet", "BytesReceived", "PercentDone", "Upload"}));
    QStringList methods;
    // Signals and slots are skipped; what remains are the invokable methods.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        if (meta->method(i).methodType() == QMetaMethod::Method)
            methods << QString::fromLatin1(meta->method(i).name());
    EXPECT_EQ(methods, (QStringList {"Initialize", "BeginCalcs", "StopCalcs"}));

    ASSERT_TRUE(display->setProperty("BytesToGet", 5000));
    // Filled with a valid value first, so that an invalid variant afterwards proves the call wrote
    // an empty result.
    QVariant result = QStringLiteral("unset");
    ASSERT_TRUE(
        QMetaObject::invokeMethod(display.get(), "Initialize", Q_RETURN_ARG(QVariant, result)));
    EXPECT_FALSE(result.isValid());
    EXPECT_EQ(info(3), QStringLiteral("5.00 KB"));
    EXPECT_EQ(display->property("PercentDone").toString(), QStringLiteral("0.0%"));
}

// The description has to list the members in the order of their dispatch ids, which run from 1
// without gaps. Upload comes last, as number 9, so the ids of the other members stay as they are.
TEST(LumetraTypeLibrary, DescribesTheControl)
{
    const host::TypeLibraryInfo library = lumetra::LumetraTypeLibrary();
    EXPECT_EQ(library.name, QStringLiteral("Lumetra"));
    EXPECT_EQ(library.help, QStringLiteral("Displays and calculates file transfer progress"));
    EXPECT_EQ(library.majorVersion, 2);
    EXPECT_EQ(library.minorVersion, 0);
    ASSERT_EQ(library.classes.size(), 1);
    const host::ClassInfo &cls = library.classes.first();
    EXPECT_EQ(cls.name, QStringLiteral("ProgressDisplay"));
    EXPECT_EQ(cls.defaultInterface, QStringLiteral("_ProgressDisplay"));
    EXPECT_EQ(cls.eventInterface, QStringLiteral("__ProgressDisplay"));
    EXPECT_TRUE(cls.events.isEmpty());
    const char *names[] = {"FileNameToGet", "SavingAs", "BytesToGet", "BytesReceived", "Initialize",
        "BeginCalcs", "StopCalcs", "PercentDone", "Upload"};
    // Stops the test on a wrong count, before the loop indexes nine members.
    ASSERT_EQ(cls.members.size(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(cls.members[i].name, QString::fromLatin1(names[i]));
        EXPECT_EQ(cls.members[i].dispId, i + 1);
        EXPECT_FALSE(cls.members[i].help.isEmpty()) << names[i];
    }
    EXPECT_EQ(cls.members[3].help,
        QStringLiteral(
            "Sets the bytes currently received. All calculations are based upon this. (Value)"));
    ASSERT_TRUE(cls.create);
    // The factory returns a bare pointer with no parent to delete it, so the test takes ownership.
    std::unique_ptr<QObject> made(cls.create());
    EXPECT_NE(qobject_cast<ProgressDisplay *>(made.get()), nullptr);
}

// Compares the untouched control with its design, in twips relative to the element's own
// container: the control, the frame or the bar.
TEST_F(DisplayTest, PanelLayout)
{
    struct Row
    {
        host::Element *element;
        QWidget *container;
        float left, top, width, height;
        const char *caption; // nullptr for elements without one
    };
    ProgressDisplay &d = *display;
    QWidget *frame = d.Frame1();
    // An empty caption is checked as such, while nullptr skips the check. That difference also
    // guards the cast below, which is valid only for labels, so a row for a picture, frame or
    // shape must keep nullptr.
    const Row rows[] = {
        {d.CaptionLabel(8), &d, 1230, 150, 2310, 300, "File Transfer Progress Display"},
        {d.Frame1(), &d, 105, 360, 4635, 2370, nullptr},
        {d.CaptionLabel(1), frame, 120, 255, 1050, 210, "Retrieving File:"},
        {d.info(1), frame, 1185, 255, 2520, 195, ""},
        {d.CaptionLabel(7), frame, 120, 465, 1065, 210, "Saving as:"},
        {d.info(2), frame, 915, 465, 3675, 240, ""},
        {d.CaptionLabel(2), frame, 120, 870, 1155, 195, "Bytes to Get:"},
        {d.info(3), frame, 1395, 885, 1335, 210, ""},
        {d.CaptionLabel(3), frame, 120, 1065, 1170, 210, "Bytes Received:"},
        {d.info(4), frame, 1395, 1065, 1000, 240, ""},
        {d.CaptionLabel(5), frame, 2550, 1365, 1215, 210, "Elapsed Time:"},
        {d.info(6), frame, 3615, 1365, 960, 195, "00h:00m:00s"},
        {d.CaptionLabel(4), frame, 120, 1620, 1260, 195, "Transfer Rate:"},
        {d.info(5), frame, 1395, 1620, 780, 180, ""},
        {d.CaptionLabel(6), frame, 2370, 1620, 1365, 195, "Time Remaining:"},
        {d.info(7), frame, 3615, 1620, 945, 180, "00h:00m:00s"},
        {d.Image2(), frame, 2475, 855, 240, 240, nullptr},
        {d.ani(0), frame, 2640, 855, 240, 240, nullptr},
        {d.ani(1), frame, 2760, 800, 240, 240, nullptr},
        {d.ani(2), frame, 4260, 765, 240, 240, nullptr},
        {d.Image1(), frame, 4185, 900, 240, 240, nullptr},
        {d.Bar(), frame, 180, 2025, 4350, 225, nullptr},
        {d.Shape1(), d.Bar(), 0, 0, 15, 180, nullptr},
        {d.info(0), d.Bar(), 1700, 0, 855, 150, "0.0%"},
    };
    for (const Row &row : rows) {
        // Names the row in a failure message by its caption, or by its class where it has none.
        SCOPED_TRACE(row.caption ? row.caption : row.element->metaObject()->className());
        EXPECT_EQ(row.element->parentWidget(), row.container);
        EXPECT_FLOAT_EQ(row.element->Left(), row.left);
        EXPECT_FLOAT_EQ(row.element->Top(), row.top);
        EXPECT_FLOAT_EQ(row.element->Width(), row.width);
        EXPECT_FLOAT_EQ(row.element->Height(), row.height);
        if (row.caption)
            EXPECT_EQ(
                static_cast<host::Label *>(row.element)->Caption(), QString::fromUtf8(row.caption));
    }
    EXPECT_TRUE(d.Image1()->Visible());
    EXPECT_TRUE(d.Image2()->Visible());
    // The moving pictures start hidden, since the first tick is what shows one. Their 240 twips
    // are 16 pixels at 15 twips per pixel, the size of the pictures.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(d.ani(i)->Visible());
        EXPECT_FALSE(d.ani(i)->Picture().isNull());
        EXPECT_EQ(d.ani(i)->Picture().size(), QSize(16, 16));
    }
    EXPECT_EQ(d.Image1()->Picture().size(), QSize(16, 16));
    EXPECT_EQ(d.Image2()->Picture().size(), QSize(16, 16));
    EXPECT_EQ(d.info(1)->ForeColor(), QColor(192, 64, 0));
    EXPECT_EQ(d.info(2)->ForeColor(), QColor(192, 64, 0));
    EXPECT_TRUE(d.CaptionLabel(8)->Alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(d.info(0)->Alignment() & Qt::AlignHCenter);
    EXPECT_EQ(d.Shape1()->FillColor(), QColor(255, 255, 0));
    EXPECT_EQ(d.Shape1()->Mode(), host::Shape::DrawMode::NotMaskPen);
    EXPECT_FALSE(d.Shape1()->Bordered());
    // The bar lies above the percentage.
    const QObjectList &onBar = d.Bar()->children();
    // Qt paints later siblings over earlier ones, so the shape must come after the label in the
    // list. Its draw mode combines its colour with what is already painted, which needs the
    // percentage beneath it.
    EXPECT_GT(onBar.indexOf(d.Shape1()), onBar.indexOf(d.info(0)));
}

// Separates the font the label asks for, which is fixed, from the one the system finds for it,
// which depends on the installed fonts.
TEST_F(DisplayTest, PercentageFontIsASmallSerif)
{
    const QFont font = display->info(0)->font();
    EXPECT_EQ(font.families().value(0), QStringLiteral("MS Serif"));
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 6.0);
    EXPECT_EQ(font.weight(), QFont::Normal);
    // QFont only repeats the request; QFontInfo tells which face was really matched.
    const QFontInfo resolved(font);
    // This machine has no "MS Serif": a serif face stands in.
    if (resolved.family() != QStringLiteral("MS Serif"))
        EXPECT_TRUE(resolved.family().contains(QStringLiteral("Serif"), Qt::CaseInsensitive))
            << resolved.family().toStdString();
}
