/*
 * Checks how extracted CD sectors become AIFF files, report lines and a disc image description,
 * mostly without a drive. Helpers build a reader and an extraction by hand, a test puts known
 * bytes into the scratch file, and the writers are then called directly or through the callbacks
 * of the sector image. Expected audio is worked out in stereo frames of 4 bytes, 588 to a sector,
 * from the wanted window, the window that was available and the sector at byte 0 of the scratch
 * file. The scratch file has to stay in place until the last track is written, since the image
 * refers to it by path. The final test runs a whole extraction on the simulated drive and compares
 * each track with the disc's own samples.
 */
#include "reader/SecureCDReader.h"

#include "common/Errors.h"
#include "platform/SimulatedCDDrive.h"
#include "reader/CDSubchannel.h"
#include "reader/MacCDSectorDevice.h"
#include "rip/AiffReader.h"
#include "support/TempDir.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cerrno>

using namespace tavro;
using Drive = SimulatedCDDrive;
using FrameWindow = SecureCDReader::FrameWindow;
using Index = AudioCDRip::SectorImage::Archive::Index;
using Phase = AudioCDRip::Progress::Phase;

namespace {

// Distinct bytes for every position, so that a misplaced copy shows.
QByteArray pattern(qint64 size, quint32 seed = 7) {
    // The buffer can start uninitialised because the loop sets each of its bytes.
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on each run. The
        // top byte is used because the low bits of such a generator repeat after a few steps.
        x = x * 1664525u + 1013904223u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

// A file that cannot be opened gives the same empty array as an empty file, so a test that expects
// no audio must also check the header or the size.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A frame is two 16-bit samples, hence 4 bytes. The count is in frames, like the windows, not in
// bytes or sectors.
QByteArray zeros(qint64 frames) { return QByteArray(qsizetype(frames * 4), '\0'); }

// Passes a cancellation that is never set. The two windows count frames from the start of the
// disc, while storedStart is the sector held at byte 0 of the scratch file.
void writeAIFF(FrameWindow wanted, FrameWindow available, qint64 storedStart, const QString &scratch,
               const QString &output) {
    BlockingAudioWork::Cancellation cancellation;
    SecureCDReader::writeAIFF(wanted, available, storedStart, scratch, output, cancellation);
}

// Gives 0 when the call returns normally, so comparing with an error code also fails if nothing
// was thrown. Exceptions of other types pass through and fail the test.
int posixCode(const std::function<void()> &call) {
    try {
        call();
    } catch (const PosixError &error) {
        return error.code();
    }
    return 0;
}

// The counterpart of posixCode for coroutines: it takes the task by value and runs it to its end,
// so the error is caught where the task is awaited.
template <typename T>
int posixCodeOf(Task<T> task) {
    try {
        syncWait(std::move(task));
    } catch (const PosixError &error) {
        return error.code();
    }
    return 0;
}

// A reader over consecutive tracks starting at `start`, without any drive behind it.
SecureCDReader readerFor(std::vector<qint64> trackSectors, qint64 start, std::optional<qint64> correction) {
    SecureCDReader reader;
    qint64 at = start;
    int number = 1;
    for (const qint64 sectors : trackSectors) {
        // Ranges are half-open and follow each other without gaps: {3000, 2000} starting at 100
        // gives track 1 [100, 3100) and track 2 [3100, 5100).
        reader.program.tracks.push_back({number++, {at, at + sectors}});
        at += sectors;
    }
    reader.program.sectors = {start, at};
    reader.driveName = QStringLiteral("TAVRO SIMULATED CD");
    reader.correction = correction;
    reader.usesC2 = true;
    return reader;
}

// What an extraction of that reader gives when every read succeeds but the edges are not confirmed.
SecureCDReader::Extraction extractionFor(const SecureCDReader &reader, bool archive, const QString &folder) {
    const qint64 start = reader.program.sectors.lower;
    const qint64 end = reader.program.sectors.upper;
    SecureCDReader::Extraction x;
    x.scratchFile = folder + QStringLiteral("/cd-sectors.pcm");
    x.includeArchive = archive;
    x.correction = reader.correction.value_or(0);
    // The wanted window is the audio area shifted by the correction, so it can begin before frame
    // 0 or end past the last sector.
    x.wantedStart = start * 588 + x.correction;
    x.wantedEnd = end * 588 + x.correction;
    // Rounds down to a whole sector and never goes below 0: start 100 with correction −600 wants
    // frame 58,200, which lies in sector 98. The outer minimum keeps the whole audio area when the
    // correction is positive.
    const qint64 readStart = std::min(start, std::max<qint64>(0, x.wantedStart / 588));
    // Rounds up so that a partly needed sector is read: end 5,000 with correction 12 wants frame
    // 2,940,012 and gives 5,001. With a negative correction the maximum keeps the end of the audio
    // area.
    x.readSectors = {readStart, std::max(end, (x.wantedEnd + 587) / 588)};
    // The sector at byte 0 of the scratch file. A disc image stores from sector 0, so tests that
    // ask for one must write the pregap sectors too.
    x.base = archive ? 0 : readStart;
    // Counted in sectors and limited to the audio area, which is the state after both edges
    // failed. Tests widen it to stand for an edge that agreed.
    x.available = {start, end};
    x.shortDisc = end - start <= 4096;
    return x;
}

// Builds the image and waits for it. Without a subchannel reader, a disc image reports its index
// positions as unavailable; without a progress callback, nothing is reported.
AudioCDRip::SectorImage imageOf(const SecureCDReader &reader, const SecureCDReader::Extraction &x,
                                SecureCDReader::ReadSubchannel readSubchannel = {},
                                AudioCDRip::ProgressCallback progress = {}) {
    auto building = reader.sectorImage(x, std::move(readSubchannel), std::move(progress), CancellationToken());
    return syncWait(std::move(building));
}

// A separate coroutine, so that the pointer and the report are copied into its own frame. The
// lambdas that call it are plain functions returning this task; were they coroutines themselves,
// their captures would live in the lambda object and could be gone on resumption. The vector must
// outlive the task.
Task<void> record(std::vector<AudioCDRip::Progress> *reports, AudioCDRip::Progress report) {
    reports->push_back(report);
    co_return;
}

// The co_return is never reached, but it makes this function a coroutine. The exception therefore
// travels in the task and appears when the report is awaited, not at the call.
Task<void> refuse(AudioCDRip::Progress) {
    throw UserFacingError(QStringLiteral("Stopped."));
    co_return;
}

// Both counts are stereo frames. Tests compare the whole sentence, so a change of wording in the
// report has to be made here as well.
QString silenceLine(qint64 lead, qint64 trail) {
    return QStringLiteral("Unavailable disc-edge samples filled with silence: %1 at the start, %2 at the end.")
        .arg(lead)
        .arg(trail);
}

} // namespace

// ---- AIFF writer

TEST(SecureCDReaderAIFF, WritesTheHeaderAndTheFrames) {
    // Two sectors are 1,176 frames, or 4,704 bytes, behind a 54-byte header. The samples must come
    // out byte for byte as stored, which means the scratch file already holds big-endian audio.
    test::TempDir dir;
    const QByteArray audio = pattern(1176 * 4);
    const QString scratch = dir.write(QStringLiteral("cd-sectors.pcm"), audio);
    const QString output = dir.file(QStringLiteral("track.aiff"));
    writeAIFF({0, 1176}, {0, 1176}, 0, scratch, output);

    const QByteArray file = contents(output);
    ASSERT_EQ(file.size(), 54 + 4704);
    const QByteArray header = QByteArray::fromHex("464F524D 0000128E 41494646 434F4D4D 00000012 0002 00000498 0010"
                                                  "400EAC44000000000000 53534E44 00001268 00000000 00000000");
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(QString::fromLatin1(file.left(54).toHex(' ')), QString::fromLatin1(header.toHex(' ')));
    EXPECT_EQ(file.mid(4, 4), QByteArray::fromHex("0000128E"));  // 4,750
    EXPECT_EQ(file.mid(22, 4), QByteArray::fromHex("00000498")); // 1,176
    EXPECT_EQ(file.mid(54), audio);

    // Parsing the file again checks that the fields agree with each other as a reader sees them,
    // including the sample rate, which AIFF stores as an 80-bit float.
    AiffReader reader(output);
    EXPECT_EQ(reader.format().sampleRate, 44100.0);
    EXPECT_EQ(reader.format().channels, 2);
    EXPECT_EQ(reader.format().bitsPerSample, 16);
    EXPECT_EQ(reader.format().frames, 1176);
    EXPECT_FALSE(reader.format().littleEndian);

    // With no frames, the outer size is the header less its first 8 bytes, 54 − 8 = 46. The sound
    // chunk still counts 8 bytes for its offset and block size fields. For 1,176 frames, 4,704 is
    // added to each.
    EXPECT_EQ(SecureCDReader::aiffHeader(0).mid(4, 4), QByteArray::fromHex("0000002E"));
    EXPECT_EQ(SecureCDReader::aiffHeader(0).mid(42, 4), QByteArray::fromHex("00000008"));
}

// The available window decides what is silence, not what the file happens to hold. In the first
// case frames 1,246 to 1,276 are stored, yet they come out as 30 silent frames because the window
// opens at 1,276.
TEST(SecureCDReaderAIFF, SilenceStandsInOutsideTheAvailableWindow) {
    // The scratch file starts at sector 2 (frame 1,176) and holds 5 sectors.
    const QByteArray stored = pattern(5 * 2352);
    // Turns a frame position on the disc into an offset in the stored bytes. Five sectors from
    // frame 1,176 reach to frame 4,116, so arguments must stay within that range.
    auto storedFrames = [&](qint64 first, qint64 count) { return stored.mid((first - 1176) * 4, count * 4); };
    struct Case {
        const char *name;
        FrameWindow wanted;
        FrameWindow available;
        QByteArray expected;
    } cases[] = {
        {"30 before, 40 after", {1246, 1816}, {1276, 1776}, zeros(30) + storedFrames(1276, 500) + zeros(40)},
        {"inside", {1300, 3000}, {1176, 4116}, storedFrames(1300, 1700)},
        {"wholly before", {0, 200}, {1176, 4116}, zeros(200)},
        {"wholly after", {5000, 5100}, {1176, 4116}, zeros(100)},
        {"empty", {1500, 1500}, {1176, 4116}, {}},
        {"reaches before sample 0", {-30, 1500}, {1176, 4116}, zeros(1206) + storedFrames(1176, 324)},
    };
    for (const Case &c : cases) {
        test::TempDir dir;
        const QString scratch = dir.write(QStringLiteral("cd-sectors.pcm"), stored);
        const QString output = dir.file(QStringLiteral("out.aiff"));
        writeAIFF(c.wanted, c.available, 2, scratch, output);
        const QByteArray file = contents(output);
        // The header counts the whole wanted window, silence included, so a track keeps its length
        // even when none of its audio was available.
        EXPECT_EQ(file.left(54), SecureCDReader::aiffHeader(c.wanted.count())) << c.name;
        EXPECT_EQ(file.mid(54), c.expected) << c.name;
    }

    // Silence only: the scratch file is not read (an empty one would end the copy with EIO).
    test::TempDir dir;
    const QString empty = dir.write(QStringLiteral("cd-sectors.pcm"), {});
    writeAIFF({0, 588}, {1176, 4116}, 2, empty, dir.file(QStringLiteral("silence.aiff")));
    EXPECT_EQ(contents(dir.file(QStringLiteral("silence.aiff"))).mid(54), zeros(588));
}

TEST(SecureCDReaderAIFF, CopiesWindowsLargerThanOnePiece) {
    test::TempDir dir;
    // Three full pieces and 77 more frames, so the copy needs several reads and ends on a partial
    // one.
    const qint64 frames = 3 * SecureCDReader::aiffPieceBytes / 4 + 77;
    const QByteArray stored = pattern((frames + 588) * 4, 3);
    const QString scratch = dir.write(QStringLiteral("cd-sectors.pcm"), stored);
    const QString output = dir.file(QStringLiteral("long.aiff"));
    // The wanted window opens 5 frames into stored sector 10, at frame 5,885. The available end
    // must lie beyond 5,885 plus the length, or silence would replace the tail; a much larger
    // piece size would need a larger bound here.
    writeAIFF({588 * 10 + 5, 588 * 10 + 5 + frames}, {0, 1'000'000}, 10, scratch, output);
    EXPECT_EQ(contents(output).mid(54), stored.mid(5 * 4, frames * 4));
}

// An independent decoder takes the file as it is: flac encodes it and decodes the same samples.
TEST(SecureCDReaderAIFF, TheFlacToolReadsTheFile) {
    // The tool is optional on a test machine, so its absence skips the test and does not fail it.
    const QString flac = QStandardPaths::findExecutable(QStringLiteral("flac"));
    if (flac.isEmpty())
        GTEST_SKIP() << "flac is not installed";
    test::TempDir dir;
    const QByteArray stored = pattern(20 * 2352, 11);
    const QString scratch = dir.write(QStringLiteral("cd-sectors.pcm"), stored);
    const QString aiff = dir.file(QStringLiteral("in.aiff"));
    // The window reaches 100 frames before the stored audio and 50 past it, so the decoder also
    // has to accept the silence at both ends.
    writeAIFF({-100, 20 * 588 + 50}, {0, 20 * 588}, 0, scratch, aiff);

    const QString encoded = dir.file(QStringLiteral("out.flac"));
    const QString raw = dir.file(QStringLiteral("out.raw"));
    // QProcess::execute gives a negative value when the program cannot start or crashes, so
    // comparing with 0 covers those cases as well as an exit error.
    ASSERT_EQ(QProcess::execute(flac, {QStringLiteral("--silent"), QStringLiteral("-o"), encoded, aiff}), 0);
    // Decodes to signed big-endian samples without a header, the layout of the scratch file, so
    // the bytes compare directly.
    ASSERT_EQ(QProcess::execute(flac, {QStringLiteral("--silent"), QStringLiteral("-d"), QStringLiteral("--force-raw-format"),
                                       QStringLiteral("--endian=big"), QStringLiteral("--sign=signed"),
                                       QStringLiteral("-o"), raw, encoded}),
              0);
    EXPECT_EQ(contents(raw), zeros(100) + stored + zeros(50));
}

// Each failure has its own error code, which callers can tell apart: an output that exists, a
// scratch file that is too short or missing, impossible arguments and cancellation.
TEST(SecureCDReaderAIFF, Failures) {
    test::TempDir dir;
    const QByteArray stored = pattern(4 * 2352);
    const QString scratch = dir.write(QStringLiteral("cd-sectors.pcm"), stored);
    const FrameWindow all{0, 4 * 588};

    // An existing output is never replaced.
    const QString output = dir.file(QStringLiteral("1.aiff"));
    writeAIFF({0, 588}, all, 0, scratch, output);
    const QByteArray first = contents(output);
    // The second call asks for a different sector of the same length, so an overwrite would change
    // the contents even though the size stayed equal.
    EXPECT_EQ(posixCode([&] { writeAIFF({588, 1176}, all, 0, scratch, output); }), EEXIST);
    EXPECT_EQ(contents(output), first);

    // The scratch file ends inside the window.
    EXPECT_EQ(posixCode([&] { writeAIFF({0, 5 * 588}, {0, 5 * 588}, 0, scratch, dir.file(QStringLiteral("2.aiff"))); }),
              EIO);
    EXPECT_EQ(posixCode([&] { writeAIFF({0, 588}, all, 0, dir.file(QStringLiteral("missing.pcm")),
                                        dir.file(QStringLiteral("3.aiff"))); }),
              ENOENT);

    // Calls that cannot be right create nothing.
    struct Refused {
        const char *name;
        FrameWindow wanted;
        qint64 storedStart;
    } refused[] = {
        {"copy before the stored audio", {0, 588}, 1},
        {"size fields overflow", {0, (qint64(1) << 30)}, 0},
        {"inverted window", {588, 0}, 0},
    };
    for (const Refused &r : refused) {
        const QString path = dir.file(QString::fromUtf8(r.name));
        // The available window covers 2^31 frames, so no wanted frame can pass as silence and each
        // refusal comes from the arguments. Stored audio from sector 1 would put frame 0 at a
        // negative file offset, and 2^30 frames of 4 bytes are 2^32 bytes, one more than a 32-bit
        // size field can hold.
        EXPECT_EQ(posixCode([&] { writeAIFF(r.wanted, {0, qint64(1) << 31}, r.storedStart, scratch, path); }), EINVAL)
            << r.name;
        EXPECT_FALSE(QFileInfo::exists(path)) << r.name;
    }

    // Set before the call, so the writer has to notice it even for a single sector, and it must
    // surface as a cancellation and not as an I/O error.
    BlockingAudioWork::Cancellation cancelled;
    cancelled.set();
    EXPECT_THROW(SecureCDReader::writeAIFF({0, 588}, all, 0, scratch, dir.file(QStringLiteral("4.aiff")), cancelled),
                 CancellationError);
}

// ---- Report lines

TEST(SecureCDReaderImage, ReportLinesForEachOffsetCase) {
    // The silence counts are the parts of the wanted window that lie outside the available one.
    // With correction −600 at sector 100, the window opens at frame 58,200: an available start of
    // 100 leaves 600 frames silent, while a start of 98, frame 57,624, leaves none.
    test::TempDir dir;
    struct Case {
        const char *name;
        std::optional<qint64> correction;
        qint64 start;
        SectorRange available; // sectors; empty means the audio area
        QString correctionLine;
        QString silence;
    } cases[] = {
        {"positive, trail edge failed", 12, 0, {}, QStringLiteral("Read-offset correction (drive profile): 12 stereo sample frames."),
         silenceLine(0, 12)},
        {"positive, trail edge agreed", 12, 0, {0, 5001}, QStringLiteral("Read-offset correction (drive profile): 12 stereo sample frames."),
         silenceLine(0, 0)},
        {"negative at sector 0", -30, 0, {}, QStringLiteral("Read-offset correction (drive profile): -30 stereo sample frames."),
         silenceLine(30, 0)},
        {"negative, lead edge failed", -600, 100, {}, QStringLiteral("Read-offset correction (drive profile): -600 stereo sample frames."),
         silenceLine(600, 0)},
        {"negative, lead edge agreed", -600, 100, {98, 5100}, QStringLiteral("Read-offset correction (drive profile): -600 stereo sample frames."),
         silenceLine(0, 0)},
        {"zero", 0, 0, {}, QStringLiteral("Read-offset correction (drive profile): 0 stereo sample frames."), silenceLine(0, 0)},
        {"unavailable", std::nullopt, 0, {}, QStringLiteral("Read-offset correction unavailable for this drive; original alignment kept."),
         silenceLine(0, 0)},
    };
    for (const Case &c : cases) {
        // The two tracks make 5,000 sectors, above the 4,096 at which the helper marks a disc
        // short, so six lines are expected.
        const SecureCDReader reader = readerFor({3000, 2000}, c.start, c.correction);
        auto x = extractionFor(reader, false, dir.path());
        if (!c.available.isEmpty())
            x.available = c.available;
        x.confirmed = 3;
        const QStringList expected = {
            QStringLiteral("Read method: secure CD-DA sector reads; two separate passes with targeted retries."),
            QStringLiteral("Drive: TAVRO SIMULATED CD"),
            QStringLiteral("C2 flags: checked alongside repeated reads. Sectors recovered by targeted rereads: 3."),
            c.correctionLine,
            c.silence,
            QStringLiteral("Decoded FLAC samples compared to the verified sector audio."),
        };
        // The lines are checked both from the reader and in the finished image, whose verification
        // must carry them unchanged.
        EXPECT_EQ(reader.reportLines(x), expected) << c.name;
        EXPECT_EQ(imageOf(reader, x).verification, expected) << c.name;
    }
}

TEST(SecureCDReaderImage, ShortDiscLineAndC2) {
    test::TempDir dir;
    // The two sides of the limit: 4,096 sectors still count as short and add a seventh line, 4,097
    // do not.
    for (const qint64 sectors : {qint64(4096), qint64(4097)}) {
        SecureCDReader reader = readerFor({sectors - 1000, 1000}, 150, std::nullopt);
        reader.usesC2 = false;
        auto x = extractionFor(reader, false, dir.path());
        x.confirmed = 0;
        const QStringList lines = reader.reportLines(x);
        EXPECT_EQ(lines.size(), sectors == 4096 ? 7 : 6);
        EXPECT_EQ(lines[2], QStringLiteral("C2 flags: unavailable. Sectors recovered by targeted rereads: 0."));
    }
}

// The short-disc line gives this disc's audio area and what one cache displacement reads, the
// figures the drive cache line beside it rests on; it never claims a cache larger than the drive states.
TEST(SecureCDReaderImage, TheShortDiscLineSaysHowShortTheDiscIs) {
    struct Case {
        const char *name;
        qint64 sectors;
        std::optional<quint32> statedKilobytes;
        std::optional<qint64> correction;
        qint64 displacement; // sectors one displacement reads
    };
    // The displacement grows with the stated cache. In the last case it is 4,610 sectors, so a
    // disc of 4,500 is short although it exceeds 4,096.
    const Case cases[] = {
        {"no stated cache, 4,096 sectors", 4096, std::nullopt, std::nullopt, 4096},
        {"the demo disc: 147 KB stated, 3.6 MB of audio", 1563, 147, 6, 4096},
        {"a negative correction", 1563, 147, -30, 4096},
        {"a stated cache larger than half of 4,096 sectors", 4500, 5000, std::nullopt, 4610},
    };
    test::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SecureCDReader reader = readerFor({c.sectors - 500, 500}, 150, c.correction);
        // The stated size is set on the reader and on the extraction, so that both agree on the
        // figure behind the report.
        reader.bufferKilobytes = c.statedKilobytes;
        auto x = extractionFor(reader, false, dir.path());
        x.bufferKilobytes = c.statedKilobytes;
        // Ties the table to the reader's own calculation first, so a changed displacement rule
        // fails here and not as a puzzling text difference.
        ASSERT_EQ(SecureCDReader::displacementSectors(SecureCDReader::bufferSectors(c.statedKilobytes)), c.displacement);
        // Set by hand because the helper compares with a fixed 4,096 and would leave the disc of
        // 4,500 sectors unmarked.
        x.shortDisc = true;
        const QStringList lines = reader.reportLines(x);
        // A stated cache adds its own line after the short-disc line, so index 6 holds the
        // short-disc line either way.
        ASSERT_EQ(lines.size(), c.statedKilobytes ? 8 : 7);
        const QString shortLine = lines[6];
        EXPECT_EQ(shortLine, QStringLiteral("Short disc: the audio area (%1 sectors) is no longer than one cache "
                                            "displacement (%2 sectors).")
                                 .arg(c.sectors)
                                 .arg(c.displacement));
        EXPECT_FALSE(shortLine.contains(QStringLiteral("smaller than the drive cache")));
        if (c.statedKilobytes) {
            EXPECT_TRUE(lines[7].startsWith(QStringLiteral("Drive cache: %1 KB").arg(*c.statedKilobytes)));
        }
        // Not a copy of the first line's reason.
        EXPECT_FALSE(lines.first().contains(shortLine.mid(shortLine.indexOf(QLatin1Char(':')) + 2)));
    }
}

