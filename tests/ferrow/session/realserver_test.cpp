// SPDX-License-Identifier: Apache-2.0
// A Session against pyftpdlib and vsftpd: every kind of transfer compared
// byte for byte (to and from paths and QBuffers), a size past 32 bits, the
// listings naming the samples, a raw command's reply, a range, the remote
// file commands, and explicit TLS with the session's certificate settings.
#include "sessiontest.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include "host/winsock.h"

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;
using sessiontest::Describe;
using sessiontest::Finish;
using sessiontest::Succeeds;

// Runs a Session's jobs against real FTP servers and checks the results outside the session,
// mainly by reading the files on the server's disk. A test first sets the server's options, starts
// it, copies its address and login into the session with setUpSession, and then connects. Jobs run
// in sequence on that one connection, so a later job also shows that the session survived the one
// before, including a refused one. Content comes from a pattern addressed by offset, which makes a
// shifted, missing or repeated block visible. Where the two servers differ, vsftpd() picks the
// expected outcome.
constexpr qint64 kGetSize = 3 * 1024 * 1024 + 17;
// 1048581 bytes: an odd size, so a transfer in blocks of a power of two ends with a partial block.
constexpr qint64 kBufferSize = 1024 * 1024 + 5;
// Past 4 GiB: a 32-bit count anywhere on the way shows.
constexpr qint64 kHugeSize = 5'000'000'000;

// What one job reported while it ran.
struct Watch
{
    // Counters and not flags, so that a signal sent twice is noticed.
    int started = 0;
    int finished = 0;
    int progressAfterFinish = 0;
    // Stays at -2 if no progress was reported, which then fails the comparison with the file size.
    qint64 lastDone = -2;
    qint64 lastTotal = -2;

    // Has to be built before the event loop runs again, or started could be missed. The slots hold
    // this pointer, so the object must stay where it is for as long as the job may emit.
    explicit Watch(ferrow::Job *job)
    {
        QObject::connect(job, &ferrow::Job::started, [this] { ++started; });
        QObject::connect(job, &ferrow::Job::progress, [this](qint64 done, qint64 total) {
            // Progress must not follow finished; such a signal is counted here and expected to be
            // 0.
            if (finished)
                ++progressAfterFinish;
            lastDone = done;
            lastTotal = total;
        });
        QObject::connect(
            job, &ferrow::Job::finished, [this](const ferrow::Result &) { ++finished; });
    }
};

// One instance per test, so nothing carries over from one test to the next. The session is
// destroyed before the server it is connected to, and the local folder goes first.
class SessionAgainstServer : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    ferrow::Session session;
    QTemporaryDir dir;

    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Names stay Auto: the login asks FEAT, as a program's session does.
    void setUpSession()
    {
        // The server must be running by now, because its port is read here. Options such as TLS or
        // the rate limit are set by the tests afterwards, before they connect.
        session.setHost(server.host());
        session.setPort(server.port());
        session.setUser(server.user());
        session.setPassword(server.password());
        session.setTimeout(10000);
    }
    QString local(const QString &name) const { return dir.filePath(name); }
    // True where MLSD, MLST and MFMT are expected to be refused.
    bool vsftpd() const { return GetParam() == RealFtpServer::Kind::Vsftpd; }
};

