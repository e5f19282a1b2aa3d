/*
 * Checks a simulated CD drive by building a disc with known audio, wrapping it in a drive with
 * chosen settings and comparing what comes back with what the disc says it holds. Requests mostly
 * pass through an opened transport and the TavroCD read functions, so errno results, transfer
 * layout and request splitting are covered along with the data. The drive keeps state between
 * requests, such as command numbers, physical read counts, fault scripts and cache contents, so
 * the order and number of reads inside a test are part of what it checks. Expected audio comes
 * from the disc model, corrected for read offset and byte order where the drive applies them.
 */
#include "platform/SimulatedCDDrive.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace tavro;
using Drive = SimulatedCDDrive;

namespace {

// Works on its own copy, so the caller's bytes stay as they were. Converts 16-bit samples between
// the two byte orders, and applying it twice restores the input. An odd last byte would stay in
// place because of the i + 1 bound.
QByteArray swappedPairs(QByteArray bytes) {
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// Reads through the transport entry point; returns the errno and the bytes.
std::pair<int, QByteArray> readSectors(CDTransport &transport, qint64 first, qint64 count, bool c2 = false) {
    // A sector is 588 stereo frames of 4 bytes, which makes 2352. C2 adds one flag bit per audio
    // byte, 2352 / 8 = 294, giving 2646 bytes per sector. The zero fill means bytes that were
    // never delivered look like silence, so callers check the error too.
    QByteArray bytes(count * (c2 ? 2646 : 2352), '\0');
    const int error = TavroCDReadSectors(&transport, std::uint32_t(first), std::uint32_t(count), c2, bytes.data());
    return {error, bytes};
}

std::pair<int, QByteArray> readSubchannel(CDTransport &transport, qint64 first, qint64 count) {
    // Raw subchannel data is 96 bytes per sector, with one bit of each of the eight channels in
    // every byte.
    QByteArray bytes(count * 96, '\0');
    const int error = TavroCDReadSubchannel(&transport, std::uint32_t(first), std::uint32_t(count), bytes.data());
    return {error, bytes};
}

// Returns the disc's own audio for a span of frames, without any drive offset or byte swap. It is
// counted in frames of 4 bytes rather than sectors, so a test can start in the middle of a sector
// or before sector 0.
QByteArray truth(const Drive::Disc &disc, qint64 firstFrame, qint64 frames) {
    QByteArray bytes(frames * 4, '\0');
    disc.frames(firstFrame, frames, reinterpret_cast<std::byte *>(bytes.data()));
    return bytes;
}

// Collects the Q channel, bit 6 of each raw byte, into 12 bytes with the most significant bit
// first. For example, a set Q bit in raw[9] lands in q[1] as 0x80 >> 1 = 0x40. The input must hold
// at least 96 bytes.
std::array<std::uint8_t, 12> qOf(const QByteArray &raw) {
    std::array<std::uint8_t, 12> q{};
    for (int i = 0; i < 96; ++i)
        if (std::uint8_t(raw[i]) & 0x40)
            q[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    return q;
}

// The last two Q bytes store the CRC of the first ten inverted, high byte first. Computed and
// stored values therefore differ in every bit, and their XOR is 0xFFFF for an intact frame.
bool crcValid(const std::array<std::uint8_t, 12> &q) {
    return (Drive::crc16(q.data(), 10) ^ (std::uint16_t(q[10]) << 8 | q[11])) == 0xFFFF;
}

std::shared_ptr<Drive> makeDrive(Drive::Disc disc, Drive::Settings settings = {}) {
    return std::make_shared<Drive>(std::move(disc), std::move(settings));
}

} // namespace

TEST(SimulatedCDDrive, DiscLayoutAndTableOfContents) {
    // The tracks follow each other from sector 32: 32 + 1000 = 1032, then 3032, and the audio
    // session ends at 3532.
    Drive::Disc disc = Drive::Disc::withTracks({1000, 2000, 500}, 32);
    disc.tracks[1].preEmphasis = true;
    Drive::Track data;
    data.sectors = 3000;
    data.data = true;
    // Starting a new session puts a gap of 11400 sectors after the first lead-out, so this track
    // begins at 14932 instead of 3532.
    data.session = 2;
    disc.tracks.push_back(data);

    EXPECT_EQ(disc.trackStart(1), 32);
    // Ranges exclude their end: 3032 is already the first sector of track 3.
    EXPECT_EQ(disc.trackSectors(2), SectorRange(1032, 3032));
    EXPECT_EQ(disc.leadOut(1), 3532);
    // The program range stops at the first session's lead-out and leaves out the data session.
    EXPECT_EQ(disc.program(), SectorRange(32, 3532));
    EXPECT_EQ(disc.trackStart(4), 3532 + 11400);
    EXPECT_EQ(disc.leadOut(2), 3532 + 11400 + 3000);
    EXPECT_TRUE(disc.isAudio(0));    // the pregap before track 1
    EXPECT_TRUE(disc.isAudio(3531));
    EXPECT_FALSE(disc.isAudio(3532)); // lead-out
    EXPECT_FALSE(disc.isAudio(3532 + 11400)); // data track
    EXPECT_FALSE(disc.isAudio(-1));

    CDTableOfContents expected;
    // A session lists its number, its lead-out and its tracks. The two flags of a track are data
    // first, then pre-emphasis, which is why track 2 has the second one set and track 4 the first.
    expected.sessions = {{1, 3532, {{1, 32, false, false}, {2, 1032, false, true}, {3, 3032, false, false}}},
                         {2, 3532 + 11400 + 3000, {{4, 3532 + 11400, true, false}}}};
    EXPECT_EQ(disc.tableOfContents(), expected);

    auto drive = makeDrive(disc);
    auto transport = drive->open();
    CDTableOfContents toc;
    ASSERT_EQ(transport->readTableOfContents(toc), 0);
    EXPECT_EQ(toc, expected);
}

TEST(SimulatedCDDrive, AudioIsDeterministicWithSilenceOutsideTheAudio) {
    // The third argument seeds the audio. The same layout and seed must give identical samples,
    // while another seed or sector must not.
    Drive::Disc disc = Drive::Disc::withTracks({100, 100}, 10, 7);
    disc.silence = {{50, 60}};
    const QByteArray a = disc.audio(20);
    EXPECT_EQ(a.size(), 2352);
    EXPECT_EQ(a, Drive::Disc::withTracks({100, 100}, 10, 7).audio(20));
    EXPECT_NE(a, disc.audio(21));
    EXPECT_NE(a, Drive::Disc::withTracks({100, 100}, 10, 8).audio(20));
    EXPECT_NE(disc.audio(5), QByteArray(2352, '\0'));  // pregap audio
    EXPECT_EQ(disc.audio(55), QByteArray(2352, '\0')); // silence
    // The two tracks end at 10 + 200 = 210, so this is the first sector after the audio.
    EXPECT_EQ(disc.audio(210), QByteArray(2352, '\0')); // past the lead-out
    EXPECT_EQ(disc.audio(-1), QByteArray(2352, '\0'));
    // Frames straddling sectors agree with whole sectors.
    EXPECT_EQ(truth(disc, 20 * 588 + 100, 588), disc.audio(20).mid(400) + disc.audio(21).left(400));
    // Two of the four frames lie before sector 0 and come out as 8 zero bytes; the other two are
    // the first 8 bytes of sector 0.
    EXPECT_EQ(truth(disc, -2, 4), QByteArray(8, '\0') + disc.audio(0).left(8));
}

TEST(SimulatedCDDrive, ReadOffsetAndByteOrder) {
    const Drive::Disc disc = Drive::Disc::withTracks({300, 300}, 0, 3);
    struct Case {
        int offset;
        Drive::ByteOrder order;
    };
    // Offsets of 667 and -1200 exceed one sector of 588 frames, so the wanted audio lies whole
    // sectors away. With 667, reading sector 10 starts at true frame 5880 - 667 = 5213, which is
    // inside sector 8.
    for (Case c : {Case{0, Drive::ByteOrder::bigEndian}, Case{6, Drive::ByteOrder::littleEndian},
                   Case{-30, Drive::ByteOrder::bigEndian}, Case{667, Drive::ByteOrder::littleEndian},
                   Case{-1200, Drive::ByteOrder::littleEndian}}) {
        Drive::Settings settings;
        settings.readOffset = c.offset;
        settings.byteOrder = c.order;
        auto drive = makeDrive(disc, settings);
        auto transport = drive->open();
        auto [error, bytes] = readSectors(*transport, 10, 3);
        ASSERT_EQ(error, 0);
        // Raw frame f holds the true frame f - c.
        QByteArray expected = truth(disc, 10 * 588 - c.offset, 3 * 588);
        if (c.order == Drive::ByteOrder::littleEndian)
            expected = swappedPairs(expected);
        EXPECT_EQ(bytes, expected) << c.offset;
        // Sector 11 is the second of the three sectors read. rawAudio() must apply the same offset
        // and byte order as a transfer does.
        EXPECT_EQ(drive->rawAudio(11), expected.mid(2352, 2352));
    }
}

TEST(SimulatedCDDrive, C2Modes) {
    const Drive::Disc disc = Drive::Disc::withTracks({100});
    Drive::Settings settings;
    // In big-endian order the drive delivers the same bytes as disc.audio(), so results can be
    // compared without swapping.
    settings.byteOrder = Drive::ByteOrder::bigEndian;
    auto drive = makeDrive(disc, settings);
    // A fault script spends one entry per physical read of its sector, and the value after the
    // list applies once the entries run out. Here only the first read of sector 5 is flagged.
    drive->setFaults(5, {{Drive::Fault::c2Flagged}, Drive::Fault::none});
    auto transport = drive->open();

    auto [error, bytes] = readSectors(*transport, 4, 2, true);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(bytes.mid(0, 2352), disc.audio(4));
    EXPECT_EQ(bytes.mid(2352, 294), QByteArray(294, '\0'));
    EXPECT_EQ(bytes.mid(2646, 2352), disc.audio(5)); // flagged, but the true audio
    // Exactly one of the 294 flag bytes is nonzero.
    EXPECT_EQ(bytes.mid(2646 + 2352, 294).count('\0'), 293);
    // The second read of sector 5 is clean.
    EXPECT_EQ(readSectors(*transport, 5, 1, true).second.mid(2352), QByteArray(294, '\0'));

    // edit() changes the settings of a drive that is already open, so the same transport sees the
    // new behaviour. Rejection concerns only requests for C2, and a plain read of the same sectors
    // still works.
    drive->edit([](Drive::Settings &s) { s.c2 = Drive::C2::rejected; });
    EXPECT_EQ(readSectors(*transport, 4, 2, true).first, EIO);
    EXPECT_EQ(readSectors(*transport, 4, 2, false).first, 0);

    drive->edit([](Drive::Settings &s) { s.c2 = Drive::C2::ignored; });
    EXPECT_EQ(readSectors(*transport, 4, 2, true).first, EIO); // short transfer

    // The garbled mode succeeds with the full length but puts the 294 flag bytes in front of the
    // audio. A caller that trusts the usual layout gets shifted samples, which the two comparisons
    // below confirm.
    drive->edit([](Drive::Settings &s) { s.c2 = Drive::C2::garbled; });
    auto garbled = readSectors(*transport, 4, 1, true);
    ASSERT_EQ(garbled.first, 0);
    EXPECT_NE(garbled.second.left(2352), disc.audio(4));
    EXPECT_EQ(garbled.second.mid(294), disc.audio(4));
}

TEST(SimulatedCDDrive, FaultScriptFollowsPhysicalReads) {
    const Drive::Disc disc = Drive::Disc::withTracks({100});
    Drive::Settings settings;
    settings.byteOrder = Drive::ByteOrder::bigEndian;
    auto drive = makeDrive(disc, settings);
    // Six scripted reads, then normal ones. The reads below must stay in this order, since each
    // physical read of sector 10 uses up the next entry.
    drive->setFaults(10, {{Drive::Fault::readError, Drive::Fault::garbage, Drive::Fault::garbage, Drive::Fault::wrongValue,
                           Drive::Fault::wrongValue, Drive::Fault::c2Garbage},
                          Drive::Fault::none});
    auto transport = drive->open();

    EXPECT_EQ(readSectors(*transport, 8, 4).first, EIO); // the whole command fails
    const QByteArray g1 = readSectors(*transport, 10, 1).second;
    const QByteArray g2 = readSectors(*transport, 10, 1).second;
    EXPECT_NE(g1, disc.audio(10));
    EXPECT_NE(g1, g2); // fresh garbage each time
    const QByteArray w1 = readSectors(*transport, 10, 1).second;
    const QByteArray w2 = readSectors(*transport, 10, 1).second;
    EXPECT_NE(w1, disc.audio(10));
    EXPECT_EQ(w1, w2); // the same wrong value each time
    const auto c2 = readSectors(*transport, 10, 1, true).second;
    // This fault damages the audio and also raises flags, unlike c2Flagged, which leaves the audio
    // true.
    EXPECT_NE(c2.left(2352), disc.audio(10));
    EXPECT_NE(c2.mid(2352), QByteArray(294, '\0'));
    EXPECT_EQ(readSectors(*transport, 10, 1).second, disc.audio(10));
    // The failed four-sector command counts as a read of sector 10 too: one failure, five more
    // scripted results and the final good read.
    EXPECT_EQ(drive->physicalReads(10), 7);
    EXPECT_EQ(drive->physicalReads(8), 1);
    EXPECT_EQ(drive->physicalReads(11), 0); // never reached behind the failing sector
}

TEST(SimulatedCDDrive, CacheAnswersWithStaleDataUntilDisplaced) {
    const Drive::Disc disc = Drive::Disc::withTracks({1000});
    Drive::Settings settings;
    settings.byteOrder = Drive::ByteOrder::bigEndian;
    settings.cacheSectors = 8;
    auto drive = makeDrive(disc, settings);
    // Only the first physical read is garbage, so a correct result later proves that the drive
    // went back to the disc.
    drive->setFaults(100, {{Drive::Fault::garbage}, Drive::Fault::none});
    auto transport = drive->open();

    const QByteArray first = readSectors(*transport, 100, 1).second;
    EXPECT_NE(first, disc.audio(100));
    EXPECT_EQ(readSectors(*transport, 100, 1).second, first); // stale, from the cache
    EXPECT_EQ(drive->physicalReads(100), 1);
    // Seven other sectors do not push it out; eight do.
    ASSERT_EQ(readSectors(*transport, 500, 7).first, 0);
    EXPECT_EQ(readSectors(*transport, 100, 1).second, first);
    // Sectors 500 to 506 are already cached beside 100, which fills all eight places. Sector 507
    // is the ninth, and 100 has to make room for it.
    ASSERT_EQ(readSectors(*transport, 500, 8).first, 0);
    EXPECT_EQ(readSectors(*transport, 100, 1).second, disc.audio(100));
    EXPECT_EQ(drive->physicalReads(100), 2);
    // The newest entry is at the back of the list.
    EXPECT_EQ(drive->cachedSectors().back(), 100);
}

TEST(SimulatedCDDrive, LeadOutOverreadLimit) {
    const Drive::Disc disc = Drive::Disc::withTracks({100}, 0);
    // The lead-out begins at sector 100. With an overread of 10, sectors 100 to 109 read as
    // silence, and a request that reaches 110 fails as a whole.
    for (qint64 overread : {0, 10}) {
        Drive::Settings settings;
        settings.leadOutOverread = overread;
        auto drive = makeDrive(disc, settings);
        auto transport = drive->open();
        EXPECT_EQ(readSectors(*transport, 99, 1).first, 0);
        if (overread == 0) {
            EXPECT_EQ(readSectors(*transport, 99, 2).first, EIO);
        } else {
            auto [error, bytes] = readSectors(*transport, 100, 10);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(bytes, QByteArray(10 * 2352, '\0'));
            EXPECT_EQ(readSectors(*transport, 100, 11).first, EIO);
        }
    }
}

TEST(SimulatedCDDrive, RequestsAreSplitToThePerCommandLimit) {
    const Drive::Disc disc = Drive::Disc::withTracks({1000});
    Drive::Settings settings;
    settings.maxSectorsPerCommand = 100;
    settings.byteOrder = Drive::ByteOrder::bigEndian;
    auto drive = makeDrive(disc, settings);
    auto transport = drive->open();
    // 256 sectors with a limit of 100 become commands of 100, 100 and 56, and their data must join
    // without a gap.
    auto [error, bytes] = readSectors(*transport, 300, 256);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(bytes, truth(disc, 300 * 588, 256 * 588));
    // A log entry holds the command number, first sector, sector count, area and resulting errno.
    // Numbers start at 1, and opening the transport uses none.
    const std::vector<Drive::Command> expected = {{1, 300, 100, CDReadArea::audio, 0},
                                                  {2, 400, 100, CDReadArea::audio, 0},
                                                  {3, 500, 56, CDReadArea::audio, 0}};
    EXPECT_EQ(drive->commands(), expected);
}

TEST(SimulatedCDDrive, MediumEvents) {
    const Drive::Disc disc = Drive::Disc::withTracks({1000});
    const Drive::Disc other = Drive::Disc::withTracks({900}, 0, 99);
    // Describes one medium change at the second command. When after is false the command itself
    // fails; when it is true the command still succeeds and only later calls notice the change.
    struct Case {
        Drive::MediumEvent::Kind kind;
        bool after;
        int secondResult;
        std::optional<std::uint64_t> idAfter;
    };
    const Case cases[] = {
        {Drive::MediumEvent::Kind::swap, false, ENODEV, 2},
        {Drive::MediumEvent::Kind::swap, true, 0, 2},
        {Drive::MediumEvent::Kind::removal, false, ENODEV, std::nullopt},
        {Drive::MediumEvent::Kind::disconnect, false, ENXIO, std::nullopt},
        {Drive::MediumEvent::Kind::disconnect, true, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        Drive::Settings settings;
        settings.byteOrder = Drive::ByteOrder::bigEndian;
        // The 2 is the command number that triggers the event. The mediumID() calls in between do
        // not count as commands, so the second readSectors() is the one affected.
        settings.events = {{c.kind, 2, c.after, other}};
        auto drive = makeDrive(disc, settings);
        auto transport = drive->open();
        EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(1));
        EXPECT_EQ(readSectors(*transport, 0, 1).first, 0);
        EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(1));
        EXPECT_EQ(readSectors(*transport, 0, 1).first, c.secondResult);
        // A swap moves the ID from 1 to 2, which reveals the new disc even if the read around it
        // succeeded. Without a disc or a drive there is no ID.
        EXPECT_EQ(transport->mediumID(), c.idAfter);
        if (c.kind == Drive::MediumEvent::Kind::swap) // the replacement disc reads from now on
            EXPECT_EQ(readSectors(*transport, 0, 1).second, other.audio(0));
        else
            EXPECT_EQ(readSectors(*transport, 0, 1).first,
                      c.kind == Drive::MediumEvent::Kind::disconnect ? ENXIO : ENODEV);
    }
}

TEST(SimulatedCDDrive, SubchannelCarriesCheckedQPositions) {
    // Track 1 covers sectors 20 to 1019 and track 2 starts its index 1 at 1020. Its pregap takes
    // the last 150 sectors of that first span instead of moving the track.
    Drive::Disc disc = Drive::Disc::withTracks({1000, 2000}, 20);
    disc.tracks[1].pregap = 150; // track 2's index 0: sectors 870 to 1019
    // Further index points count from the track's start: index 2 begins at 1020 + 500 = 1520 and
    // index 3 at 1020 + 700 = 1720.
    disc.tracks[1].indexes = {500, 700};
    auto drive = makeDrive(disc);
    drive->edit([](Drive::Settings &s) { s.corruptQ = {1500}; });
    auto transport = drive->open();
    auto [error, bytes] = readSubchannel(*transport, 0, 256);
    ASSERT_EQ(error, 0);
    const auto q0 = qOf(bytes.left(96));
    EXPECT_TRUE(crcValid(q0));
    EXPECT_EQ(q0[1], 0x01);
    EXPECT_EQ(q0[2], 0x00); // the pregap before track 1
    EXPECT_EQ(std::uint8_t(bytes[0]) & 0x80, 0x80); // P flag in a pause

    // (sector, track, index)
    const std::tuple<qint64, int, int> cases[] = {{20, 1, 1},   {869, 1, 1},  {870, 2, 0},  {1019, 2, 0},
                                                  {1020, 2, 1}, {1519, 2, 1}, {1520, 2, 2}, {1720, 2, 3}};
    for (auto [sector, track, index] : cases) {
        const auto q = qOf(readSubchannel(*transport, sector, 1).second);
        EXPECT_TRUE(crcValid(q)) << sector;
        EXPECT_EQ(q[0], 0x01);
        // Track and index are stored as BCD, which equals the plain number only below 10. Larger
        // values in this table would need converting first.
        EXPECT_EQ(q[1], std::uint8_t(track)) << sector;
        EXPECT_EQ(q[2], std::uint8_t(index)) << sector;
        // The absolute time is BCD minutes, seconds and frames at 75 frames per second, and runs
        // 150 frames ahead of the sector number. Sector 870 is stored as frame 1020, or 00:13:45,
        // and 13 * 75 + 45 - 150 gives 870 again.
        const int m = (q[7] >> 4) * 10 + (q[7] & 15), s = (q[8] >> 4) * 10 + (q[8] & 15),
                  f = (q[9] >> 4) * 10 + (q[9] & 15);
        EXPECT_EQ((m * 60 + s) * 75 + f - 150, sector);
    }
    // Only this sector was listed in corruptQ, and the damage must show up as a failing checksum.
    EXPECT_FALSE(crcValid(qOf(readSubchannel(*transport, 1500, 1).second)));

    drive->edit([](Drive::Settings &s) { s.subchannel = Drive::Subchannel::zeros; });
    EXPECT_EQ(readSubchannel(*transport, 0, 4).second, QByteArray(4 * 96, '\0'));
    drive->edit([](Drive::Settings &s) { s.subchannel = Drive::Subchannel::rejected; });
    EXPECT_EQ(readSubchannel(*transport, 0, 4).first, EIO);
}

TEST(SimulatedCDDrive, QFrameOfSectorZero) {
    const auto q = Drive::qFrame(0, 1, 1, 0, 0);
    // The 0x02 is the seconds byte of the absolute time: sector 0 lies 150 frames, or 2 seconds,
    // into the count. The two CRC bytes are left out here and checked by crcValid().
    const std::array<std::uint8_t, 10> head = {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), q.begin()));
    EXPECT_TRUE(crcValid(q));
    EXPECT_EQ(qOf(Drive::rawSubchannel(q)), q);
}

