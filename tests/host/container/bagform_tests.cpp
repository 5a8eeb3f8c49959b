// SPDX-License-Identifier: Apache-2.0
// Property bags and stored forms: what is written comes back with its type,
// and a damaged file is refused with a clear error.
#include "fixtures/smalldisk.h"
#include "forms/form.h"
#include "host/propertybag.h"
#include "host/runtimeerror.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using host::Form;
using host::FormEntry;
using host::PropertyBag;
using host::RuntimeError;

namespace {

// One bag shared by the JSON round trip, the saved form and the full disk test. Each stored type
// appears at least once, mostly with values at the edge of its range, so a property added here is
// checked in all three.
PropertyBag everyKind()
{
    PropertyBag bag;
    bag.WriteProperty("RemoteHost", QString("ftp.example.net"), QString("x"));
    // A text without characters, which must stay apart from UserName below: that one is a QVariant
    // holding no type at all.
    bag.WriteProperty("Empty", QString(), QString("x"));
    // The quote, backslash and newline need escapes in JSON text, and the last five bytes are a
    // two-byte and a three-byte UTF-8 sequence.
    bag.WriteProperty("Odd", QString::fromUtf8("a\"b\\c\n\xc3\xa9\xe2\x82\xac"));
    // The lowest qint16; Small holds the highest. fromValue with an explicit cast is needed, since
    // a bare number would be stored as an int.
    bag.WriteProperty(
        "TimeOut", QVariant::fromValue(qint16(-32768)), QVariant::fromValue(qint16(60)));
    bag.WriteProperty("Small", QVariant::fromValue(qint16(32767)));
    bag.WriteProperty(
        "RemotePort", QVariant::fromValue(qint32(21)), QVariant::fromValue(qint32(21)));
    // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
    // would work on a wider type.
    bag.WriteProperty("BytesToGet", QVariant::fromValue(qint32(-2147483647 - 1)));
    bag.WriteProperty("Big", QVariant::fromValue(qint32(2147483647)));
    bag.WriteProperty("Rate", 0.1);
    // JSON has no number for infinity, so this value only survives if the stored form has its own
    // way to write it.
    bag.WriteProperty("Infinite", -std::numeric_limits<double>::infinity());
    bag.WriteProperty("Flag", true);
    bag.WriteProperty("Off", false);
    bag.WriteProperty("UserName", QVariant());
    return bag;
}

} // namespace

TEST(PropertyBag, MissingNameGivesDefaultAndStoredValueWins)
{
    PropertyBag bag;
    // The bag is still empty here, so the default comes back with its own 16-bit type; without a
    // default the result is an invalid QVariant.
    EXPECT_EQ(bag.ReadProperty("TimeOut", QVariant::fromValue(qint16(60))),
        QVariant::fromValue(qint16(60)));
    EXPECT_FALSE(bag.ReadProperty("TimeOut").isValid());
    // Stored even when it equals the default.
    bag.WriteProperty("TimeOut", QVariant::fromValue(qint16(60)), QVariant::fromValue(qint16(60)));
    // Contains has to be asked: reading with a default of 60 would give 60 whether or not anything
    // was stored.
    EXPECT_TRUE(bag.Contains("TimeOut"));
    bag.WriteProperty("TimeOut", QVariant::fromValue(qint16(7)));
    // The default is an int and the stored value a qint16, so the type shows that the stored one
    // is returned as it is, not converted to the default's type.
    EXPECT_EQ(bag.ReadProperty("TimeOut", 60).metaType().id(), QMetaType::Short);
    EXPECT_EQ(bag.ReadProperty("TimeOut", 60).toInt(), 7);
    // A stored empty value is a value, not a missing one.
    bag.WriteProperty("UserName", QVariant());
    EXPECT_FALSE(bag.ReadProperty("UserName", QString("dflt")).isValid());
}

TEST(PropertyBag, JsonRoundTripKeepsTypesValuesAndOrder)
{
    const PropertyBag bag = everyKind();
    // Goes through real text, where JSON has one kind of number: 32767 as qint16 and 21 as qint32
    // can only get their types back from what is written beside them.
    const QByteArray text = QJsonDocument(bag.ToJson()).toJson();
    const PropertyBag back = PropertyBag::FromJson(QJsonDocument::fromJson(text).array());
    EXPECT_TRUE(back == bag);
    EXPECT_EQ(back.Names(), bag.Names());
    for (const QString &name : bag.Names()) {
        // Types are compared on their own because QVariant's comparison converts between numbers:
        // 21 as qint16 equals 21 as qint32.
        const QVariant a = bag.ReadProperty(name), b = back.ReadProperty(name);
        EXPECT_EQ(a.metaType(), b.metaType()) << name.toStdString();
    }
    EXPECT_EQ(back.ReadProperty("Odd").toString(), bag.ReadProperty("Odd").toString());
    EXPECT_TRUE(std::isinf(back.ReadProperty("Infinite").toDouble()));
}