TEST_P(SessionAgainstServer, TransfersArePathsAndBuffersByteForByte)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kGetSize, kBufferSize});
    setUpSession();
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);
    EXPECT_TRUE(session.isConnected());

    // Into a path, with a progress that ends at the whole file.
    const QString path = local(QStringLiteral("got.bin"));
    ferrow::Job *get = session.get(QStringLiteral("/"), RealFtpServer::SampleName(kGetSize), path);
    // The job has been returned but not yet run, so the watch still sees its started signal.
    Watch watch(get);
    ASSERT_TRUE(Succeeds(get)) << Describe(get);
    // -1 means that no byte differs from the pattern.
    EXPECT_EQ(fixtures::FirstPatternMismatch(path, kGetSize), -1);
    EXPECT_EQ(get->size(), kGetSize);
    EXPECT_EQ(watch.started, 1);
    EXPECT_EQ(watch.finished, 1);
    EXPECT_EQ(watch.progressAfterFinish, 0);
    // The last report must be the full count: 3145745 of 3145745.
    EXPECT_EQ(watch.lastDone, kGetSize);
    EXPECT_EQ(watch.lastTotal, kGetSize);

    // Into a QBuffer.
    QBuffer target;
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    // Given no folder, the job still finds the sample in the root, where the get before it worked.
    ferrow::Job *toBuffer = session.get(QString(), RealFtpServer::SampleName(kBufferSize), &target);
    ASSERT_TRUE(Succeeds(toBuffer)) << Describe(toBuffer);
    EXPECT_TRUE(target.data() == fixtures::PatternBytes(0, kBufferSize))
        << "got " << target.data().size() << " bytes";
    EXPECT_EQ(toBuffer->size(), kBufferSize);

    // From a QBuffer, read from its start wherever it stands.
    QByteArray sent = fixtures::PatternBytes(77, 2 * 1024 * 1024 + 3);
    QBuffer source(&sent);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // The position is moved on purpose. A put that began where the device stands would store
    // 2096155 bytes and not the full 2097155.
    ASSERT_TRUE(source.seek(1000));
    ferrow::Job *fromBuffer
        = session.put(RealFtpServer::uploadFolder(), QStringLiteral("from-buffer.bin"), &source);
    ASSERT_TRUE(Succeeds(fromBuffer)) << Describe(fromBuffer);
    QFile stored(server.localPath(QStringLiteral("/upload/from-buffer.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == sent) << "stored " << stored.size() << " bytes";
    EXPECT_EQ(fromBuffer->size(), sent.size());

    // From a path.
    const QString upload = local(QStringLiteral("up.bin"));
    constexpr qint64 kPutSize = 1024 * 1024 + 8195;
    ASSERT_TRUE(fixtures::WritePatternFile(upload, kPutSize));
    ferrow::Job *fromPath
        = session.put(RealFtpServer::uploadFolder(), QStringLiteral("from-path.bin"), upload);
    ASSERT_TRUE(Succeeds(fromPath)) << Describe(fromPath);
    // Reads the server's file directly from disk, so the upload is checked without relying on a
    // download.
    EXPECT_EQ(fixtures::FirstPatternMismatch(
                  server.localPath(QStringLiteral("/upload/from-path.bin")), kPutSize),
        -1);

    // And back out of the folder it went to, into a buffer.
    QBuffer back;
    // Fetches the file just uploaded, which also proves that a get can work in another folder than
    // the root.
    ASSERT_TRUE(back.open(QIODevice::WriteOnly));
    ferrow::Job *roundTrip
        = session.get(RealFtpServer::uploadFolder(), QStringLiteral("from-buffer.bin"), &back);
    ASSERT_TRUE(Succeeds(roundTrip)) << Describe(roundTrip);
    EXPECT_TRUE(back.data() == sent);

    ferrow::Job *bye = session.disconnectFromHost();
    ASSERT_TRUE(Succeeds(bye)) << Describe(bye);
    EXPECT_FALSE(session.isConnected());
}

// Files the caller opened itself (as the client opens what it planned): a
// download continued from the device's size, a range written at its offset,
// an upload continued from the server's size; each byte-exact.
TEST_P(SessionAgainstServer, ResumesAndRangesOnOpenFiles)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kBufferSize});
    setUpSession();
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);
    const QString sample = RealFtpServer::SampleName(kBufferSize);
    const QByteArray whole = fixtures::PatternBytes(0, kBufferSize);

    QFile partial(local(QStringLiteral("partial.bin")));
    ASSERT_TRUE(partial.open(QIODevice::ReadWrite));
    // The first 300000 bytes are correct, so the resume has the remaining 748581 to fetch. Had it
    // started over or at a wrong offset, the comparison with the whole sample would fail.
    partial.write(whole.left(300000));
    ferrow::Job *resume = session.resume(QStringLiteral("/"), sample, &partial);
    ASSERT_TRUE(Succeeds(resume)) << Describe(resume);
    // Closing flushes what QFile still buffers, and reopening puts the read position back at the
    // start.
    partial.close();
    ASSERT_TRUE(partial.open(QIODevice::ReadOnly));
    EXPECT_TRUE(partial.readAll() == whole) << "resumed to " << partial.size() << " bytes";
    partial.close();

    QFile ranged(local(QStringLiteral("ranged.bin")));
    ASSERT_TRUE(ranged.open(QIODevice::ReadWrite));
    // Given its full size first, so the later part can be written while the earlier one is still
    // missing.
    ASSERT_TRUE(ranged.resize(kBufferSize));
    // The second part, 548581 bytes from 500000, is fetched before the first 500000. Ranges
    // written one after the other, without regard to their offset, would end up swapped.
    for (const auto &[offset, length] :
        {std::pair<qint64, qint64> {500000, kBufferSize - 500000}, {0, 500000}}) {
        ferrow::Job *range = session.getRange(QStringLiteral("/"), sample, &ranged, offset, length);
        ASSERT_TRUE(Succeeds(range)) << Describe(range);
    }
    ranged.close();
    ASSERT_TRUE(ranged.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ranged.readAll() == whole);

    const QByteArray up = fixtures::PatternBytes(5, 700001);
    // Puts the first 123457 bytes on the server, which leaves 576544 for the upload to append.
    // Appending the whole source again would give 823458 bytes.
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/cont.bin"), up.left(123457)));
    QBuffer source;
    source.setData(up);
    // The source stands at 0, so the job itself has to move on to the server's size.
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    ferrow::Job *appended
        = session.resumePut(RealFtpServer::uploadFolder(), QStringLiteral("cont.bin"), &source);
    ASSERT_TRUE(Succeeds(appended)) << Describe(appended);
    QFile stored(server.localPath(QStringLiteral("/upload/cont.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == up) << "stored " << stored.size() << " bytes";

    // A device that cannot seek is refused before anything is sent.
    QProcess pipe;
    ferrow::Job *refused = session.resume(QStringLiteral("/"), sample, &pipe);
    ASSERT_TRUE(Finish(refused));
    EXPECT_EQ(refused->result().kind, ferrow::FailureKind::LocalFile) << Describe(refused);
}

// A rate limit paces an upload as it paces a download: every byte arrives,
// and no faster than the limit allows (it sent nothing at all when a
// session's large blocks did not fit the pace).
TEST_P(SessionAgainstServer, ARateLimitedUploadArrivesWhole)
{
    FIXTURES_START_SERVER(server);
    setUpSession();
    constexpr qint64 kRate = 256 * 1024;
    // 262144 bytes per second, set before connecting.
    session.setRateLimit(kRate);
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);
    const QByteArray bytes = fixtures::PatternBytes(3, 600000);
    QBuffer source;
    source.setData(bytes);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // Started after the login, so the time measured belongs to the transfer.
    QElapsedTimer clock;
    clock.start();
    ferrow::Job *put
        = session.put(RealFtpServer::uploadFolder(), QStringLiteral("paced.bin"), &source);
    ASSERT_TRUE(Succeeds(put)) << Describe(put);
    QFile stored(server.localPath(QStringLiteral("/upload/paced.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == bytes) << "stored " << stored.size() << " bytes";
    // The limit holds: what is beyond the first burst takes its time.
    EXPECT_GE(clock.elapsed(), (bytes.size() - kRate / 4) * 1000 / kRate);
}

TEST_P(SessionAgainstServer, SizeListingsAndRawCommand)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kBufferSize});
    // A sparse file: SIZE only reads its length.
    const QString hugeName = QStringLiteral("huge.bin");
    // Resizing needs an existing file, so one byte is written first and the length is then
    // stretched.
    ASSERT_TRUE(server.addFile(hugeName, QByteArray("x")));
    ASSERT_TRUE(QFile::resize(server.localPath(QChar('/') + hugeName), kHugeSize));
    setUpSession();
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);

    ferrow::Job *huge = session.size(QStringLiteral("/"), hugeName);
    ASSERT_TRUE(Succeeds(huge)) << Describe(huge);
    // Cut to 32 bits this would read 705032704.
    EXPECT_EQ(huge->size(), kHugeSize);
    ferrow::Job *sample = session.size(QString(), RealFtpServer::SampleName(kBufferSize));
    ASSERT_TRUE(Succeeds(sample)) << Describe(sample);
    EXPECT_EQ(sample->size(), kBufferSize);

    const QString sampleName = RealFtpServer::SampleName(kBufferSize);
    // Returns a copy, so the entry does not depend on the job's list. For a name that is not
    // listed it returns an empty entry, and the comparison of names then fails with a readable
    // message.
    auto findEntry = [](const QList<ferrow::Entry> &entries, const QString &name) {
        for (const ferrow::Entry &e : entries)
            if (e.name == name)
                return e;
        return ferrow::Entry {};
    };

    ferrow::Job *list = session.list();
    ASSERT_TRUE(Succeeds(list)) << Describe(list);
    // The raw bytes are checked first, then the parsed entries, which tells a server that left the
    // file out from a listing that was misread.
    EXPECT_TRUE(list->listing().contains(sampleName.toLatin1())) << list->listing().constData();
    const ferrow::Entry listed = findEntry(list->entries(), sampleName);
    EXPECT_EQ(listed.name, sampleName) << list->listing().constData();
    EXPECT_EQ(listed.type, ferrow::Entry::Type::File);
    EXPECT_EQ(listed.size, kBufferSize);
    // The size from the listing takes another path than SIZE, so it is checked past 32 bits as
    // well.
    EXPECT_EQ(findEntry(list->entries(), hugeName).size, kHugeSize);
    EXPECT_EQ(
        findEntry(list->entries(), QStringLiteral("upload")).type, ferrow::Entry::Type::Folder);

    ferrow::Job *machine = session.machineList(QStringLiteral("/"));
    // Only waited for, since the outcome depends on the server.
    ASSERT_TRUE(Finish(machine));
    if (vsftpd()) {
        // vsftpd has no MLSD: a refusal, and the session goes on.
        EXPECT_EQ(machine->result().kind, ferrow::FailureKind::ServerRefusal) << Describe(machine);
        EXPECT_EQ(machine->result().command, QStringLiteral("MLSD")) << Describe(machine);
    } else {
        ASSERT_TRUE(machine->result().ok()) << Describe(machine);
        const ferrow::Entry entry = findEntry(machine->entries(), sampleName);
        EXPECT_EQ(entry.name, sampleName) << machine->listing().constData();
        EXPECT_EQ(entry.type, ferrow::Entry::Type::File);
        EXPECT_EQ(entry.size, kBufferSize);
        EXPECT_TRUE(entry.modified.isValid());
        EXPECT_EQ(findEntry(machine->entries(), hugeName).size, kHugeSize);
    }

    ferrow::Job *noop = session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Succeeds(noop)) << Describe(noop);
    EXPECT_TRUE(noop->text().startsWith(QStringLiteral("200"))) << noop->text().toStdString();
    // A refusal is still the raw command's text, not a failure.
    ferrow::Job *bogus = session.raw(QStringLiteral("XNOSUCHCOMMAND"));
    ASSERT_TRUE(Succeeds(bogus)) << Describe(bogus);
    EXPECT_TRUE(bogus->text().startsWith(QStringLiteral("5"))) << bogus->text().toStdString();
}