TEST(SimulatedCDDrive, DataTracksAndSessionGapsDoNotReadAsAudio) {
    Drive::Disc disc = Drive::Disc::withTracks({100, 100});
    // Track 2 begins at sector 100, so the two-sector read from 99 touches data and fails
    // completely, although its first sector is audio.
    disc.tracks[1].data = true;
    auto drive = makeDrive(disc);
    auto transport = drive->open();
    EXPECT_EQ(readSectors(*transport, 99, 1).first, 0);
    EXPECT_EQ(readSectors(*transport, 99, 2).first, EIO);
}

TEST(SimulatedCDDrive, EjectHandlesAndAttachment) {
    auto drive = makeDrive(Drive::Disc::withTracks({100}));
    const QString path = QStringLiteral("/dev/sr-simulated-test");
    // Starts at a value that means neither success nor an errno, so the later check for 0 cannot
    // pass on an untouched variable.
    int error = -1;
    EXPECT_EQ(openCDTransport(path, error), nullptr);
    Drive::attach(path, drive);
    {
        auto transport = openCDTransport(path, error);
        ASSERT_NE(transport, nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(drive->openHandles(), 1);
        EXPECT_EQ(transport->vendor(), QStringLiteral("TAVRO"));
        // Ejecting leaves the handle open. It reports no disc until insert() supplies one, and
        // then works again without being reopened.
        EXPECT_EQ(transport->eject(), 0);
        EXPECT_EQ(drive->ejectCount(), 1);
        EXPECT_EQ(transport->mediumID(), std::nullopt);
        EXPECT_EQ(readSectors(*transport, 0, 1).first, ENODEV);
        drive->insert(Drive::Disc::withTracks({200}));
        EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(2));
        // Sector 150 exists only on the new 200-sector disc, so this read cannot be answered from
        // the first one.
        EXPECT_EQ(readSectors(*transport, 150, 1).first, 0);
    }
    EXPECT_EQ(drive->openHandles(), 0);
    // Attached drives are registered by path outside any test object, so the entry has to be
    // removed here or later lookups would still find it.
    Drive::detach(path);
    EXPECT_EQ(Drive::attached(path), nullptr);
}

