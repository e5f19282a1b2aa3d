/*
 * Tests how a disc's table of contents becomes a property list and a set of AIFF track files, and
 * how byte ranges of those files are served from sectors. No drive or mount is involved:
 * CDDAVolume::read is handed a callback from FakeDrive, which copies audio out of a simulated disc
 * and logs each request. Expected file bytes are built from the same disc without the drive's byte
 * swap. The property list is also decoded again by the inspector's own reader, so writer and
 * reader must agree on block numbers and durations.
 */
#include "cddafs/CDDAVolume.h"

#include "model/InspectorDiscSource.h"
#include "platform/SimulatedCDDrive.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

using namespace tavro;
using TOC = InspectorDiscSource::TableOfContents;

namespace {

CDTableOfContents::Session session(int number, qint64 leadOut, std::vector<CDTableOfContents::Track> tracks) {
    return {number, leadOut, std::move(tracks)};
}

// Starts and lead-outs given to these helpers count from the start of the program area; the
// property list writes them 150 blocks higher.
CDTableOfContents::Track audio(int number, qint64 start, bool preEmphasis = false) { return {number, start, false, preEmphasis}; }
CDTableOfContents::Track data(int number, qint64 start) { return {number, start, true, false}; }

// The disc's true audio of [first, first + count) sectors as the AIFF file holds it (big-endian).
QByteArray bigEndianAudio(const SimulatedCDDrive::Disc &disc, qint64 first, qint64 count) {
    QByteArray bytes(count * CDSector::audioBytes, '\0');
    // frames() counts sample frames, not sectors, hence the factor on both arguments: one sector
    // is 588 frames of 4 bytes, 2,352 bytes.
    disc.frames(first * CDSector::framesPerSector, count * CDSector::framesPerSector, reinterpret_cast<std::byte *>(bytes.data()));
    return bytes;
}

// A sector reader that answers like a little-endian drive and counts what it was asked.
struct FakeDrive {
    SimulatedCDDrive::Disc disc;
    // A sector number on the disc, not within a file; -1 matches no request.
    qint64 failAt = -1;
    // A positive errno value, which CDDAVolume::read hands on negated.
    int failure = EIO;
    // Pairs of first sector and count, in call order. They pile up over several reads until a test
    // clears them.
    std::vector<std::pair<qint64, qint64>> requests;
    qint64 unwritten = -1; // a sector reported read but left as the buffer held it

    // The callback captures this, so the drive must outlive it and stay where it is. It reads the
    // fields at each call, so a test can change failAt between reads. It returns 0 or a positive
    // errno.
    CDDAVolume::SectorReader reader() {
        return [this](qint64 first, qint64 count, std::byte *out) {
            requests.push_back({first, count});
            // One bad sector fails the whole request and leaves the buffer untouched. With failAt
            // 70, a request for sectors 0 to 63 succeeds and one starting at 64 fails.
            if (failAt >= first && failAt < first + count)
                return failure;
            QByteArray kept;
            // Only meaningful when the sector lies in this request, and only used then. For sector
            // 100 in a request starting at 64 it is 36 × 2,352 = 84,672.
            const qsizetype at = qsizetype(unwritten - first) * CDSector::audioBytes;
            // Saves what the buffer held before the copy below overwrites it.
            if (unwritten >= first && unwritten < first + count)
                kept = QByteArray(reinterpret_cast<const char *>(out) + at, CDSector::audioBytes);
            disc.frames(first * CDSector::framesPerSector, count * CDSector::framesPerSector, out);
            // The simulated disc yields big-endian samples; swapping each byte pair gives what a
            // little-endian drive would deliver.
            swapBytePairs(out, std::size_t(count) * CDSector::audioBytes);
            // Has to come after the swap, so that the old bytes return exactly as they were.
            if (!kept.isEmpty())
                std::memcpy(out + at, kept.constData(), std::size_t(kept.size()));
            return 0;
        };
    }
};

} // namespace

