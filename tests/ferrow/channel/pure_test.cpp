// SPDX-License-Identifier: Apache-2.0
#include "ferrow/core/dataconnection.h"
#include "ferrow/engine.h"
#include "ferrow/typelib.h"

#include <QMetaMethod>
#include <gtest/gtest.h>

namespace {

// Checks the parts that work without a server: reading ports from passive replies, building EPRT
// and PORT arguments, writing and reading role tags, and describing the control in its type
// library. Most tests run a table of inputs and expected results through plain functions, and
// share no state. The last one also creates an instance through the library's own factory and
// compares its Qt meta-object with the listed names. In the rows of this first table, 0 means that
// the reply gives no usable port.
struct PassiveReplyCase
{
    const char *reply;
    qint32 epsvPort; // what EpsvReplyPort gives
    qint32 pasvPort; // what PasvReplyPort gives
};

// Every reply goes through both parsers, so each must also refuse the other's format. In a 227
// reply the port is the fifth number times 256 plus the sixth: 19 and 136 give 5000. The pair
// 19,1360 would add up to 6224, a valid port, and is still refused, so checking the sum alone is
// not enough.
TEST(PassiveReplies, Table)
{
    const PassiveReplyCase cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446, 0},
        {"229 Entering Extended Passive Mode (!!!65535!)", 65535, 0},
        {"229 ok (|||1|)\r\n", 1, 0},
        {"229 Entering Extended Passive Mode (|||0|)", 0, 0},
        {"229 Entering Extended Passive Mode (|||65536|)", 0, 0},
        {"229 Entering Extended Passive Mode (|||123456|)", 0, 0},
        {"229 Entering Extended Passive Mode (6446)", 0, 0}, // no delimiters
        {"229 Entering Extended Passive Mode 6446", 0, 0},
        {"229 Entering Extended Passive Mode (|||64a6|)", 0, 0},
        {"229 Entering Extended Passive Mode (|||-5|)", 0, 0},
        {"229 Entering Extended Passive Mode (|1|::1|5000|)", 0, 0},
        {"229 Entering Extended Passive Mode (|||)", 0, 0},
        {"227 Entering Passive Mode (127,0,0,1,19,136)", 0, 5000},
        {"227 Entering Passive Mode (10,1,2,3,255,255).", 0, 65535},
        {"227 Entering Passive Mode 192,168,1,2,4,7", 0, 4 * 256 + 7},
        {"227 =127,0,0,2,0,21", 0, 21},
        {"227 Entering Passive Mode (127,0,0,1,0,0)", 0, 0},
        {"227 Entering Passive Mode (127,0,0,1,256,1)", 0, 0}, // port above 65535
        {"227 Entering Passive Mode (127,0,0,1,19,1360)", 0, 0},
        {"227 Entering Passive Mode (127,0,0,1,19)", 0, 0}, // a number missing
        {"227 Entering Passive Mode (127,0,0,1,19,136,7)", 0, 0},
        {"227 Entering Passive Mode", 0, 0},
        {"", 0, 0},
    };
    for (const PassiveReplyCase &c : cases) {
        const QString reply = QString::fromLatin1(c.reply);
        EXPECT_EQ(ferrow::EpsvReplyPort(reply), c.epsvPort) << c.reply;
        EXPECT_EQ(ferrow::PasvReplyPort(reply), c.pasvPort) << c.reply;
    }
}

// The leading number is 1 for an IPv4 address and 2 for IPv6. The port stays one decimal number,
// unlike in PORT.
TEST(EprtArgument, NamesTheFamily)
{
    EXPECT_EQ(ferrow::EprtArgumentFor("::1", 5000), QStringLiteral("|2|::1|5000|"));
    EXPECT_EQ(ferrow::EprtArgumentFor("fd00::a:1", 65535), QStringLiteral("|2|fd00::a:1|65535|"));
    EXPECT_EQ(ferrow::EprtArgumentFor("127.0.0.1", 21), QStringLiteral("|1|127.0.0.1|21|"));
}