TEST(SimulatedCDDrive, CommandHookSeesEachCommandFirst) {
    auto drive = makeDrive(Drive::Disc::withTracks({100}));
    std::vector<int> seen;
    // The hook runs before the command is carried out, so removing the disc inside it makes that
    // same command fail. Capturing drive by reference matters: a copied shared_ptr stored in the
    // drive would keep the drive alive forever.
    drive->setCommandHook([&](const Drive::Command &command) {
        seen.push_back(command.number);
        if (command.number == 2)
            drive->remove();
    });
    auto transport = drive->open();
    EXPECT_EQ(readSectors(*transport, 0, 1).first, 0);
    EXPECT_EQ(readSectors(*transport, 0, 1).first, ENODEV);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(drive->commands().back().error, ENODEV);
}

TEST(SimulatedCDDrive, JsonRoundTrip) {
    // The seed is above 2^53, where a JSON number held as a double loses its low digits. The round
    // trip must still return it exactly.
    Drive::Disc disc = Drive::Disc::withTracks({100, 200}, 33, 0xFFFFFFFFFFFFFFF1ull);
    disc.tracks[1].pregap = 20;
    disc.tracks[1].indexes = {50};
    disc.tracks[1].preEmphasis = true;
    disc.silence = {{0, 10}};
    const QByteArray json = QJsonDocument(disc.toJson()).toJson();
    EXPECT_EQ(Drive::Disc::fromJson(QJsonDocument::fromJson(json).object()), disc);
    // A disc without tracks and a track with a negative length are refused with an empty result
    // instead of being adjusted.
    EXPECT_EQ(Drive::Disc::fromJson(QJsonObject{{QStringLiteral("tracks"), QJsonArray{}}}), std::nullopt);
    EXPECT_EQ(Drive::Disc::fromJson(QJsonObject{{QStringLiteral("tracks"), QJsonArray{QJsonObject{{QStringLiteral("sectors"), -3}}}}}),
              std::nullopt);

    Drive::Settings settings;
    settings.readOffset = -472;
    settings.byteOrder = Drive::ByteOrder::bigEndian;
    settings.c2 = Drive::C2::garbled;
    settings.cacheSectors = 1024;
    settings.mediumID = 77;
    // Sector numbers before 0 are valid keys and must survive being saved.
    settings.faults[-3] = {{Drive::Fault::garbage, Drive::Fault::readError, Drive::Fault::c2Garbage}, Drive::Fault::wrongValue};
    // With an empty script the final value applies from the first read on.
    settings.faults[4500] = {{}, Drive::Fault::c2Flagged};
    const Drive::Settings back = Drive::Settings::fromJson(settings.toJson());
    EXPECT_EQ(back.faults, settings.faults);
    EXPECT_EQ(back.readOffset, -472);
    EXPECT_EQ(back.byteOrder, Drive::ByteOrder::bigEndian);
    EXPECT_EQ(back.c2, Drive::C2::garbled);
    EXPECT_EQ(back.cacheSectors, 1024);
    EXPECT_EQ(back.mediumID, 77u);
}