TEST(SecureCDReaderImage, DriveNameIsNormalised) {
    // Runs of whitespace, including no-break spaces and Unicode line separators, shrink to one
    // space and the ends are trimmed, so a drive name stays on its one report line. A name with
    // nothing left becomes Unknown.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("  PLEXTOR \t DVDR\n PX-716A  "), QStringLiteral("PLEXTOR DVDR PX-716A")},
        {QStringLiteral("HL-DT-ST\r\nBD-RE"), QStringLiteral("HL-DT-ST BD-RE")},
        {QStringLiteral("ASUS\u00A0DRW\u2028X"), QStringLiteral("ASUS DRW X")},
        {QString(), QStringLiteral("Unknown")},
        {QStringLiteral(" \n\t "), QStringLiteral("Unknown")},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(SecureCDReader::reportedDriveName(name), expected) << name.toStdString();
}

// ---- Sector image values and writers

TEST(SecureCDReaderImage, WithoutTheDiscImageTheTrackWriterReadsFromTheReadStart) {
    test::TempDir dir;
    // Track 1 at sector 100, correction −600: reads start at sector 98, the lead edge agreed.
    const SecureCDReader reader = readerFor({10, 5}, 100, -600);
    auto x = extractionFor(reader, false, dir.path());
    ASSERT_EQ(x.base, 98);
    x.available = {98, 115};
    // Seventeen sectors: 98 and 99 for the shifted start, then the 15 of the audio area.
    const QByteArray stored = pattern(17 * 2352);
    dir.write(QStringLiteral("cd-sectors.pcm"), stored);

    std::vector<AudioCDRip::Progress> reports;
    auto *list = &reports;
    const auto image = imageOf(reader, x, {}, [list](AudioCDRip::Progress report) { return record(list, report); });
    EXPECT_FALSE(image.archive.has_value());
    // Progress belongs to the disc image step, so a callback that was given stays unused without
    // one.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(image.scratchFile, dir.file(QStringLiteral("cd-sectors.pcm")));

    const QString one = dir.file(QStringLiteral("01.aiff"));
    auto writing = image.writeTrack(1, one, CancellationToken());
    syncWait(std::move(writing));
    // Frames [100 × 588 − 600, 110 × 588 − 600) from a file whose byte 0 is sector 98.
    EXPECT_EQ(contents(one).mid(54), stored.mid((2 * 588 - 600) * 4, 10 * 588 * 4));
    // The last track ends 600 frames before the audio area's end: no silence.
    const QString two = dir.file(QStringLiteral("02.aiff"));
    auto writingTwo = image.writeTrack(2, two, CancellationToken());
    syncWait(std::move(writingTwo));
    // Track 2 starts at sector 110, 12 sectors into the file, so its audio begins at stored frame
    // 12 × 588 − 600 = 6,456.
    EXPECT_EQ(contents(two).mid(54), stored.mid((12 * 588 - 600) * 4, 5 * 588 * 4));

    for (const int number : {0, 3}) {
        // Track numbers count from 1, so on a disc of two tracks both neighbours of the valid
        // range are refused and no file appears.
        EXPECT_EQ(posixCodeOf(image.writeTrack(number, dir.file(QStringLiteral("x.aiff")), CancellationToken())), EINVAL)
            << number;
        EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("x.aiff"))));
    }
    // The same output twice: the first file stays.
    const QByteArray before = contents(one);
    EXPECT_EQ(posixCodeOf(image.writeTrack(1, one, CancellationToken())), EEXIST);
    EXPECT_EQ(contents(one), before);
}

