/*
 * Checks how index positions are read from a CD's Q subchannel, first on single 96-byte frames and
 * then on whole scans of simulated discs. Frame tests spread twelve Q bytes over a raw frame and
 * expect a track, index and sector, or nothing. Scan tests wrap a disc model or a simulated drive
 * in a reader callback and compare the confirmed indexes and status text with the model's layout.
 * The scan asks in blocks of 256 sectors, so several results depend on which block an index falls
 * into.
 */
#include "reader/CDSubchannel.h"

#include "common/Errors.h"
#include "platform/SimulatedCDDrive.h"
#include "reader/MacCDSectorDevice.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace tavro;
using Drive = SimulatedCDDrive;
using Index = CDSubchannel::Index;

namespace {

using Q = std::array<std::uint8_t, 12>;

// Recomputes the stored (inverted) CRC with the simulated drive's own CRC routine.
Q withCRC(Q q) {
    // Covers the first ten bytes. Without this step a frame with a changed field would already
    // fail on its checksum, whatever the field's own check does.
    const std::uint16_t crc = Drive::crc16(q.data(), 10) ^ 0xFFFF;
    q[10] = std::uint8_t(crc >> 8);
    q[11] = std::uint8_t(crc);
    return q;
}

QByteArray raw(const Q &q, bool p = false) { return Drive::rawSubchannel(q, p); }

CDAudioProgram programOf(const Drive::Disc &disc) {
    CDAudioProgram program;
    int number = 1;
    for (const SectorRange range : disc.trackRanges())
        program.tracks.push_back({number++, range});
    program.sectors = disc.program();
    return program;
}

// The drive's subchannel through the raw device, as the reader entry hands it over.
CDSubchannel::Reader readerOf(const std::shared_ptr<Drive> &drive) {
    // The lambda keeps its own copy of the device, so the reader stays usable after this function
    // returns.
    MacCDSectorDevice::Device device{drive->open(), QStringLiteral("sr5"), drive->settings().mediumID, {}, {}, {}};
    return [device](SectorRange sectors) { return device.subchannel(sectors); };
}

CDSubchannel::Scan scan(const Drive::Disc &disc, const CDSubchannel::Reader &read) {
    BlockingAudioWork::Cancellation cancellation;
    return CDSubchannel::indexes(programOf(disc), read, cancellation);
}

// Expected when the disc's Q data can be read, even with a count of 0. Drives without usable Q
// data give the text below instead.
QString counting(int n) {
    return QStringLiteral("Subchannel: %1 additional indexes confirmed from CRC-checked Q positions. "
                          "Unconfirmed indexes omitted.")
        .arg(n);
}
const QString unavailable = QStringLiteral("Subchannel index positions unavailable. Track starts are from the TOC.");

// Track 1 of 15,150 sectors; track 2 (3,000 sectors) has 150 sectors of index 0 before it and
// index 2 and 3 at 1,000 and 2,000 sectors after its start.
Drive::Disc markedDisc() {
    // In disc sectors, index 0 of track 2 begins at 15150 - 150 = 15000, index 2 at 16150 and
    // index 3 at 17150. The program ends at 18150.
    auto disc = Drive::Disc::withTracks({15150, 3000});
    disc.tracks[1].pregap = 150;
    disc.tracks[1].indexes = {1000, 2000};
    return disc;
}

int posixCode(const std::function<void()> &call) {
    try {
        call();
    } catch (const PosixError &error) {
        return error.code();
    }
    return 0;
}

} // namespace

// The start value is 0 and there is no final inversion; starting from 0xFFFF would give 0x29B1.
// The inversion found in stored frames is therefore applied outside crc16().
TEST(CDSubchannel, CRC16IsTheXModemVariant) {
    const QByteArray check("123456789");
    EXPECT_EQ(CDSubchannel::crc16(reinterpret_cast<const std::uint8_t *>(check.constData()), 9), 0x31C3);
}