TEST(CDDAVolume, TableOfContentsHasAFixedLayout) {
    // Its digest is the disc's identity, so its bytes must never drift.
    const CDTableOfContents toc{{session(1, 30000 - 150, {audio(1, 0), audio(2, 18000 - 150, true)})}};
    // Dictionary keys are in alphabetical order, and block numbers are 150 above the input: the
    // lead-out 29,850 is written as 30000 and track 2 at 17,850 as 18000.
    const QByteArray expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Sessions</key>\n"
        "\t<array>\n"
        "\t\t<dict>\n"
        "\t\t\t<key>Leadout Block</key>\n"
        "\t\t\t<integer>30000</integer>\n"
        "\t\t\t<key>Track Array</key>\n"
        "\t\t\t<array>\n"
        "\t\t\t\t<dict>\n"
        "\t\t\t\t\t<key>Data</key>\n"
        "\t\t\t\t\t<false/>\n"
        "\t\t\t\t\t<key>Point</key>\n"
        "\t\t\t\t\t<integer>1</integer>\n"
        "\t\t\t\t\t<key>Pre-Emphasis Enabled</key>\n"
        "\t\t\t\t\t<false/>\n"
        "\t\t\t\t\t<key>Start Block</key>\n"
        "\t\t\t\t\t<integer>150</integer>\n"
        "\t\t\t\t</dict>\n"
        "\t\t\t\t<dict>\n"
        "\t\t\t\t\t<key>Data</key>\n"
        "\t\t\t\t\t<false/>\n"
        "\t\t\t\t\t<key>Point</key>\n"
        "\t\t\t\t\t<integer>2</integer>\n"
        "\t\t\t\t\t<key>Pre-Emphasis Enabled</key>\n"
        "\t\t\t\t\t<true/>\n"
        "\t\t\t\t\t<key>Start Block</key>\n"
        "\t\t\t\t\t<integer>18000</integer>\n"
        "\t\t\t\t</dict>\n"
        "\t\t\t</array>\n"
        "\t\t</dict>\n"
        "\t</array>\n"
        "</dict>\n"
        "</plist>\n";
    EXPECT_EQ(CDDAVolume::tableOfContentsPlist(toc), expected);
    const auto decoded = TOC::decode(expected);
    // At 75 blocks a second, track 1 lasts (18000 - 150) / 75 = 238 seconds and track 2 (30000 -
    // 18000) / 75 = 160.
    EXPECT_EQ(decoded.durations(), (std::map<qint64, double>{{1, 238.0}, {2, 160.0}}));
}