TEST(SecureCDReaderImage, ArchiveValuesAndThePregapPadding) {
    // The padding is the silent head of the pregap file. It is the distance the correction reaches
    // before frame 0, cut to the pregap's length, and 0 when the pregap was not captured: −5,880
    // on a pregap of 2 sectors gives 1,176.
    struct Case {
        const char *name;
        qint64 start;
        qint64 correction;
        bool captured;
        qint64 padding;
    } cases[] = {
        {"captured, negative", 40, -12, true, 12},
        {"captured, positive", 40, 12, true, 0},
        {"not captured", 40, -12, false, 0},
        // Track 1 starts 2 sectors in: the pregap file holds only 1,176 frames, all of them silence.
        {"captured, more padding than pregap", 2, -5880, true, 1176},
    };
    for (const Case &c : cases) {
        test::TempDir dir;
        const SecureCDReader reader = readerFor({30, 20}, c.start, c.correction);
        auto x = extractionFor(reader, true, dir.path());
        x.pregapCaptured = c.captured;
        // The scratch file starts at sector 0 here, so it holds the pregap and then the 50 sectors
        // of both tracks.
        const QByteArray stored = pattern((c.start + 50) * 2352, 5);
        dir.write(QStringLiteral("cd-sectors.pcm"), stored);

        std::vector<AudioCDRip::Progress> reports;
        auto *list = &reports;
        const auto image = imageOf(reader, x, {}, [list](AudioCDRip::Progress report) { return record(list, report); });
        EXPECT_EQ(reports, (std::vector<AudioCDRip::Progress>{{Phase::archiving, 0, 0, 2, 1.0}})) << c.name;
        ASSERT_TRUE(image.archive.has_value()) << c.name;
        const auto &archive = *image.archive;
        EXPECT_EQ(archive.firstTrackSector, c.start) << c.name;
        EXPECT_TRUE(archive.indexes.empty()) << c.name;
        EXPECT_EQ(archive.subchannelStatus, QStringLiteral("Subchannel index positions unavailable.")) << c.name;
        EXPECT_EQ(archive.pregapPadding, c.padding) << c.name;
        // Without a captured pregap the writer is an empty callable, so callers must test it
        // before they call it.
        ASSERT_EQ(bool(archive.writePregap), c.captured) << c.name;
        if (!c.captured)
            continue;

        const QString pregap = dir.file(QStringLiteral("archive-pregap.aiff"));
        auto writing = archive.writePregap(pregap, CancellationToken());
        syncWait(std::move(writing));
        const QByteArray file = contents(pregap);
        const qint64 frames = c.start * 588;
        ASSERT_EQ(file.size(), 54 + frames * 4) << c.name;
        // Exactly the padding is silence; the rest is the stored audio shifted by the correction.
        EXPECT_EQ(file.mid(54, c.padding * 4), zeros(c.padding)) << c.name;
        // With correction −12, stored frame 0 follows 12 silent frames; with 12, the copy starts
        // at stored frame 12. In the last case the padding fills the file and both sides are
        // empty.
        EXPECT_EQ(file.mid(54 + c.padding * 4), stored.mid((c.correction + c.padding) * 4, (frames - c.padding) * 4))
            << c.name;

        // With the disc image the track writer reads a scratch file that starts at sector 0.
        const QString one = dir.file(QStringLiteral("01.aiff"));
        auto track = image.writeTrack(1, one, CancellationToken());
        syncWait(std::move(track));
        const qint64 wantedStart = c.start * 588 + c.correction;
        // The extraction's available range still starts at track 1, yet with the pregap captured
        // the frames before it come from the scratch file, leaving silence just for positions
        // below 0. The last case starts at 1,176 − 5,880, so 4,704 frames are silent; in the
        // others none are.
        const qint64 silence = std::max<qint64>(0, -wantedStart); // frames before the disc's first sample
        EXPECT_EQ(contents(one).mid(54),
                  zeros(silence) + stored.mid(std::max<qint64>(0, wantedStart) * 4, (30 * 588 - silence) * 4))
            << c.name;
    }
}