// The expected argument has the address with commas for dots, then the port as high and low byte.
struct PortCase
{
    const char *ip;
    qint32 port;
    const char *argument;
};

// 255 and 256 lie on either side of the carry into the high byte: 0,255 and 1,0. Port 50000 gives
// 195,80, as 195 * 256 + 80 is 50000.
TEST(PortArgument, Table)
{
    const PortCase cases[] = {
        {"10.0.0.7", 4 * 256 + 7, "10,0,0,7,4,7"},
        {"10.0.0.2", 4 * 256 + 7, "10,0,0,2,4,7"},
        {"127.0.0.1", 256, "127,0,0,1,1,0"},
        {"127.0.0.1", 255, "127,0,0,1,0,255"},
        {"192.168.100.200", 255 * 256 + 255, "192,168,100,200,255,255"},
        {"1.2.3.4", 0, "1,2,3,4,0,0"},
        {"1.2.3.4", 50000, "1,2,3,4,195,80"},
    };
    for (const PortCase &c : cases)
        EXPECT_EQ(
            ferrow::PortArgumentFor(QString::fromLatin1(c.ip), c.port).toStdString(), c.argument)
            << c.ip << ":" << c.port;
}

struct TagCase
{
    QString tag;
    qint16 fileNumber;
    // 64 bits wide: cut to 32 bits, the 6442450944 in the table would become 2147483648.
    qint64 byteCount;
};

// The file number leads the tag and the byte count stands in brackets. A tag without brackets,
// such as a lister's, reads as 0 bytes, the same as one with an explicit 0.
TEST(RoleTag, ReadBack)
{
    const TagCase cases[] = {
        {QStringLiteral(" 12 File Receiver[ 512]"), 12, 512},
        {QStringLiteral(" 1 File Receiver[ 512]"), 1, 512},
        {QStringLiteral(" 1 File Sender[ 804]"), 1, 804},
        {QStringLiteral(" 2 Lister"), 2, 0},
        {QStringLiteral(" 3 File Receiver[ 0]"), 3, 0},
        // Beyond 32 bits: sizes are counted in 64 bits inside.
        {QStringLiteral(" 4 File Receiver[ 6442450944]"), 4, 6442450944LL},
        {QStringLiteral(" 255 File Sender[ 2147483647]"), 255, 2147483647LL},
    };
    for (const TagCase &c : cases) {
        EXPECT_EQ(ferrow::RoleTagFileNumber(c.tag), c.fileNumber) << c.tag.toStdString();
        EXPECT_EQ(ferrow::RoleTagByteCount(c.tag), c.byteCount) << c.tag.toStdString();
    }
}

// The texts are fixed to the character, including the space before each number, and the readers
// must get the same values back.
TEST(RoleTag, BuildersRoundTrip)
{
    EXPECT_EQ(ferrow::ReceiverRoleTag(1, 512), QStringLiteral(" 1 File Receiver[ 512]"));
    EXPECT_EQ(ferrow::SenderRoleTag(1, 804), QStringLiteral(" 1 File Sender[ 804]"));
    EXPECT_EQ(ferrow::ListerRoleTag(2), QStringLiteral(" 2 Lister"));
    // Cut to 32 bits this would come back as 705032704.
    const qint64 big = 5000000000LL;
    const QString tag = ferrow::ReceiverRoleTag(7, big);
    EXPECT_EQ(ferrow::RoleTagFileNumber(tag), 7);
    EXPECT_EQ(ferrow::RoleTagByteCount(tag), big);
}