// A range lands at its offset in the local file and counts from its start;
// the remote file commands, with what each server lacks refused.
TEST_P(SessionAgainstServer, RangeAndRemoteFileCommands)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kGetSize});
    setUpSession();
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);
    const QString sample = RealFtpServer::SampleName(kGetSize);

    // The slice covers offsets 1048579 up to 1148579 and touches neither end of the sample.
    constexpr qint64 kOffset = 1024 * 1024 + 3, kLength = 100 * 1000;
    const QString slice = local(QStringLiteral("slice.bin"));
    ferrow::Job *range = session.getRange(QString(), sample, slice, kOffset, kLength);
    qint64 lastDone = -1, lastTotal = -1;
    QObject::connect(range, &ferrow::Job::progress, [&](qint64 done, qint64 total) {
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_TRUE(Succeeds(range)) << Describe(range);
    QFile sliceFile(slice);
    ASSERT_TRUE(sliceFile.open(QIODevice::ReadOnly));
    // The local file reaches to the end of the slice, 1148579 bytes, because the data sits at its
    // remote offset and not at 0.
    EXPECT_EQ(sliceFile.size(), kOffset + kLength);
    ASSERT_TRUE(sliceFile.seek(kOffset));
    EXPECT_TRUE(sliceFile.read(kLength) == fixtures::PatternBytes(kOffset, kLength));
    // Progress counts the slice alone, so it ends at 100000 of 100000 without the offset.
    EXPECT_EQ(lastDone, kLength);
    EXPECT_EQ(lastTotal, kLength);
    EXPECT_EQ(range->size(), kLength);

    ferrow::Job *mkd = session.makeDirectory(QStringLiteral("/made"));
    ASSERT_TRUE(Succeeds(mkd)) << Describe(mkd);
    EXPECT_TRUE(QFileInfo(server.localPath(QStringLiteral("/made"))).isDir());
    // Written straight to the server's disk. Its three bytes are what "size=3;" below refers to.
    ASSERT_TRUE(server.addFile(QStringLiteral("made/a.txt"), "abc"));
    ferrow::Job *rename
        = session.rename(QStringLiteral("/made"), QStringLiteral("a.txt"), QStringLiteral("b.txt"));
    ASSERT_TRUE(Succeeds(rename)) << Describe(rename);
    EXPECT_TRUE(QFile::exists(server.localPath(QStringLiteral("/made/b.txt"))));

    // Whole seconds in UTC, since the time commands carry no time zone and the file's time is
    // compared exactly.
    const QDateTime stamp(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);
    ferrow::Job *setTime = session.setModificationTime(QStringLiteral("/made/b.txt"), stamp);
    // Both jobs are only waited for here; their results are judged below, per server.
    ASSERT_TRUE(Finish(setTime));
    ferrow::Job *entry = session.machineEntry(QStringLiteral("/made/b.txt"));
    ASSERT_TRUE(Finish(entry));
    ferrow::Job *features = session.features();
    ASSERT_TRUE(Succeeds(features)) << Describe(features);
    EXPECT_TRUE(features->text().contains(QStringLiteral("SIZE")))
        << features->text().toStdString();
    if (vsftpd()) {
        // Neither MFMT nor MLST here.
        EXPECT_EQ(setTime->result().kind, ferrow::FailureKind::ServerRefusal) << Describe(setTime);
        EXPECT_EQ(setTime->result().command, QStringLiteral("MFMT")) << Describe(setTime);
        EXPECT_EQ(entry->result().kind, ferrow::FailureKind::ServerRefusal) << Describe(entry);
    } else {
        EXPECT_TRUE(setTime->result().ok()) << Describe(setTime);
        EXPECT_EQ(QFileInfo(server.localPath(QStringLiteral("/made/b.txt"))).lastModified().toUTC(),
            stamp);
        ASSERT_TRUE(entry->result().ok()) << Describe(entry);
        EXPECT_TRUE(entry->text().contains(QStringLiteral("size=3;")))
            << entry->text().toStdString();
        EXPECT_TRUE(entry->text().endsWith(QStringLiteral("b.txt"))) << entry->text().toStdString();
    }
    // Works on both servers. Where MFMT was accepted it returns the stamp, elsewhere the time at
    // which the file was written.
    ferrow::Job *time = session.modificationTime(QStringLiteral("/made/b.txt"));
    ASSERT_TRUE(Succeeds(time)) << Describe(time);
    // MDTM tells whole seconds.
    QDateTime onDisk = QFileInfo(server.localPath(QStringLiteral("/made/b.txt"))).lastModified();
    // Takes off the milliseconds the disk may have kept: a file written at second 7.250 is
    // compared as 7.000.
    onDisk = onDisk.toUTC().addMSecs(-onDisk.time().msec());
    EXPECT_EQ(time->time(), onDisk) << time->time().toString(Qt::ISODateWithMs).toStdString() << " "
                                    << onDisk.toString(Qt::ISODateWithMs).toStdString();
    // The text is the same time as 14 digits, such as 20210304050607.
    EXPECT_EQ(time->text(), time->time().toString(QStringLiteral("yyyyMMddHHmmss")));

    // The file goes first, because a folder has to be empty before RMD can remove it.
    ferrow::Job *remove = session.remove(QStringLiteral("/made"), QStringLiteral("b.txt"));
    ASSERT_TRUE(Succeeds(remove)) << Describe(remove);
    ferrow::Job *rmd = session.removeDirectory(QStringLiteral("/made"));
    ASSERT_TRUE(Succeeds(rmd)) << Describe(rmd);
    EXPECT_FALSE(QFileInfo::exists(server.localPath(QStringLiteral("/made"))));
    // A folder that is gone: refused with the server's reply.
    ferrow::Job *again = session.removeDirectory(QStringLiteral("/made"));
    ASSERT_TRUE(Finish(again));
    EXPECT_EQ(again->result().kind, ferrow::FailureKind::ServerRefusal) << Describe(again);
    EXPECT_EQ(again->result().command, QStringLiteral("RMD")) << Describe(again);
    EXPECT_TRUE(again->result().reply.startsWith(QStringLiteral("550"))) << Describe(again);
}

// Names left Auto: the server lists UTF8 in FEAT, so a name beyond ASCII
// goes out as UTF-8 and comes back in the listings as the same text.
TEST_P(SessionAgainstServer, NamesBeyondAsciiAsUtf8)
{
    // Set before the start, like the TLS options in other tests.
    server.setUtf8Filesystem(true);
    FIXTURES_START_SERVER(server);
    // Mixes letters that Latin-1 has with characters it lacks, so the name cannot be sent in
    // Latin-1 at all.
    const QString name = QStringLiteral("gr\u00fc\u00dfe-\u65e5\u672c.bin");
    const QByteArray bytes = fixtures::PatternBytes(3, 70000);
    ASSERT_TRUE(server.addFile(name, bytes));
    setUpSession();
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);

    QBuffer target;
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    ferrow::Job *get = session.get(QStringLiteral("/"), name, &target);
    ASSERT_TRUE(Succeeds(get)) << Describe(get);
    EXPECT_TRUE(target.data() == bytes);

    QByteArray sent("uploaded under a name beyond ASCII");
    QBuffer source(&sent);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // Latin-1 could carry this name too, so a wrong choice of encoding would not fail by itself;
    // the bytes have to be checked.
    const QString upName = QStringLiteral("\u00e9t\u00e9.txt");
    ferrow::Job *put = session.put(RealFtpServer::uploadFolder(), upName, &source);
    ASSERT_TRUE(Succeeds(put)) << Describe(put);
    // Opening the file by its proper name on disk shows that the server received the name as
    // intended.
    QFile stored(server.localPath(RealFtpServer::uploadFolder() + QChar('/') + upName));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << stored.fileName().toStdString();
    EXPECT_EQ(stored.readAll(), sent);

    // The current folder is the upload folder now.
    ferrow::Job *list = session.list();
    ASSERT_TRUE(Succeeds(list)) << Describe(list);
    bool found = false;
    for (const ferrow::Entry &e : list->entries())
        if (e.name == upName) {
            found = true;
            // rawName holds the name's bytes as listed: 9 in UTF-8 for these 7 characters, as each
            // accented letter takes two.
            EXPECT_EQ(e.rawName, upName.toUtf8());
        }
    EXPECT_TRUE(found) << list->listing().constData();
}