TEST(SecureCDReaderImage, IndexScanRunsWithTheDiscImage) {
    test::TempDir dir;
    auto disc = Drive::Disc::withTracks({600, 900}, 20);
    disc.tracks[1].pregap = 75;
    disc.tracks[1].indexes = {300};
    SecureCDReader reader = readerFor({600, 900}, 20, 0);
    const auto x = extractionFor(reader, true, dir.path());
    std::vector<SectorRange> requests;
    auto *seen = &requests;
    // The disc is captured by value and the request list through a pointer that outlives the wait.
    // The check inside requires the reads to run on the disc's own work queue.
    const SecureCDReader::ReadSubchannel readSubchannel = [disc, seen](SectorRange sectors) {
        EXPECT_TRUE(BlockingAudioWork::disc().isCurrent());
        seen->push_back(sectors);
        QByteArray bytes;
        for (qint64 s = sectors.lower; s < sectors.upper; ++s)
            bytes += disc.subchannel(s);
        return bytes;
    };
    const auto image = imageOf(reader, x, readSubchannel);
    ASSERT_TRUE(image.archive.has_value());
    // Track 2 starts at 20 + 600 = 620. Its pregap of 75 sectors puts index 0 at 545, and the
    // extra index 300 sectors in becomes index 2 at 920.
    EXPECT_EQ(image.archive->indexes, (std::vector<Index>{{2, 0, 545}, {2, 2, 920}}));
    EXPECT_EQ(image.archive->subchannelStatus,
              QStringLiteral("Subchannel: 2 additional indexes confirmed from CRC-checked Q positions. "
                             "Unconfirmed indexes omitted."));
    EXPECT_EQ(requests.size(), 6u); // 1,500 sectors in blocks of 256

    // Without the disc image the subchannel is not read.
    requests.clear();
    imageOf(reader, extractionFor(reader, false, dir.path()), readSubchannel);
    EXPECT_TRUE(requests.empty());
}