TEST(SimulatedCDDrive, DrivesDescribedByTheEnvironment) {
    test::TempDir dir;
    Drive::Disc disc = Drive::Disc::withTracks({300, 400}, 0, 5);
    Drive::Settings settings;
    settings.readOffset = 12;
    const QJsonObject entry{{QStringLiteral("path"), QStringLiteral("/dev/sr77")},
                            {QStringLiteral("disc"), disc.toJson()},
                            {QStringLiteral("settings"), settings.toJson()}};
    const QString file = dir.write(QStringLiteral("drives.json"),
                                   QJsonDocument(QJsonObject{{QStringLiteral("drives"), QJsonArray{entry}}}).toJson());
    qputenv("TAVRO_SIMULATED_DRIVES", file.toLocal8Bit());
    // The variable is read during the lookup, so it must be set before this call. It is cleared
    // before the assertion, which would otherwise leave the test early with the variable still
    // set.
    auto drive = Drive::attached(QStringLiteral("/dev/sr77"));
    qunsetenv("TAVRO_SIMULATED_DRIVES");
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->disc(), disc);
    EXPECT_EQ(drive->settings().readOffset, 12);
    EXPECT_EQ(Drive::attached(QStringLiteral("/dev/sr77")), nullptr); // gone with the variable
}