// Explicit TLS with the fixture's own CA trusted: the settings reach the
// connection, and the data is encrypted both ways.
TEST_P(SessionAgainstServer, ExplicitTlsWithATrustedCertificate)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    // Must come before the start, as the server is launched with these options.
    server.setTls(tls);
    FIXTURES_START_SERVER(server, QList<qint64> {kBufferSize});
    setUpSession();
    session.setTls(ferrow::Session::Tls::Explicit);
    // Without this the connection is refused, as the next test shows.
    session.setTrustedCertificates(server.caFile());
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);

    QBuffer target;
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    ferrow::Job *get = session.get(QString(), RealFtpServer::SampleName(kBufferSize), &target);
    ASSERT_TRUE(Succeeds(get)) << Describe(get);
    EXPECT_TRUE(target.data() == fixtures::PatternBytes(0, kBufferSize));
    QByteArray sent = fixtures::PatternBytes(5, 300 * 1000);
    QBuffer source(&sent);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    ferrow::Job *put
        = session.put(RealFtpServer::uploadFolder(), QStringLiteral("tls.bin"), &source);
    ASSERT_TRUE(Succeeds(put)) << Describe(put);
    QFile stored(server.localPath(QStringLiteral("/upload/tls.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == sent);

    // Asked for after both transfers, so that a data connection has been made and can be
    // described.
    const QString details = session.tlsDetails();
    EXPECT_TRUE(details.contains(QStringLiteral("control connection"))) << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("data connection"))) << details.toStdString();
    EXPECT_FALSE(details.contains(QStringLiteral("NOT VERIFIED"))) << details.toStdString();
}