TEST(SecureCDReaderImage, FailuresOfTheArchiveStepEndIt) {
    test::TempDir dir;
    const SecureCDReader reader = readerFor({600}, 0, 0);
    const auto x = extractionFor(reader, true, dir.path());
    int reads = 0;
    auto *count = &reads;
    const SecureCDReader::ReadSubchannel gone = [count](SectorRange) -> QByteArray {
        ++*count;
        throw PosixError(ENXIO);
    };
    // A drive error during the index scan must end the step with its own code; it is not reported
    // as missing index positions.
    EXPECT_EQ(posixCodeOf(reader.sectorImage(x, gone, {}, CancellationToken())), ENXIO);

    // A failing progress report ends it before the subchannel is read.
    reads = 0;
    // The archiving report is awaited before the scan begins, so its exception arrives with the
    // read count still at 0.
    auto failing = reader.sectorImage(x, gone, refuse, CancellationToken());
    EXPECT_THROW(syncWait(std::move(failing)), UserFacingError);
    EXPECT_EQ(reads, 0);

    CancellationToken cancelled;
    // Cancelled before the task runs, so the step has to check the token before its first
    // subchannel read.
    cancelled.cancel();
    auto cancelling = reader.sectorImage(x, gone, {}, cancelled);
    EXPECT_THROW(syncWait(std::move(cancelling)), CancellationError);
    EXPECT_EQ(reads, 0);
}