TEST(SimulatedCDDrive, StatesItsBufferSizeFromItsCacheOrAsTold) {
    using Answer = Drive::Settings::BufferAnswer;
    // One combination of cache size and answering mode, with the kilobytes the transport should
    // report. An empty expected value means the drive gives no answer.
    struct Case {
        int cacheSectors;
        Answer answer;
        int stated;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {3000, Answer::cache, 0, 6891}, // 3,000 × 2,352 bytes, rounded up to kilobytes
        {1, Answer::cache, 0, 3},
        {0, Answer::cache, 0, std::nullopt}, // no cache answers 0: no answer
        {3000, Answer::none, 0, std::nullopt},
        {3000, Answer::stated, 512, 512},    // a drive that states too small a buffer
    };
    for (const Case &c : cases) {
        Drive::Settings settings;
        settings.cacheSectors = c.cacheSectors;
        settings.bufferAnswer = c.answer;
        settings.statedBufferKilobytes = c.stated;
        auto drive = makeDrive(Drive::Disc::withTracks({100}), settings);
        EXPECT_EQ(drive->open()->bufferKilobytes(), c.expected) << c.cacheSectors << "/" << int(c.answer);
    }
    auto drive = makeDrive(Drive::Disc::withTracks({100}));
    drive->edit([](Drive::Settings &settings) { settings.cacheSectors = 100; });
    auto transport = drive->open();
    // 100 * 2352 = 235200 bytes, which is 229.7 kilobytes and rounds up to 230.
    EXPECT_EQ(transport->bufferKilobytes(), 230u);
    drive->disconnect();
    EXPECT_EQ(transport->bufferKilobytes(), std::nullopt);
}