TEST(CDDAVolume, TableOfContentsDecodesToEverySession) {
    struct Case {
        const char *name;
        CDTableOfContents toc;
        TOC expected;
    };
    // The property list keeps data tracks and separate sessions, although data tracks get no file.
    // Each expected block is the input plus 150, so the hidden track's start of 33 becomes 183.
    const std::vector<Case> cases = {
        {"Enhanced CD: audio, then a data session with its own lead-out",
         {{session(1, 5000, {audio(1, 0), audio(2, 2000)}), session(2, 20000, {data(3, 16400)})}},
         TOC{{{5150, {{1, 150, false, false}, {2, 2150, false, false}}}, {20150, {{3, 16550, true, false}}}}}},
        {"mixed mode: a data track 1 before the audio",
         {{session(1, 9000, {data(1, 0), audio(2, 4000, true), audio(3, 6000)})}},
         TOC{{{9150, {{1, 150, true, false}, {2, 4150, false, true}, {3, 6150, false, false}}}}}},
        {"a hidden track before track 1", {{session(1, 3000, {audio(1, 33)})}}, TOC{{{3150, {{1, 183, false, false}}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = CDDAVolume::tableOfContentsPlist(c.toc);
        EXPECT_EQ(TOC::decode(bytes), c.expected);
        CDTableOfContents copy = c.toc;
        EXPECT_EQ(CDDAVolume::tableOfContentsPlist(copy), bytes); // the same disc, the same bytes
    }
}

TEST(CDDAVolume, OneFilePerAudioTrackWithALength) {
    // Entries out of order on the disc, a data track, a track that starts where the next does, and
    // a second session: each audio track runs to the next entry of its session by start.
    const CDTableOfContents toc{{session(1, 9000, {audio(1, 0), audio(3, 6000), audio(2, 4000), data(4, 7000)}),
                                 session(2, 30000, {audio(5, 20000), audio(6, 20000)})}};
    const auto volume = CDDAVolume::make(toc);
    ASSERT_TRUE(volume);
    // Sector ranges exclude their end. Track 2 ends at 6000, where track 3 starts, though track 3
    // is listed before it; track 3 ends where data track 4 starts, and track 6 runs to its
    // session's lead-out. Track 5 starts with track 6, so it has no length and no file.
    const std::vector<CDDAVolume::File> expected = {
        {QStringLiteral("1 Audio Track.aiff"), 1, {0, 4000}},
        {QStringLiteral("2 Audio Track.aiff"), 2, {4000, 6000}},
        {QStringLiteral("3 Audio Track.aiff"), 3, {6000, 7000}},
        {QStringLiteral("6 Audio Track.aiff"), 6, {20000, 30000}},
    };
    EXPECT_EQ(volume->files(), expected);
    // A 54-byte header followed by 2,352 bytes for each sector.
    EXPECT_EQ(volume->files()[0].size(), 54 + 4000 * 2352);

    // The durations the reader computes agree with the files.
    const auto durations = TOC::decode(volume->tableOfContents()).durations();
    for (const auto &file : volume->files())
        EXPECT_DOUBLE_EQ(durations.at(file.number), double(file.sectors.count()) / 75.0) << file.number;
    // The reader drops the track without length as well, so both sides list the same tracks.
    EXPECT_EQ(durations.count(5), 0u);
}

TEST(CDDAVolume, NoVolumeWithoutAudio) {
    // make returns an empty optional for a disc without sessions, one with data only, and one
    // whose audio track starts at the lead-out.
    EXPECT_FALSE(CDDAVolume::make(CDTableOfContents{}));
    EXPECT_FALSE(CDDAVolume::make(CDTableOfContents{{session(1, 5000, {data(1, 0)})}}));
    EXPECT_FALSE(CDDAVolume::make(CDTableOfContents{{session(1, 100, {audio(1, 100)})}})); // no length
}

TEST(CDDAVolume, AiffHeaderIsCDAudio) {
    // 588 frames are one sector, so the sizes below are based on 2,352 bytes of audio.
    const QByteArray header = CDDAVolume::aiffHeader(588);
    ASSERT_EQ(header.size(), CDDAVolume::headerBytes);
    EXPECT_EQ(header.left(4), "FORM");
    // The FORM size leaves out its own 8-byte chunk header: 54 - 8 = 46.
    EXPECT_EQ(header.mid(4, 4), QByteArray::fromHex("0000095e")); // 46 + 2,352
    EXPECT_EQ(header.mid(8, 8), "AIFFCOMM");
    // Two channels, 0x24c = 588 frames, 16 bits a sample.
    EXPECT_EQ(header.mid(20, 8), QByteArray::fromHex("00020000024c0010"));
    // The sample rate as the 80-bit float AIFF requires: the exponent is 16383 + 15 and the
    // mantissa begins with 0xac44, which is 44,100.
    EXPECT_EQ(header.mid(28, 10), QByteArray::fromHex("400eac44000000000000"));
    // The SSND size is 2,352 bytes of audio plus 8 for the chunk's offset and block size fields:
    // 2,360 = 0x938.
    EXPECT_EQ(header.mid(38, 8), QByteArray("SSND") + QByteArray::fromHex("00000938"));
}

TEST(CDDAVolume, ReadsAnyRangeOfATrackFile) {
    // The file under test is track 2, which starts at sector 150, so a read that forgot to add the
    // track's start would return track 1's audio.
    FakeDrive drive{SimulatedCDDrive::Disc::withTracks({150, 200}, 0, 7), -1, EIO, {}};
    const CDDAVolume::File file{QStringLiteral("2 Audio Track.aiff"), 2, {150, 350}};
    const QByteArray whole = CDDAVolume::aiffHeader(file.frames()) + bigEndianAudio(drive.disc, 150, 200);
    ASSERT_EQ(whole.size(), file.size());

    struct Case {
        qint64 offset;
        qint64 size;
    };
    // {50, 10} crosses from header to audio, and {54 + 2351, 2} crosses from the file's first
    // sector into its second.
    std::vector<Case> cases = {
        {0, 10}, {0, 54}, {50, 10}, {54, 2352}, {100, 5000}, {54 + 2351, 2},
        {0, file.size()},                        // more than 64 sectors at once
        {file.size() - 100, 4096},               // clamped at the end
        {file.size(), 10}, {file.size() + 5, 10}, // nothing after the end
    };
    // The fixed seed makes a failing range come up again on the next run.
    std::mt19937 random(3);
    for (int i = 0; i < 30; ++i) {
        // Both bounds are inclusive, so a read at the very end and one of size 0 are possible.
        // 300,000 bytes span over 127 sectors, more than one request.
        const qint64 offset = std::uniform_int_distribution<qint64>(0, file.size())(random);
        cases.push_back({offset, std::uniform_int_distribution<qint64>(0, 300000)(random)});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
        // The non-zero fill exposes bytes that are counted as read but were not written.
        QByteArray out(c.size, '\x55');
        const qint64 got = CDDAVolume::read(file, c.offset, c.size, out.data(), drive.reader());
        // mid() clamps at the end just as read must: 4,096 bytes asked for 100 before the end give
        // 100, and an offset past the end gives none.
        const QByteArray expected = whole.mid(c.offset, c.size);
        ASSERT_EQ(got, expected.size());
        EXPECT_EQ(out.left(got), expected);
    }
}

TEST(CDDAVolume, ReadsOnlyTheSectorsAskedForAndPassesErrorsOn) {
    FakeDrive drive{SimulatedCDDrive::Disc::withTracks({300}, 0, 9), -1, EIO, {}};
    const CDDAVolume::File file{QStringLiteral("1 Audio Track.aiff"), 1, {0, 300}};
    QByteArray out(200 * 2352, '\0');

    // The header alone needs no drive.
    EXPECT_EQ(CDDAVolume::read(file, 0, 54, out.data(), drive.reader()), 54);
    EXPECT_TRUE(drive.requests.empty());

    // Sector 1's last byte and sector 2's first: two sectors; 130 sectors: requests of 64 at most.
    EXPECT_EQ(CDDAVolume::read(file, 54 + 2 * 2352 - 1, 2, out.data(), drive.reader()), 2);
    // The audio offset 2 × 2,352 - 1 = 4,703 lies in sector 1 and the next byte in sector 2, so
    // one request covers both.
    EXPECT_EQ(drive.requests, (std::vector<std::pair<qint64, qint64>>{{1, 2}}));
    drive.requests.clear();
    EXPECT_EQ(CDDAVolume::read(file, 54, 130 * 2352, out.data(), drive.reader()), 130 * 2352);
    EXPECT_EQ(drive.requests, (std::vector<std::pair<qint64, qint64>>{{0, 64}, {64, 64}, {128, 2}}));

    for (int failure : {EIO, ENODEV, ENXIO}) {
        // The first request, sectors 0 to 63, succeeds and the second fails. The result is still
        // the error, not a count of the bytes already read.
        drive.failAt = 70;
        drive.failure = failure;
        EXPECT_EQ(CDDAVolume::read(file, 54, 100 * 2352, out.data(), drive.reader()), -failure);
    }
    // A negative offset is refused as an invalid argument, not clamped to 0.
    EXPECT_EQ(CDDAVolume::read(file, -1, 10, out.data(), drive.reader()), -EINVAL);
}

TEST(CDDAVolume, ASectorReportedReadButNeverWrittenFailsTheRead) {
    // Chunks share one buffer: without a check, a sector left unwritten in the second chunk would
    // serve the first chunk's audio at that place.
    const CDDAVolume::File file{QStringLiteral("1 Audio Track.aiff"), 1, {0, 300}};
    // Both ends of the first chunk, the start, middle and last sector of the second.
    for (const qint64 unwritten : {0, 63, 64, 100, 129}) {
        FakeDrive drive{SimulatedCDDrive::Disc::withTracks({300}, 0, 9), -1, EIO, {}};
        drive.unwritten = unwritten;
        QByteArray out(130 * 2352, '\0');
        EXPECT_EQ(CDDAVolume::read(file, 54, 130 * 2352, out.data(), drive.reader()), -EIO) << unwritten;
        // A read that does not reach the sector is served.
        if (unwritten >= 64) {
            // 64 sectors fit into one request for 0 to 63, so the unwritten sector is never asked
            // for.
            EXPECT_EQ(CDDAVolume::read(file, 54, 64 * 2352, out.data(), drive.reader()), 64 * 2352) << unwritten;
        }
    }
}