TEST(PropertyBag, OtherIntegerTypesAreStoredAsOurs)
{
    PropertyBag bag;
    // 5 fits in 32 bits and becomes an Int. 1 << 40 is 1099511627776, which does not, and becomes
    // a Double; it is exact there, being below 2^53. The float 1.5 widens without loss.
    bag.WriteProperty("a", QVariant::fromValue(qint64(5)));
    bag.WriteProperty("b", QVariant::fromValue(qint64(1) << 40));
    bag.WriteProperty("c", QVariant::fromValue(1.5f));
    EXPECT_EQ(bag.ReadProperty("a").metaType().id(), QMetaType::Int);
    EXPECT_EQ(bag.ReadProperty("b").metaType().id(), QMetaType::Double);
    EXPECT_EQ(bag.ReadProperty("b").toDouble(), double(qint64(1) << 40));
    EXPECT_EQ(bag.ReadProperty("c").metaType().id(), QMetaType::Double);
}

TEST(PropertyBag, MalformedEntriesAreRefused)
{
    // Wrong shape, a missing name or type, a value that does not match its type, or an unknown
    // type. 32768 and 2147483648 lie just one above the highest qint16 and qint32.
    const char *entries[] = {
        R"(["x"])",
        R"([{"type":"text","value":"a"}])",
        R"([{"name":"a","value":"a"}])",
        R"([{"name":"a","type":"text","value":5}])",
        R"([{"name":"a","type":"i16","value":32768}])",
        R"([{"name":"a","type":"i16","value":1.5}])",
        R"([{"name":"a","type":"i16","value":"1"}])",
        R"([{"name":"a","type":"i32","value":2147483648}])",
        R"([{"name":"a","type":"f64","value":"one"}])",
        R"([{"name":"a","type":"bool","value":1}])",
        R"([{"name":"a","type":"empty","value":0}])",
        R"([{"name":"a","type":"picture","value":null}])",
    };
    for (const char *entry : entries) {
        // Each text must itself be valid JSON: broken text would parse to an empty array, and the
        // bad entry would never reach PropertyBag::FromJson.
        const QJsonArray json = QJsonDocument::fromJson(entry).array();
        try {
            PropertyBag::FromJson(json);
            // ADD_FAILURE records the failure and goes on, so one accepted entry does not hide the
            // ones after it.
            ADD_FAILURE() << "accepted " << entry;
        } catch (const RuntimeError &error) {
            EXPECT_EQ(error.number(), host::ErrTypeMismatch) << entry;
            EXPECT_TRUE(error.description().startsWith("Type mismatch")) << entry;
        }
    }
}

// Each test gets its own temporary folder, removed with the fixture, so files of one test cannot
// be seen by another.
class FormFile : public ::testing::Test
{
protected:
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    void write(const QString &file, const QByteArray &bytes)
    {
        // The file closes when f goes out of scope, so the bytes are on hand for a Load right
        // after this call.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir dir;
};

TEST_F(FormFile, SavedFormLoadsBackTheSame)
{
    Form form;
    form.caption = "Transfer";
    FormEntry engine;
    engine.className = "engine";
    engine.name = "engine1";
    engine.left = 120.5f;
    engine.top = 0.1f; // not exact in decimal; must still come back bit for bit
    engine.width = 480;
    engine.height = 1e-3f;
    engine.bag = everyKind();
    // Position, size and bag are left unset, to check that a control with nothing stored still
    // loads, with an empty bag.
    FormEntry display;
    display.className = "ProgressDisplay";
    display.name = "ProgressDisplay1";
    form.controls = {engine, display};

    form.Save(path("f.json"));
    const Form back = Form::Load(path("f.json"));
    EXPECT_EQ(back.caption, form.caption);
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(back.controls.size(), 2);
    EXPECT_EQ(back.controls[0].className, "engine");
    EXPECT_EQ(back.controls[0].name, "engine1");
    EXPECT_EQ(back.controls[0].left, 120.5f);
    EXPECT_EQ(back.controls[0].top, 0.1f);
    EXPECT_EQ(back.controls[0].width, 480.0f);
    EXPECT_EQ(back.controls[0].height, 1e-3f);
    EXPECT_TRUE(back.controls[0].bag == engine.bag);
    EXPECT_EQ(back.controls[1].className, "ProgressDisplay");
    EXPECT_TRUE(back.controls[1].bag.Names().isEmpty());
    // Saving over an existing form leaves only the new one (no stray temporary).
    form.caption = "Second";
    form.Save(path("f.json"));
    EXPECT_EQ(Form::Load(path("f.json")).caption, "Second");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList {"f.json"});
}