// ---- The whole road on the simulated drive

namespace {

struct Road {
    const char *name;
    Drive::Disc disc;
    qint64 offset;       // the drive's read offset, which the reader corrects
    qint64 leadSilence;  // frames of silence at the head of track 1
    qint64 trailSilence; // frames of silence at the end of the last track
    // Frames of silence at the head of the pregap file, 0 when the disc has no pregap.
    qint64 padding;
};

// The pregap supplies the 30 frames that track 1 needs from before its start, so the track has no
// silence. The pregap file itself then reaches 30 frames before the disc's first sample and
// carries the padding.
Road negativeWithPregap() {
    auto disc = Drive::Disc::withTracks({300, 200}, 40);
    disc.tracks[1].pregap = 20;
    disc.tracks[1].indexes = {50};
    return {"negative offset, pregap", disc, -30, 0, 0, 30};
}

// The last track wants frames up to 500 × 588 + 30, and those last 30 lie in sector 500, the first
// one past the audio area.
Road positiveAtTheLeadOut() {
    // The drive cannot read past the lead-out: the trail edge fails and stays silence.
    return {"positive offset, no overread", Drive::Disc::withTracks({300, 200}), 30, 0, 30, 0};
}

// Track 1 begins at the first sector, so nothing can supply the 30 frames before it and they stay
// silent. There is no pregap file, hence no padding.
Road negativeAtSectorZero() { return {"negative offset at sector 0", Drive::Disc::withTracks({300, 200}), -30, 30, 0, 0}; }

} // namespace

