// SPDX-License-Identifier: Apache-2.0
#include "engineaccess.h"

#include "forms/form.h"
#include "host/propertybag.h"
#include "host/protect.h"
#include "host/runtimeerror.h"
#include "host/settingsstore.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using enginetest::Placed;
using ferrow::Access;
using ferrow::engine;

namespace {

// Drives a placed control through its properties, form storage, last-error entries, time-out
// ticks, Cancel and painting. Properties are set and read on the control itself, while its
// container records the change notices and errors it reports, and Access reaches the internal
// flags and counters. The settings store outlives a single test: new instances take defaults from
// it and last errors are kept in it, so tests here delete entries that would disturb others.
// Section, the section name of the last-error entries, is one U+0000 character, which is not the
// same as an empty string.
const QString Section = QString(QChar(0));

// Holds only while the store has no Defaults entries for RemoteHost and Password, since a new
// instance prefers those to the built-in values.
TEST(EngineProperties, NewInstanceDefaults)
{
    Placed p;
    EXPECT_EQ(p->RemoteHost(), QStringLiteral("localhost"));
    EXPECT_EQ(p->RemotePort(), 21);
    EXPECT_EQ(p->TimeOut(), 60);
    EXPECT_EQ(p->Utf8Names(), 0);
    EXPECT_FALSE(p->ReuseTransferType());
    EXPECT_FALSE(p->ResumeTransfers());
    EXPECT_EQ(p->UserName().toString(), QStringLiteral("anonymous"));
    EXPECT_EQ(p->Password().toString(), QStringLiteral("guest@example.com"));
    EXPECT_EQ(p->LastErrorCode(), 0);
    EXPECT_EQ(p->LastErrorDesc(), QStringLiteral("none"));
    EXPECT_EQ(p->TlsMode(), 0);
    EXPECT_TRUE(p->TrustedCertificates().isEmpty());
    EXPECT_FALSE(p->IgnoreCertificateErrors());
    EXPECT_EQ(p->RateLimit(), 0);
    // Placing reports no change.
    EXPECT_TRUE(p.container.changes.isEmpty());
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_EQ(Access::DataSocketCount(*p), 0);
    // The timer already runs on an instance that has never connected.
    EXPECT_TRUE(Access::Timer1(*p).Enabled());
    EXPECT_EQ(Access::Timer1(*p).Interval(), 250);
}

TEST(EngineProperties, DefaultsComeFromSettings)
{
    // Saved before the instance is placed, so that the new control already starts with these
    // values.
    host::SettingsStore::Save("Ferrow", "Defaults", "RemoteHost", "ftp.example.org");
    host::SettingsStore::Save("Ferrow", "Defaults", "Password", "someone@example.org");
    {
        Placed p;
        EXPECT_EQ(p->RemoteHost(), QStringLiteral("ftp.example.org"));
        EXPECT_EQ(p->Password().toString(), QStringLiteral("someone@example.org"));
        // A bag without the keys falls back to the stored defaults, not to the built-in
        // "localhost" and guest password.
        host::PropertyBag empty;
        p->ReadProperties(empty);
        EXPECT_EQ(p->RemoteHost(), QStringLiteral("ftp.example.org"));
        EXPECT_EQ(p->Password().toString(), QStringLiteral("someone@example.org"));
    }
    // Left in place, these entries would change what later tests in this process see, such as the
    // "localhost" check and the fallback password after a damaged one.
    host::SettingsStore::Delete("Ferrow", "Defaults", "RemoteHost");
    host::SettingsStore::Delete("Ferrow", "Defaults", "Password");
}

// Null strings, a null variant and negative numbers are neither refused nor clamped when set: port
// -5 and time-out -1 read back unchanged.
TEST(EngineProperties, LetsReportChangesAndAcceptAnything)
{
    Placed p;
    p->SetRemoteHost(QString());
    p->SetRemotePort(-5);
    p->SetUserName(QVariant());
    p->SetPassword(QString());
    p->SetTimeOut(-1);
    EXPECT_EQ(p->RemotePort(), -5);
    EXPECT_EQ(p->TimeOut(), -1);
    // The list is compared whole, so each let must report exactly once, under its own property
    // name and in call order.
    EXPECT_EQ(p.container.changes,
        QStringList({"RemoteHost", "RemotePort", "UserName", "Password", "TimeOut"}));
}

struct ErrorPropertyCase
{
    bool userMode;
    bool expectError;
};

class LastErrorLets : public ::testing::TestWithParam<ErrorPropertyCase>
{
};

// In user mode both lets raise error 382 and leave the values and the change list untouched.
// Outside it the same lets store the value and report the change.
TEST_P(LastErrorLets, RunTimeRefusedDesignTimeStored)
{
    Placed p;
    p.container.SetUserMode(GetParam().userMode);
    // Setting by name goes through Qt's property system, so the design-time row also shows that
    // LastErrorCode is declared and writable there. The run-time row calls the setter directly,
    // and its exception reaches the catch without passing through Qt.
    auto setCode = [&] { p->setProperty("LastErrorCode", 77); };
    if (GetParam().expectError) {
        try {
            p->SetLastErrorCode(77);
            // FAIL records the failure and returns from the test. It throws nothing here, so the
            // catch below cannot swallow it.
            FAIL() << "no error raised";
        } catch (const host::RuntimeError &e) {
            EXPECT_EQ(e.number(), 382);
        }
        try {
            p->SetLastErrorDesc(QStringLiteral("x"));
            FAIL() << "no error raised";
        } catch (const host::RuntimeError &e) {
            EXPECT_EQ(e.number(), 382);
        }
        EXPECT_EQ(p->LastErrorCode(), 0);
        EXPECT_EQ(p->LastErrorDesc(), QStringLiteral("none"));
        EXPECT_TRUE(p.container.changes.isEmpty());
    } else {
        setCode();
        p->SetLastErrorDesc(QStringLiteral("design"));
        EXPECT_EQ(p->LastErrorCode(), 77);
        EXPECT_EQ(p->LastErrorDesc(), QStringLiteral("design"));
        EXPECT_EQ(p.container.changes, QStringList({"LastErrorCode", "LastErrorDesc"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LastErrorLets,
    ::testing::Values(ErrorPropertyCase {true, true}, ErrorPropertyCase {false, false}),
    [](const auto &info) { return std::string(info.param.userMode ? "RunTime" : "DesignTime"); });

// Follows the values over the whole round trip: control to bag, bag to file, file to a new bag,
// and from there into a second control.
TEST(EngineProperties, FormKeepsEveryPropertyAndHidesPassword)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("form.json");
    const QString secret = QStringLiteral("s3cret-Pa55");
    {
        Placed p;
        // In user mode the two last-error lets below would raise 382.
        p.container.SetUserMode(false);
        // The values from here on differ from the defaults of a new instance, so one lost on the
        // way shows up as its default in the second control.
        p->SetRemoteHost("ftp.example.net");
        p->SetRemotePort(2121);
        p->SetLastErrorCode(12);
        p->SetLastErrorDesc("designed");
        p->SetUserName("alice");
        p->SetPassword(secret);
        p->SetTimeOut(7);
        p->SetUtf8Names(2);
        p->SetPassiveMode(true);
        p->SetReuseTransferType(true);
        p->SetResumeTransfers(true);
        p->SetTlsMode(1);
        p->SetTrustedCertificates("/etc/ferrow/site-ca.pem");
        p->SetIgnoreCertificateErrors(true);
        // The first factor is made 64 bits wide so that the whole product is: 5,000,000,000 would
        // overflow a plain int multiplication.
        p->SetRateLimit(Q_INT64_C(5) * 1000 * 1000 * 1000); // beyond 32 bits
        host::Form form;
        host::FormEntry entry;
        entry.className = "engine";
        entry.name = "engine1";
        p->WriteProperties(entry.bag);
        // Compares all names and their order, so a property added to WriteProperties has to be
        // added here at the same place.
        EXPECT_EQ(entry.bag.Names(),
            QStringList({"RemoteHost", "RemotePort", "LastErrorCode", "LastErrorDesc", "UserName",
                "Password", "TimeOut", "Utf8Names", "PassiveMode", "ReuseTransferType",
                "ResumeTransfers", "TlsMode", "TrustedCertificates", "IgnoreCertificateErrors",
                "RateLimit"}));
        form.controls.append(entry);
        form.Save(path);
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // Searches the raw bytes of the file, which finds the password under whatever key it might
    // have been written.
    EXPECT_FALSE(stored.contains(secret.toUtf8())) << stored.toStdString();

    host::Form loaded = host::Form::Load(path);
    ASSERT_EQ(loaded.controls.size(), 1);
    // Loading the form leaves the password protected in the bag. ReadProperties opens it, which is
    // why the second control has the plain text again.
    EXPECT_TRUE(host::IsProtected(loaded.controls[0].bag.ReadProperty("Password").toString()));
    Placed q;
    q->ReadProperties(loaded.controls[0].bag);
    EXPECT_EQ(q->RemoteHost(), QStringLiteral("ftp.example.net"));
    EXPECT_EQ(q->RemotePort(), 2121);
    EXPECT_EQ(q->LastErrorCode(), 12);
    EXPECT_EQ(q->LastErrorDesc(), QStringLiteral("designed"));
    EXPECT_EQ(q->UserName().toString(), QStringLiteral("alice"));
    EXPECT_EQ(q->Password().toString(), secret);
    EXPECT_EQ(q->TimeOut(), 7);
    EXPECT_EQ(q->Utf8Names(), 2);
    EXPECT_TRUE(q->PassiveMode());
    EXPECT_TRUE(q->ReuseTransferType());
    EXPECT_TRUE(q->ResumeTransfers());
    EXPECT_EQ(q->TlsMode(), 1);
    EXPECT_EQ(q->TrustedCertificates(), QStringLiteral("/etc/ferrow/site-ca.pem"));
    EXPECT_TRUE(q->IgnoreCertificateErrors());
    EXPECT_EQ(q->RateLimit(), Q_INT64_C(5) * 1000 * 1000 * 1000);
    EXPECT_TRUE(q.container.errors.empty());
}

// A form stored before Utf8Names and ResumeTransfers existed loads with one
// byte per character and without resuming, whatever the control held before.
TEST(EngineProperties, FormWithoutUtf8NamesLoadsWithZero)
{
    host::PropertyBag bag;
    bag.WriteProperty("RemoteHost", "ftp.example.net", "localhost");
    bag.WriteProperty("TimeOut", 9, 60);
    Placed p;
    // Set away from the defaults first: if ReadProperties skipped missing keys, 1 and true would
    // survive and the checks would fail.
    p->SetUtf8Names(1);
    p->SetResumeTransfers(true);
    p->ReadProperties(bag);
    EXPECT_EQ(p->Utf8Names(), 0);
    EXPECT_FALSE(p->ResumeTransfers());
    EXPECT_EQ(p->TimeOut(), 9);
}

// A form stored before PassiveMode existed loads in active mode, without TLS.
TEST(EngineProperties, FormWithoutPassiveModeLoadsActive)
{
    Placed fresh;
    EXPECT_FALSE(fresh->PassiveMode());

    // A form as the control saved it before: the same keys, without this one.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("old.json");
    {
        host::Form form;
        host::FormEntry entry;
        entry.className = "engine";
        entry.name = "engine1";
        // Only three keys are written, and the trip through the file shows that the others are
        // still missing after Save and Load.
        entry.bag.WriteProperty("RemoteHost", "ftp.example.net", "localhost");
        entry.bag.WriteProperty("TimeOut", 9, 60);
        entry.bag.WriteProperty("Utf8Names", 1, 0);
        form.controls.append(entry);
        form.Save(path);
    }
    host::Form loaded = host::Form::Load(path);
    ASSERT_EQ(loaded.controls.size(), 1);
    Placed p;
    // These five start off their defaults, so each check below proves a reset and not merely an
    // untouched value.
    p->SetPassiveMode(true);
    p->SetTlsMode(2);
    p->SetTrustedCertificates("ca.pem");
    p->SetIgnoreCertificateErrors(true);
    p->SetRateLimit(1000);
    p->ReadProperties(loaded.controls[0].bag);
    EXPECT_FALSE(p->PassiveMode());
    // Nor a rate limit: transfers move as fast as they can.
    EXPECT_EQ(p->RateLimit(), 0);
    // Nor TLS, which came later still.
    EXPECT_EQ(p->TlsMode(), 0);
    EXPECT_TRUE(p->TrustedCertificates().isEmpty());
    EXPECT_FALSE(p->IgnoreCertificateErrors());
    EXPECT_EQ(p->RemoteHost(), QStringLiteral("ftp.example.net"));
}

// A form stored before ReuseTransferType existed loads with a TYPE before
// every transfer, whatever the control held before.
TEST(EngineProperties, FormWithoutReuseTransferTypeLoadsFalse)
{
    host::PropertyBag bag;
    bag.WriteProperty("TimeOut", 9, 60);
    Placed p;
    p->SetReuseTransferType(true);
    p->ReadProperties(bag);
    EXPECT_FALSE(p->ReuseTransferType());
}

// A stored password that is not in protected form is no error, and the keys missing from the bag
// still get their defaults.
TEST(EngineProperties, PlainStoredPasswordIsTakenAsIs)
{
    host::PropertyBag bag;
    bag.WriteProperty("Password", QStringLiteral("plain-pw"));
    Placed p;
    p->ReadProperties(bag);
    EXPECT_EQ(p->Password().toString(), QStringLiteral("plain-pw"));
    EXPECT_EQ(p->RemotePort(), 21);
    EXPECT_EQ(p->UserName().toString(), QStringLiteral("anonymous"));
}

TEST(EngineProperties, TamperedPasswordFallsBackToDefaultAndIsReported)
{
    QString sealed = host::Protect(QStringLiteral("abc"));
    const qsizetype last = sealed.size() - 1;
    // Turns A into B and anything else into A, so the last character always changes while the
    // length stays the same.
    sealed[last] = sealed[last] == QChar('A') ? QChar('B') : QChar('A');
    host::PropertyBag bag;
    bag.WriteProperty("Password", sealed);
    Placed p;
    p->ReadProperties(bag);
    EXPECT_EQ(p->Password().toString(), QStringLiteral("guest@example.com"));
    // Exactly one error reaches the container, and ReadProperties itself does not throw. The
    // assertion stops the test before errors[0] is read from an empty list.
    ASSERT_EQ(p.container.errors.size(), 1u);
    EXPECT_EQ(p.container.errors[0].number(), host::ErrProtectedValue);
}

TEST(EngineLastError, StoreAndReadBack)
{
    Placed p;
    // Entries left by an earlier test would otherwise be read back here, because the store is not
    // tied to one instance.
    host::SettingsStore::Delete("Engine", Section, "LastErrorCode");
    host::SettingsStore::Delete("Engine", Section, "LastErrorStr");
    EXPECT_EQ(p->GetLastErrorCode(), QString());
    EXPECT_EQ(p->GetLastErrorString(), QString());

    Access::SetLastError(*p, -3, "neg");
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("-3"));
    EXPECT_EQ(host::SettingsStore::Get("Engine", Section, "LastErrorStr"), QStringLiteral("neg"));

    // Without a connection the check returns false and itself stores code 500, with the given verb
    // in the text. With one it returns true and leaves the stored error alone, as "kept" shows.
    EXPECT_FALSE(Access::RequireConnection(*p, "GET"));
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Could not GET file. Not Connected."));
    Access::Connected(*p) = true;
    Access::SetLastError(*p, 1, "kept");
    EXPECT_TRUE(Access::RequireConnection(*p, "PUT"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("kept"));
    Access::Connected(*p) = false;

    // Another instance sees the same store.
    Placed other;
    EXPECT_EQ(other->GetLastErrorString(), QStringLiteral("kept"));
    // The design-time property does not follow failures.
    EXPECT_EQ(p->LastErrorCode(), 0);
}

// With an allowance of 60, sixty ticks bring the count to 60 without expiry, and the 61st expires.
TEST(EngineTick, ExpiresOnTickAfterAllowanceAndSharesBudget)
{
    Placed p;
    engine &e = *p;
    Access::Timer1(e).SetEnabled(false);
    Access::TickCount(e) = 0;
    Access::TimeoutTicks(e) = 60;
    Access::TimedOut(e) = false;
    for (int i = 0; i < 60; ++i)
        Access::Tick(e);
    EXPECT_FALSE(Access::TimedOut(e));
    // Switched on again just before the deciding tick, so that finding it off afterwards shows
    // that expiry stopped it.
    Access::Timer1(e).SetEnabled(true);
    Access::Tick(e);
    EXPECT_TRUE(Access::TimedOut(e));
    EXPECT_FALSE(Access::Timer1(e).Enabled());
    EXPECT_EQ(Access::TickCount(e), 0);

    // A wait that used 40 ticks leaves 21 to the next one.
    Access::TimedOut(e) = false;
    // Expiry put the count back to 0, and clearing TimedOut does not touch it: 40 ticks here and
    // 21 below make the 61 that expire.
    for (int i = 0; i < 40; ++i)
        Access::Tick(e);
    int ticks = 0;
    // The limit of 100 ends the loop if expiry never comes.
    while (!Access::TimedOut(e) && ticks < 100) {
        Access::Tick(e);
        ++ticks;
    }
    EXPECT_EQ(ticks, 21);

    // TimeOut 0 (or below) expires on the first tick.
    Access::TimeoutTicks(e) = 0;
    Access::TimedOut(e) = false;
    Access::Tick(e);
    EXPECT_TRUE(Access::TimedOut(e));
    // The last expiry reset the count to 0, so a single tick is already past a negative allowance.
    Access::TimeoutTicks(e) = -4;
    Access::TimedOut(e) = false;
    Access::Tick(e);
    EXPECT_TRUE(Access::TimedOut(e));
}

// The count is held in 16-bit range. From 32765 one tick gives 32766, and the next expires on
// reaching 32767, because a count above that allowance could never be reached.
TEST(EngineTick, LargestTimeOutSaturatesInsteadOfWrapping)
{
    Placed p;
    engine &e = *p;
    Access::Timer1(e).SetEnabled(false);
    Access::TimeoutTicks(e) = 32767;
    Access::TickCount(e) = 32765;
    Access::TimedOut(e) = false;
    Access::Tick(e);
    EXPECT_FALSE(Access::TimedOut(e));
    EXPECT_EQ(Access::TickCount(e), 32766);
    Access::Tick(e);
    EXPECT_TRUE(Access::TimedOut(e));
    EXPECT_EQ(Access::TickCount(e), 0);
}

TEST(EngineCancel, WithoutDataSocketChangesNothing)
{
    Placed p;
    p->Cancel();
    EXPECT_FALSE(Access::Cancelled(*p));
    EXPECT_EQ(Access::DataSocketCount(*p), 0);
    // Set beforehand to show that Cancel does not clear the flag either; the first half showed
    // that it does not set it.
    Access::Cancelled(*p) = true;
    p->Cancel();
    EXPECT_TRUE(Access::Cancelled(*p));
}

TEST(EngineSurface, PaintsFixedIcon)
{
    Placed p;
    p->show();
    const QImage image = p->grab().toImage();
    // The grabbed image is in device pixels, so 32 by 32 holds at a display scale of 1.
    EXPECT_EQ(image.size(), QSize(32, 32));
    const QColor background = p->palette().color(QPalette::Window);
    EXPECT_EQ(QColor(image.pixel(0, 0)), background);
    bool drawn = false;
    // Stops at the first pixel that differs from the background; with the corner pixel checked
    // above, this tells a drawn icon from a blank or filled surface.
    for (int y = 0; y < image.height() && !drawn; ++y)
        for (int x = 0; x < image.width() && !drawn; ++x)
            drawn = QColor(image.pixel(x, y)) != background;
    EXPECT_TRUE(drawn);
    const QString artifacts = qEnvironmentVariable("FERROW_TEST_ARTIFACTS");
    // Keeps a picture only when the variable names a folder that exists or can be made. The result
    // of the test does not depend on it.
    if (!artifacts.isEmpty() && QDir().mkpath(artifacts))
        image.save(artifacts + QStringLiteral("/engine-surface.png"));
}

} // namespace