// A disk with no room left: the save fails with the system's words, the
// form saved before loads back unchanged, and no temporary file is left.
TEST(FormFullDisk, SaveWithoutRoomKeepsTheOldForm)
{
    fixtures::SmallDisk disk(256 * 1024);
    FIXTURES_REQUIRE_SMALL_DISK(disk);
    const QString path = disk.filePath("f.json");
    Form old;
    old.caption = "Old";
    FormEntry engine;
    engine.className = "engine";
    engine.name = "engine1";
    engine.bag = everyKind();
    old.controls = {engine};
    // Saved while there is still room; the disk is filled only afterwards.
    old.Save(path);
    ASSERT_TRUE(disk.fill());

    Form newer = old;
    newer.caption = "New";
    // The new form has 51 controls against one, so its text is far longer than the old form's.
    for (int i = 0; i < 50; ++i)
        newer.controls.append(engine);
    try {
        newer.Save(path);
        FAIL() << "saved a form on a full disk";
    } catch (const RuntimeError &error) {
        EXPECT_TRUE(error.description().contains("No space left on device"))
            << error.description().toStdString();
        EXPECT_TRUE(error.description().contains("the form saved there before is kept"))
            << error.description().toStdString();
    }
    const Form back = Form::Load(path);
    EXPECT_EQ(back.caption, "Old");
    ASSERT_EQ(back.controls.size(), 1);
    EXPECT_TRUE(back.controls[0].bag == engine.bag);
    // Hidden files are listed too, so a leftover temporary whose name starts with a dot would also
    // show up.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden),
        (QStringList {".filler", "f.json"}));
}

TEST_F(FormFile, MissingFileIsPathNotFound)
{
    try {
        Form::Load(path("none.json"));
        FAIL() << "loaded a missing file";
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.number(), host::ErrPathNotFound);
        EXPECT_TRUE(error.description().contains("none.json"));
    }
    try {
        // Save does not create missing folders; the error must still name the file.
        Form().Save(path("no/such/folder/f.json"));
        FAIL() << "saved into a missing folder";
    } catch (const RuntimeError &error) {
        EXPECT_TRUE(error.description().contains("f.json"));
    }
}

TEST_F(FormFile, BrokenFilesAreRefusedClearly)
{
    // From text that is not JSON at all to valid JSON of the wrong shape. 1e300 is a valid double
    // but far above the largest float, about 3.4e38, and 99999 is above the highest qint16, 32767.
    const char *texts[] = {
        "",
        "{\"caption\": \"x\", \"controls\": [",
        "[1, 2]",
        "{\"caption\": 5}",
        "{\"controls\": {}}",
        "{\"controls\": [5]}",
        "{\"controls\": [{\"name\": \"a\"}]}",
        "{\"controls\": [{\"class\": \"engine\", \"left\": \"12\"}]}",
        "{\"controls\": [{\"class\": \"engine\", \"width\": 1e300}]}",
        "{\"controls\": [{\"class\": \"engine\", \"properties\": {}}]}",
        "{\"controls\": [{\"class\": \"engine\", \"properties\": [{\"name\":\"a\",\"type\":\"i16\","
        "\"value\":99999}]}]}",
        "\xff\xfe garbage",
    };
    for (const char *text : texts) {
        write(path("bad.json"), QByteArray(text));
        try {
            Form::Load(path("bad.json"));
            ADD_FAILURE() << "accepted " << text;
        } catch (const RuntimeError &error) {
            EXPECT_EQ(error.number(), host::ErrTypeMismatch) << text;
            // A bad bag entry is refused by PropertyBag::FromJson, which sees only the array, so
            // the file's name has to be added while the form is loaded.
            EXPECT_TRUE(error.description().contains("bad.json")) << text;
        }
    }
}