TEST(SimulatedCDDrive, AnUnfilledSectorKeepsTheBufferBytesOfACompleteTransfer) {
    const Drive::Disc disc = Drive::Disc::withTracks({100});
    Drive::Settings settings;
    settings.byteOrder = Drive::ByteOrder::bigEndian;
    auto drive = makeDrive(disc, settings);
    // The fault leaves the sector's part of the buffer untouched while the transfer still reports
    // success, so neither the errno nor the length gives it away.
    drive->setFaults(11, {{Drive::Fault::unfilled}, Drive::Fault::none});
    auto transport = drive->open();
    // Both passes share one drive. The plain read uses up the single fault, and the C2 read that
    // follows finds sector 11 intact.
    for (const bool c2 : {false, true}) {
        const qsizetype stride = c2 ? 2646 : 2352;
        // The 0x77 filler makes untouched bytes recognisable. The transport is called directly
        // because readSectors() fills its buffer with zeros and does not return the transferred
        // length.
        QByteArray bytes(3 * stride, char(0x77));
        std::size_t transferred = 0;
        const CDReadArea area = c2 ? CDReadArea::audioWithC2 : CDReadArea::audio;
        ASSERT_EQ(transport->read(10, 3, area, {reinterpret_cast<std::byte *>(bytes.data()), std::size_t(bytes.size())},
                                  transferred),
                  0);
        EXPECT_EQ(transferred, std::size_t(3 * stride)); // reported complete
        EXPECT_EQ(bytes.mid(0, 2352), disc.audio(10));
        EXPECT_EQ(bytes.mid(2 * stride, 2352), disc.audio(12));
        // Only the first physical read of sector 11 is lost; the second arrives.
        EXPECT_EQ(bytes.mid(stride, stride) == QByteArray(stride, char(0x77)), !c2);
    }
}