// The server's certificate without its CA: refused unless the session is
// told to ignore that, and then still named as not verified.
TEST_P(SessionAgainstServer, UntrustedCertificateOnlyWhenIgnored)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    server.setTls(tls);
    FIXTURES_START_SERVER(server);
    setUpSession();
    session.setTls(ferrow::Session::Tls::Explicit);
    // No trusted certificates were set, so the fixture's CA is unknown to the session.
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Finish(connect));
    EXPECT_EQ(connect->result().kind, ferrow::FailureKind::Tls) << Describe(connect);
    EXPECT_FALSE(session.isConnected());

    // The same session tries again after its failed connect, and the changed setting applies to
    // the new attempt.
    session.setIgnoreCertificateErrors(true);
    ferrow::Job *again = session.connectToHost();
    ASSERT_TRUE(Succeeds(again)) << Describe(again);
    EXPECT_TRUE(session.tlsDetails().contains(QStringLiteral("NOT VERIFIED")))
        << session.tlsDetails().toStdString();
    // Shows that commands do work over the unverified connection, not merely that the handshake
    // passed.
    ferrow::Job *noop = session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Succeeds(noop)) << Describe(noop);
    EXPECT_TRUE(noop->text().startsWith(QStringLiteral("200"))) << noop->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionAgainstServer,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

} // namespace