TEST(SecureCDReaderImage, TracksAndPregapOfARealExtractionMatchTheDisc) {
    for (const Road &road : {negativeWithPregap(), positiveAtTheLeadOut(), negativeAtSectorZero()}) {
        SCOPED_TRACE(road.name);
        Drive::Settings settings;
        settings.readOffset = int(road.offset);
        // The trailing spaces and the tab check that the drive name is tidied on its way into the
        // report of a whole extraction.
        settings.vendor = QStringLiteral("TAVRO  ");
        settings.product = QStringLiteral("SIM\tCD");
        auto drive = std::make_shared<Drive>(road.disc, settings);
        auto transport = drive->open();
        const MacCDSectorDevice::Device device{transport, QStringLiteral("sr0"), *transport->mediumID(),
                                               QStringLiteral("TAVRO  "), QStringLiteral("SIM\tCD"),
                                               transport->bufferKilobytes()};
        SecureCDReader reader;
        for (int number = 1; number <= road.disc.trackCount(); ++number)
            reader.program.tracks.push_back({number, road.disc.trackSectors(number)});
        reader.program.sectors = road.disc.program();
        reader.driveName = device.vendor + QLatin1Char(' ') + device.product;
        // The drive shifts its reads by this offset and the reader corrects by the same amount, so
        // the tracks can be compared with the disc's unshifted samples.
        reader.correction = road.offset;
        reader.usesC2 = true;
        reader.read = [device](SectorRange sectors) { return device.read(sectors, true, true); };
        // Copied out so that the callback stored in the reader carries its own range and does not
        // refer back to the reader.
        const SectorRange program = reader.program.sectors;
        reader.displaceCache = [device, program](SectorRange around, const BlockingAudioWork::Cancellation &cancellation) {
            return device.displaceCache(around, program, cancellation);
        };
        const SecureCDReader::ReadSubchannel readSubchannel = [device](SectorRange sectors) {
            return device.subchannel(sectors);
        };

        test::TempDir dir;
        auto extracting = reader.extract(dir.path(), true, readSubchannel, {}, CancellationToken());
        const auto image = syncWait(std::move(extracting));
        EXPECT_EQ(image.verification.value(1), QStringLiteral("Drive: TAVRO SIM CD"));
        // Qt's value() gives an empty string past the end of the list, so a report that is too
        // short fails the comparison and does not stop the program.
        EXPECT_EQ(image.verification.value(4), silenceLine(road.leadSilence, road.trailSilence));
        ASSERT_TRUE(image.archive.has_value());
        EXPECT_EQ(image.archive->pregapPadding, road.padding);

        for (int number = 1; number <= road.disc.trackCount(); ++number) {
            const SectorRange sectors = road.disc.trackSectors(number);
            QByteArray truth(sectors.count() * 2352, '\0');
            // The expected audio comes from the disc model, not from the drive's reads, so an
            // error shared by all reads would still show.
            road.disc.frames(sectors.lower * 588, sectors.count() * 588, reinterpret_cast<std::byte *>(truth.data()));
            if (number == 1)
                truth.replace(0, road.leadSilence * 4, zeros(road.leadSilence));
            if (number == road.disc.trackCount())
                truth.replace(truth.size() - road.trailSilence * 4, road.trailSilence * 4, zeros(road.trailSilence));
            const QString path = dir.file(QStringLiteral("%1.aiff").arg(number));
            auto writing = image.writeTrack(number, path, CancellationToken());
            syncWait(std::move(writing));
            // Comparing the arrays first and checking the resulting bool keeps whole tracks of
            // bytes out of the failure message.
            EXPECT_EQ(contents(path).mid(54) == truth, true) << "track " << number;
        }

        if (road.disc.pregap > 0) {
            ASSERT_TRUE(bool(image.archive->writePregap));
            QByteArray truth(road.disc.pregap * 2352, '\0');
            road.disc.frames(0, road.disc.pregap * 588, reinterpret_cast<std::byte *>(truth.data()));
            truth.replace(0, road.padding * 4, zeros(road.padding));
            const QString path = dir.file(QStringLiteral("archive-pregap.aiff"));
            auto writing = image.archive->writePregap(path, CancellationToken());
            syncWait(std::move(writing));
            EXPECT_EQ(contents(path).mid(54) == truth, true);
            // Track 2 starts at 40 + 300 = 340, so its pregap of 20 puts index 0 at 320 and the
            // extra index 50 sectors in lands at 390.
            EXPECT_EQ(image.archive->indexes, (std::vector<Index>{{2, 0, 320}, {2, 2, 390}}));
        } else {
            EXPECT_FALSE(bool(image.archive->writePregap));
            EXPECT_TRUE(image.archive->indexes.empty());
        }
    }
}