TEST(TypeLibrary, DescribesEngine)
{
    const host::TypeLibraryInfo lib = ferrow::FerrowTypeLibrary();
    EXPECT_EQ(lib.help, QStringLiteral("An ActiveX FTP control w/ progressing"));
    EXPECT_EQ(lib.majorVersion, 12);
    EXPECT_EQ(lib.minorVersion, 0);
    // The control comes first; its property page is the library's other class.
    ASSERT_GE(lib.classes.size(), 1);
    const host::ClassInfo &c = lib.classes[0];
    EXPECT_EQ(c.name, QStringLiteral("engine"));
    EXPECT_EQ(c.defaultInterface, QStringLiteral("_engine"));
    EXPECT_EQ(c.eventInterface, QStringLiteral("__engine"));

    // The position in this list fixes the dispatch id: Connect is 1 and GetFileRange is 38. New
    // members belong at the end, because one put in between would shift the ids after it and break
    // clients that have them compiled in.
    const QStringList order = {"Connect", "Disconnect", "RemoteHost", "RemotePort", "GetFile",
        "PutFile", "LastErrorCode", "LastErrorDesc", "UserName", "Password", "GetLastErrorCode",
        "GetLastErrorString", "KillFile", "TimeOut", "Execute", "GetRemoteFileSize", "Cancel",
        "DirListing", "Rename", "Utf8Names", "PassiveMode", "ReuseTransferType", "ResumeTransfers",
        "TlsMode", "TrustedCertificates", "IgnoreCertificateErrors", "GetTlsDetails",
        "GetLastErrorKind", "GetLastErrorCommand", "MakeDirectory", "RemoveDirectory",
        "MachineListing", "MachineEntry", "Features", "GetModificationTime", "SetModificationTime",
        "RateLimit", "GetFileRange"};
    // Must stop the test on a mismatch, since the loop below indexes members by this list.
    ASSERT_EQ(c.members.size(), order.size());
    for (int i = 0; i < order.size(); ++i) {
        EXPECT_EQ(c.members[i].name, order[i]);
        EXPECT_EQ(c.members[i].dispId, i + 1);
    }
    EXPECT_EQ(c.members[0].help,
        QStringLiteral("Connect to the ftp server. Username, Password, Port must have been "
                       "previously set. Returns true if successful, False otherwise."));
    EXPECT_EQ(c.members[13].help,
        QStringLiteral("Time out period (in seconds) for the control to "
                       "time out. Default is 60 seconds."));
    // Index 8 is UserName, which has no help text. Index 20 is PassiveMode, and from there to the
    // end each member must have one.
    EXPECT_TRUE(c.members[8].help.isEmpty());
    EXPECT_FALSE(c.members[20].help.isEmpty());
    for (int i = 21; i < order.size(); ++i)
        EXPECT_FALSE(c.members[i].help.isEmpty()) << c.members[i].name.toStdString();

    const QStringList events = {"Error", "ReceiveProgress", "SendProgress", "ServerResponse",
        "CommandSentToServer", "WireLine"};
    ASSERT_EQ(c.events.size(), events.size());
    // Events are numbered on their own, again from 1, so Error and Connect share the id 1.
    for (int i = 0; i < events.size(); ++i) {
        EXPECT_EQ(c.events[i].name, events[i]);
        EXPECT_EQ(c.events[i].dispId, i + 1);
    }

    // Every member named in the type library is reachable by late binding.
    ASSERT_TRUE(c.create);
    // The caller owns the created object, hence the delete at the end.
    QObject *instance = c.create();
    ASSERT_NE(instance, nullptr);
    const QMetaObject *meta = instance->metaObject();
    for (const QString &name : order) {
        // A name may be a property or a method. The property lookup includes base classes, while
        // the method search starts at methodOffset, so an inherited method of the same name does
        // not count.
        bool found = meta->indexOfProperty(name.toLatin1()) >= 0;
        for (int m = meta->methodOffset(); !found && m < meta->methodCount(); ++m)
            found = QString::fromLatin1(meta->method(m).name()) == name;
        EXPECT_TRUE(found) << name.toStdString();
    }
    // An event must be a signal; a slot or other method with its name is not enough.
    for (const QString &name : events) {
        bool found = false;
        for (int m = meta->methodOffset(); m < meta->methodCount(); ++m)
            found = found
                || (meta->method(m).methodType() == QMetaMethod::Signal
                    && QString::fromLatin1(meta->method(m).name()) == name);
        EXPECT_TRUE(found) << name.toStdString();
    }
    delete instance;
}

} // namespace