// Equal results with the P channel on and off show that bit 7 is ignored. Two seconds are 150
// frames, and absolute time runs 150 frames ahead of the sector number, hence sector 0.
TEST(CDSubchannel, DecodesTheQChannelFromBit6) {
    // Bytes 01 01 01 00 00 00 00 00 02 00, CRC A5 D7 stored inverted as 5A 28: track 1 index 1 at
    // absolute time 00:02:00, which is sector 0.
    const Q q = {0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0x02, 0, 0x5A, 0x28};
    const QByteArray bytes = raw(q, true);
    EXPECT_EQ(CDSubchannel::qChannel(bytes), q);
    EXPECT_EQ(CDSubchannel::position(bytes, 0), (Index{1, 1, 0}));
    EXPECT_EQ(CDSubchannel::position(raw(q, false), 0), (Index{1, 1, 0}));
}

TEST(CDSubchannel, RejectsFramesThatFailATest) {
    const Q good = {0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0x02, 0, 0x5A, 0x28};
    // The checksum is made to match the changed byte, so a rejection must come from the field
    // itself.
    auto changed = [&](int byte, std::uint8_t value) {
        Q q = good;
        q[size_t(byte)] = value;
        return withCRC(q);
    };
    Q notInverted = good;
    notInverted[10] = 0xA5;
    notInverted[11] = 0xD7;
    Q flipped = good;
    flipped[11] ^= 0x01;

    // The sector is the one the caller asked for; in the first case a frame for sector 0 is
    // offered as sector 1. The all-zero frame fails on its checksum: the CRC of ten zero bytes is
    // 0, so the stored value would have to be FF FF.
    struct Case {
        const char *name;
        QByteArray bytes;
        qint64 sector;
    } cases[] = {
        {"read at another sector", raw(good), 1},
        {"stored CRC not inverted", raw(notInverted), 0},
        {"one CRC bit wrong", raw(flipped), 0},
        {"data track (control 0x41)", raw(changed(0, 0x41)), 0},
        {"ADR 2 (catalogue number)", raw(changed(0, 0x02)), 0},
        {"ADR 3 (ISRC)", raw(changed(0, 0x03)), 0},
        {"byte 6 not zero", raw(changed(6, 0x01)), 0},
        {"track 0 (lead-in)", raw(changed(1, 0x00)), 0},
        {"track not BCD", raw(changed(1, 0x1A)), 0},
        {"index not BCD", raw(changed(2, 0xA1)), 0},
        {"minute not BCD", raw(changed(7, 0x0B)), 0},
        {"second 60", raw(changed(8, 0x60)), 0},
        {"frame 75", raw(changed(9, 0x75)), 0},
        {"95 bytes", raw(good).left(95), 0},
        {"all zeros", QByteArray(96, '\0'), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CDSubchannel::position(c.bytes, c.sector), std::nullopt) << c.name;

    // Control 0x01 (pre-emphasis, audio) and index 0 before a track are valid positions.
    EXPECT_EQ(CDSubchannel::position(raw(changed(0, 0x11)), 0), (Index{1, 1, 0}));
    // Sector 270000 is frame 270150 in absolute time, or 60:02:00, so minutes above 59 must be
    // accepted.
    EXPECT_EQ(CDSubchannel::position(raw(Drive::qFrame(0, 12, 0, 3, 270000)), 270000), (Index{12, 0, 270000}));
}

// Index 1 is absent from the expected list, since track starts come from the table of contents.
// For the requests, 18405 / 256 rounds down to 71, the last one covering 230 sectors.
TEST(CDSubchannel, ConfirmsIndexZeroAndInnerIndexes) {
    const auto disc = markedDisc();
    auto drive = std::make_shared<Drive>(disc);
    const auto result = scan(disc, readerOf(drive));
    EXPECT_EQ(result.indexes, (std::vector<Index>{{2, 0, 15000}, {2, 2, 16150}, {2, 3, 17150}}));
    EXPECT_EQ(result.status, counting(3));
    // One request per 256 sectors over the program.
    EXPECT_EQ(drive->commandCount(), (18150 + 255) / 256);
}

// An index needs three readable frames in a row: the one before the change, the change itself and
// the one after. Losing index 0 does not harm index 2, whose predecessor is index 1.
TEST(CDSubchannel, AnUnconfirmedTransitionIsLeftOut) {
    struct Case {
        const char *name;
        std::set<qint64> corrupt;
        std::vector<Index> expected;
    } cases[] = {
        // The sector after the change does not repeat it.
        {"after index 0", {15001}, {{2, 2, 16150}, {2, 3, 17150}}},
        // The change itself is lost: index 2 is never seen to begin, so index 3 goes too.
        {"at index 2", {16150}, {{2, 0, 15000}}},
        {"before index 3", {17149}, {{2, 0, 15000}, {2, 2, 16150}}},
        // A bad frame well inside a track changes nothing.
        {"elsewhere", {500, 16500}, {{2, 0, 15000}, {2, 2, 16150}, {2, 3, 17150}}},
    };
    for (const Case &c : cases) {
        const auto disc = markedDisc();
        Drive::Settings settings;
        settings.corruptQ = c.corrupt;
        auto drive = std::make_shared<Drive>(disc, settings);
        const auto result = scan(disc, readerOf(drive));
        EXPECT_EQ(result.indexes, c.expected) << c.name;
        EXPECT_EQ(result.status, counting(int(c.expected.size()))) << c.name;
    }
}

TEST(CDSubchannel, IndexesWithoutTheirPredecessorAreLeftOut) {
    // Index 2 and 3 begin at the same sector: the Q channel jumps from index 1 to 3.
    auto disc = Drive::Disc::withTracks({2000, 2000});
    disc.tracks[0].indexes = {700, 700};
    // Index 2 of track 2 is confirmed; index 4 follows index 2 directly and is never a transition.
    disc.tracks[1].indexes = {300, 900, 900};
    auto drive = std::make_shared<Drive>(disc);
    const auto result = scan(disc, readerOf(drive));
    // Track 2 starts at 2000, so its index 2 is at 2300. Indexes 3 and 4 both begin at 2900, which
    // leaves index 3 without a sector and index 4 without its predecessor.
    EXPECT_EQ(result.indexes, (std::vector<Index>{{2, 2, 2300}}));
    EXPECT_EQ(result.status, counting(1));
}

// A change from index 1 of one track to index 1 of the next adds no entry. Valid Q was read, so
// the status counts zero and does not say unavailable.
TEST(CDSubchannel, APlainDiscGivesAnEmptyListAndTheCountingStatus) {
    auto disc = Drive::Disc::withTracks({1000, 800, 1200}, 33);
    auto drive = std::make_shared<Drive>(disc);
    const auto result = scan(disc, readerOf(drive));
    EXPECT_TRUE(result.indexes.empty());
    EXPECT_EQ(result.status, counting(0));
}

// Frames without valid Q are tolerated for four blocks, 1,024 of the 6,000 sectors. A refused
// first request ends the scan at once, because no valid Q came before it.
TEST(CDSubchannel, GivesUpOnADriveWithoutUsableQData) {
    const auto disc = Drive::Disc::withTracks({3000, 3000});
    struct Case {
        const char *name;
        Drive::Subchannel mode;
        std::vector<std::pair<qint64, qint64>> requests;
    } cases[] = {
        {"all zeros", Drive::Subchannel::zeros, {{0, 256}, {256, 512}, {512, 768}, {768, 1024}}},
        {"rejected", Drive::Subchannel::rejected, {{0, 256}}},
    };
    for (const Case &c : cases) {
        Drive::Settings settings;
        settings.subchannel = c.mode;
        auto drive = std::make_shared<Drive>(disc, settings);
        const auto result = scan(disc, readerOf(drive));
        EXPECT_TRUE(result.indexes.empty()) << c.name;
        EXPECT_EQ(result.status, unavailable) << c.name;
        std::vector<std::pair<qint64, qint64>> requests;
        for (const auto &command : drive->commands())
            requests.push_back({command.first, command.first + command.count});
        EXPECT_EQ(requests, c.requests) << c.name;
    }

    // An empty program reads nothing.
    BlockingAudioWork::Cancellation cancellation;
    int calls = 0;
    const auto empty = CDSubchannel::indexes(CDAudioProgram{}, [&](SectorRange) { ++calls; return QByteArray(); },
                                             cancellation);
    EXPECT_EQ(empty, (CDSubchannel::Scan{{}, unavailable}));
    EXPECT_EQ(calls, 0);
}

// Blocks start at multiples of 256, so sector 15000 lies in 14848 to 15104 and sector 16150 in
// 16128 to 16384. A fault at one sector loses the block around it.
TEST(CDSubchannel, ReadFailuresAfterValidQAndShortReads) {
    const auto disc = markedDisc();
    const auto truth = [&](SectorRange sectors) {
        QByteArray bytes;
        for (qint64 s = sectors.lower; s < sectors.upper; ++s)
            bytes += disc.subchannel(s);
        return bytes;
    };
    // A failed block resets the transition state and the scan goes on.
    const auto failing = [&](SectorRange sectors) {
        // The next block opens inside index 0, but the beginning was not seen, so index 0 is left
        // out.
        if (sectors.contains(15000))
            throw PosixError(EIO);
        return truth(sectors);
    };
    EXPECT_EQ(scan(disc, failing).indexes, (std::vector<Index>{{2, 2, 16150}, {2, 3, 17150}}));
    // Any other failure counts the same.
    const auto throwing = [&](SectorRange sectors) -> QByteArray {
        // The lost block holds the start of index 2, and index 3 falls with it for want of a
        // confirmed predecessor.
        if (sectors.contains(16150))
            throw std::runtime_error("transfer failed");
        return truth(sectors);
    };
    EXPECT_EQ(scan(disc, throwing).indexes, (std::vector<Index>{{2, 0, 15000}}));
    // A short read ends the scan with what was found so far.
    const auto shortRead = [&](SectorRange sectors) {
        // The cut block is 16384 to 16640. Index 2 was confirmed in the block before it; index 3
        // at 17150 is not reached.
        QByteArray bytes = truth(sectors);
        if (sectors.contains(16500))
            bytes.chop(1);
        return bytes;
    };
    const auto cut = scan(disc, shortRead);
    EXPECT_EQ(cut.indexes, (std::vector<Index>{{2, 0, 15000}, {2, 2, 16150}}));
    EXPECT_EQ(cut.status, counting(2));
}

// These codes mean that the device is gone, so they leave the scan as exceptions, unlike EIO,
// which costs one block.
TEST(CDSubchannel, DriveLossAndCancellationAreThrown) {
    const auto disc = markedDisc();
    for (const int code : {ENODEV, ENXIO}) {
        int calls = 0;
        const auto gone = [&](SectorRange sectors) -> QByteArray {
            // Two blocks with valid Q come first, so an ordinary read failure at this point would
            // be survived.
            if (++calls == 3)
                throw PosixError(code);
            QByteArray bytes;
            for (qint64 s = sectors.lower; s < sectors.upper; ++s)
                bytes += disc.subchannel(s);
            return bytes;
        };
        EXPECT_EQ(posixCode([&] { scan(disc, gone); }), code);
        // Also before any valid Q.
        EXPECT_EQ(posixCode([&] { scan(disc, [&](SectorRange) -> QByteArray { throw PosixError(code); }); }), code);
    }

    // The medium taken out of the simulated drive.
    auto drive = std::make_shared<Drive>(disc);
    drive->remove();
    EXPECT_EQ(posixCode([&] { scan(disc, readerOf(drive)); }), ENODEV);

    BlockingAudioWork::Cancellation cancellation;
    // Set before the scan starts. A check made only after the first request would leave calls at
    // 1.
    cancellation.set();
    int calls = 0;
    EXPECT_THROW(CDSubchannel::indexes(programOf(disc), [&](SectorRange) { ++calls; return QByteArray(); }, cancellation),
                 CancellationError);
    EXPECT_EQ(calls, 0);
}
