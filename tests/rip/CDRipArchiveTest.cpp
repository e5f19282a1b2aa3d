/*
 * Exercises the disc image step of a CD rip: the CUE text, the building of Disc.flac, Disc.cue and
 * Archive Verification.txt, and the later re-check of those files. The CUE tests need no audio and
 * pass in track lengths alone. The build tests generate PCM, encode it as FLAC tracks in a
 * temporary album folder, run the step over it and compare the result with the flac command-line
 * decoder. The verify test builds one image, then damages a fresh copy of it per case. Positions
 * are counted in CD sectors, while track lengths are held in stereo sample frames.
 */
#include "rip/CDRipArchive.h"

#include "common/Async.h"
#include "common/Digest.h"
#include "common/Errors.h"
#include "model/PlaybackMath.h"
#include "rip/FlacEncoder.h"

#include "support/AudioFixtures.h"
#include "support/SyncWatch.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

using namespace tavro;
using Archive = AudioCDRip::SectorImage::Archive;
using VerifiedTrack = AudioCDRipRecord::VerifiedTrack;

namespace {

// Stereo frames in one CD sector: 44,100 frames per second over 75 sectors per second gives 588.
// Multiplying a sector count by this gives the frame counts that the track records hold.
constexpr qint64 sector = 588;

// Both messages are compared as whole strings, so the curly apostrophe here has to match the one
// in the thrown text exactly.
const QString notAligned =
    QStringLiteral("This CD’s tracks do not align with CD sectors. A disc image could not be verified.");
const QString mismatch = QStringLiteral("The disc image does not match the verified CD audio or its CUE sheet.");

struct PlanTrack {
    int number;
    QString title;
    QString artist;
};

// Track numbers in preEmphasis mark the tracks that should get a FLAGS PRE line. An empty
// albumArtist leaves the sheet without a PERFORMER line at the top.
AudioCDRip plan(const std::vector<PlanTrack> &tracks, const QString &album = QStringLiteral("Album"),
                const QString &albumArtist = QString(), std::set<qint64> preEmphasis = {}) {
    AudioCDRip rip;
    rip.album = album;
    rip.albumArtist = albumArtist;
    rip.disc.preEmphasizedTracks = std::move(preEmphasis);
    for (const auto &t : tracks) {
        LocalTrack track;
        track.trackNumber = t.number;
        track.title = t.title;
        track.artist = t.artist;
        rip.tracks.push_back(track);
    }
    // Copied after the loop has filled rip.tracks; copying earlier would leave the disc's own
    // track list empty.
    rip.disc.tracks = rip.tracks;
    return rip;
}

// Makes records for the CUE tests, where no files exist: the lengths are given in sectors and
// stored in frames, so {2, 2000} becomes 1,176,000 frames. The digest stays null, which rules
// these records out for tests that build an image.
std::vector<VerifiedTrack> verified(const std::vector<std::pair<int, qint64>> &numbersAndSectors) {
    std::vector<VerifiedTrack> tracks;
    for (const auto &[number, sectors] : numbersAndSectors)
        tracks.push_back(VerifiedTrack{number, QStringLiteral("%1.flac").arg(number), sectors * sector, QString()});
    return tracks;
}

// The last line gets a line ending as well, so an expected sheet without its final CR LF would not
// compare equal.
QString crlf(const QStringList &lines) { return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"); }

// Turns the outcome into one string so that a test can compare it directly. Exceptions of another
// kind get the prefix "other: ", which keeps their text from passing as an expected user-facing
// message, and a body that returns normally gives "no error".
QString errorOf(const std::function<void()> &body) {
    try {
        body();
    } catch (const UserFacingError &error) {
        return error.message();
    } catch (const std::exception &error) {
        return QStringLiteral("other: ") + QString::fromUtf8(error.what());
    }
    return QStringLiteral("no error");
}

// Returns the error code of a PosixError, 0 when nothing was thrown and -1 for an exception of
// another type, so a wrong exception cannot pass for EEXIST or ENOENT.
int posixErrorOf(const std::function<void()> &body) {
    try {
        body();
    } catch (const PosixError &error) {
        return error.code();
    } catch (...) {
        return -1;
    }
    return 0;
}

// ---- Files of an album folder ----

void writeFlac(const QString &path, const QByteArray &pcm) {
    FlacEncoder encoder(path);
    // The input is interleaved 16-bit stereo: two bytes make one sample and four make one frame.
    // That is why the buffer is sized by a division by 2 while the encoder is given a count
    // divided by 4. One sector of 2,352 bytes is 1,176 samples or 588 frames.
    std::vector<std::int16_t> samples(size_t(pcm.size() / 2));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = qFromLittleEndian<qint16>(pcm.constData() + i * 2);
    encoder.write(samples.data(), pcm.size() / 4);
    encoder.finish();
}

// Parameters are taken by value because this is a coroutine: its frame may outlive the caller's
// arguments, and references to them could dangle.
Task<void> writeBytes(QString path, QByteArray bytes, CancellationToken token) {
    token.check();
    QFile file(path);
    // NewOnly makes the open fail if the file is already there. A failed open and a short write
    // are both reported as EEXIST, so that code alone does not prove the file existed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size())
        throw PosixError(EEXIST);
    co_return;
}

// The defaults describe CD audio. Tests override the channel count or the sample rate to get a
// file that is readable but has the wrong format.
QByteArray aiff(const QByteArray &pcm, int channels = 2, double sampleRate = 44100.0) {
    test::AiffSpec spec;
    spec.pcm = pcm;
    spec.channels = channels;
    spec.sampleRate = sampleRate;
    return test::aiffBytes(spec);
}

// A pregap writer that writes the given AIFF bytes wherever it is asked to.
Archive::WritePregap pregapWriter(QByteArray aiff) {
    // The bytes are captured by copy, so the returned writer stays usable after the argument has
    // gone, and it can be called more than once with different output paths.
    return [aiff](QString output, CancellationToken token) { return writeBytes(output, aiff, token); };
}

// A staging album folder with verified track FLACs of generated audio.
struct Album {
    // Has to stay declared before folder, because members are initialized in declaration order and
    // folder reads dir.path().
    test::TempDir dir;
    QString folder = dir.path();
    std::vector<VerifiedTrack> tracks;
    QByteArray pcm; // every track's samples in order

    // The track number seeds the generated audio, which lets a test produce a track's samples
    // again from its number and length. The digest is taken over the raw PCM and not over the FLAC
    // file, so it describes the decoded audio whatever the encoder does.
    explicit Album(const std::vector<std::pair<int, qint64>> &numbersAndSectors) {
        for (const auto &[number, sectors] : numbersAndSectors) {
            const QByteArray samples = test::generatedPcm(sectors * sector, unsigned(number));
            const QString name = QStringLiteral("%1 Track.flac").arg(number, 2, 10, QLatin1Char('0'));
            writeFlac(dir.file(name), samples);
            tracks.push_back(VerifiedTrack{number, name, sectors * sector, Digest::sha256Hex(samples)});
            pcm += samples;
        }
    }
    // Without a name this gives the image folder itself, otherwise the path of a file in it.
    // Nothing is created here.
    QString image(const QString &name = QString()) const {
        const QString imageFolder = dir.file(QStringLiteral("Disc Image"));
        return name.isEmpty() ? imageFolder : imageFolder + QLatin1Char('/') + name;
    }
    // Hidden files are listed too, so a leftover dot file would make the comparisons fail. QDir
    // sorts by name by default, which is why the expected lists are in alphabetical order.
    QStringList imageFiles() const { return QDir(image()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
    // Runs the step as a rip would: operation() binds the plan and the first-track sector, and the
    // function it returns receives the folder, the verified tracks and the optional archive.
    // syncWait blocks until the task ends, so its exceptions reach the calling test.
    void write(const AudioCDRip &rip, std::optional<Archive> archive, std::optional<qint64> firstTrackSector) const {
        auto step = CDRipArchive::operation(rip, firstTrackSector);
        syncWait(step(folder, tracks, std::move(archive), CancellationToken()));
    }
};

// Decodes to headerless little-endian signed samples on standard output, the same layout as the
// generated PCM, so the two can be compared byte by byte.
QByteArray decodedByReference(const QString &flac) {
    const auto raw = test::runTool(QStringLiteral("flac"),
                                   {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-c"),
                                    QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                    QStringLiteral("--sign=signed"), flac});
    EXPECT_EQ(raw.exitCode, 0) << raw.err.constData();
    return raw.out;
}

// The final line feed is checked and then cut off before the split; otherwise the list would end
// in an extra empty entry and the line counts would be one too high.
QStringList reportLines(const QString &path) {
    const QString text = QString::fromUtf8(test::readFile(path));
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    return text.chopped(1).split(QLatin1Char('\n'));
}

} // namespace

// ---- CUE sheet text ----

TEST(CDRipArchiveCue, TwoTracksWithoutArchiveFollowTheTrackLengths) {
    const auto rip = plan({{1, QStringLiteral("One"), {}}, {2, QStringLiteral("Two"), {}}});
    // Track 2 starts where track 1 ends, at sector 1,000. That is 13 seconds of 75 sectors (975)
    // plus 25 sectors, hence 00:13:25.
    const QByteArray sheet = CDRipArchive::cue(rip, verified({{1, 1000}, {2, 2000}}), std::nullopt, 0);
    EXPECT_EQ(sheet, crlf({
                         R"(TITLE "Album")",
                         R"(FILE "Disc.flac" WAVE)",
                         R"(  TRACK 01 AUDIO)",
                         R"(    TITLE "One")",
                         R"(    INDEX 01 00:00:00)",
                         R"(  TRACK 02 AUDIO)",
                         R"(    TITLE "Two")",
                         R"(    INDEX 01 00:13:25)",
                     }).toUtf8());
}

TEST(CDRipArchiveCue, CapturedPregapGivesTrackOneAnIndexZeroAndShiftsTheRest) {
    const auto rip = plan({{1, QStringLiteral("One"), {}}, {2, QStringLiteral("Two"), {}}});
    Archive archive;
    archive.firstTrackSector = 33;
    archive.indexes = {{2, 0, 1020}};
    // The last argument is the length of the captured pregap in frames. It moves track 2 to sector
    // 33 + 1,000 = 1,033, written as 00:13:58, while its index 0 at 1,020 becomes 00:13:45. Index
    // entries are positions on the disc; with 33 sectors captured before a first track at sector
    // 33, the image starts at sector 0 and they need no shift.
    const QByteArray sheet = CDRipArchive::cue(rip, verified({{1, 1000}, {2, 2000}}), archive, 33 * sector);
    EXPECT_EQ(sheet, crlf({
                         R"(TITLE "Album")",
                         R"(FILE "Disc.flac" WAVE)",
                         R"(  TRACK 01 AUDIO)",
                         R"(    TITLE "One")",
                         R"(    INDEX 00 00:00:00)",
                         R"(    INDEX 01 00:00:33)",
                         R"(  TRACK 02 AUDIO)",
                         R"(    TITLE "Two")",
                         R"(    INDEX 00 00:13:45)",
                         R"(    INDEX 01 00:13:58)",
                     }).toUtf8());
}

TEST(CDRipArchiveCue, PerformersPreEmphasisCleanedTitlesAndFurtherIndexPoints) {
    // Covers the text rules together: quotes become curly apostrophes, CR LF becomes two spaces,
    // an empty title still gets its TITLE line, and a track without an artist gets no PERFORMER
    // line even though the album has one.
    const auto rip = plan({{1, QStringLiteral("Say \"Hi\""), {}},
                           {2, QStringLiteral("Two"), QStringLiteral("Guest\r\nStar")},
                           {3, QStringLiteral(""), QStringLiteral("Solo")}},
                          QStringLiteral("Best \"Of\"\nLive"), QStringLiteral("Band"), {2});
    Archive archive;
    archive.firstTrackSector = 0;
    // Track 1: index 3 lies beyond track 2's index 0 (the limit), so it and every later entry of
    // track 1 are dropped, even index 4 before the limit.
    archive.indexes = {{1, 2, 40}, {1, 3, 97}, {1, 4, 50}, {2, 0, 96}, {2, 2, 150}, {3, 2, 239}, {3, 3, 240}};
    // The tracks start at sectors 0, 100 and 180, and the image ends at 240. Track 2's pause at 96
    // is 00:01:21 and its index 2 at 150 is 00:02:00. Track 3's index 2 at 239 is the last sector
    // inside the image (00:03:14), while its index 3 at 240 falls on the end and is dropped.
    const QByteArray sheet = CDRipArchive::cue(rip, verified({{1, 100}, {2, 80}, {3, 60}}), archive, 0);
    EXPECT_EQ(QString::fromUtf8(sheet), crlf({
                                            "TITLE \"Best ’Of’ Live\"",
                                            R"(PERFORMER "Band")",
                                            R"(FILE "Disc.flac" WAVE)",
                                            R"(  TRACK 01 AUDIO)",
                                            "    TITLE \"Say ’Hi’\"",
                                            R"(    INDEX 01 00:00:00)",
                                            R"(    INDEX 02 00:00:40)",
                                            R"(  TRACK 02 AUDIO)",
                                            R"(    TITLE "Two")",
                                            R"(    PERFORMER "Guest  Star")",
                                            R"(    FLAGS PRE)",
                                            R"(    INDEX 00 00:01:21)",
                                            R"(    INDEX 01 00:01:25)",
                                            R"(    INDEX 02 00:02:00)",
                                            R"(  TRACK 03 AUDIO)",
                                            R"(    TITLE "")",
                                            R"(    PERFORMER "Solo")",
                                            R"(    INDEX 01 00:02:30)",
                                            R"(    INDEX 02 00:03:14)",
                                        }));
}

TEST(CDRipArchiveCue, IndexEntriesThatWouldBreakTheSheetAreLeftOut) {
    struct Case {
        const char *name;
        qint64 firstTrackSector;
        std::vector<Archive::Index> indexes;
        QStringList expected; // TRACK and INDEX lines
    };
    // What remains when no extra entry is accepted: three tracks of 100 sectors, starting at 0,
    // 100 (00:01:25) and 200 (00:02:50).
    const QStringList plain{"  TRACK 01 AUDIO", "    INDEX 01 00:00:00", "  TRACK 02 AUDIO", "    INDEX 01 00:01:25",
                            "  TRACK 03 AUDIO", "    INDEX 01 00:02:50"};
    // A pause is kept when it lies strictly between the previous track's index 01 and its own, so
    // 0 and 100 both fail for track 2. A rejected pause sets no limit either: with track 2's pause
    // at 130 dropped, track 1 is bounded by 100 and its point at 110 goes too. A point that does
    // not rise above the one before is skipped alone: after 150, the 120 is left out and 170 still
    // appears as 00:02:20.
    const std::vector<Case> cases{
        {"track 1 pause entries are never used", 0, {{1, 0, 0}}, plain},
        {"a pause before the image start", 33, {{2, 0, 20}}, plain},
        {"a pause at the previous track's index 01", 0, {{2, 0, 0}}, plain},
        {"a pause before the previous track's index 01", 0, {{3, 0, 90}}, plain},
        {"a pause at its own index 01", 0, {{2, 0, 100}}, plain},
        {"a pause after its own index 01 and a point past the next index 01",
         0,
         {{1, 2, 110}, {2, 0, 130}},
         plain},
        {"an index 2 at its track's index 01",
         0,
         {{2, 2, 100}, {2, 3, 150}},
         {"  TRACK 01 AUDIO", "    INDEX 01 00:00:00", "  TRACK 02 AUDIO", "    INDEX 01 00:01:25",
          "    INDEX 03 00:02:00", "  TRACK 03 AUDIO", "    INDEX 01 00:02:50"}},
        {"index points out of order",
         0,
         {{2, 2, 150}, {2, 3, 120}, {2, 4, 170}},
         {"  TRACK 01 AUDIO", "    INDEX 01 00:00:00", "  TRACK 02 AUDIO", "    INDEX 01 00:01:25",
          "    INDEX 02 00:02:00", "    INDEX 04 00:02:20", "  TRACK 03 AUDIO", "    INDEX 01 00:02:50"}},
        {"a negative index 2",
         150,
         {{1, 2, 100}, {1, 3, 160}},
         {"  TRACK 01 AUDIO", "    INDEX 01 00:00:00", "    INDEX 03 00:00:10", "  TRACK 02 AUDIO",
          "    INDEX 01 00:01:25", "  TRACK 03 AUDIO", "    INDEX 01 00:02:50"}},
    };
    const auto rip = plan({{1, QStringLiteral("A"), {}}, {2, QStringLiteral("B"), {}}, {3, QStringLiteral("C"), {}}});
    for (const auto &c : cases) {
        Archive archive;
        // With no pregap frames passed to cue() below, the image begins at this sector, and it is
        // subtracted from the index positions. Starting at 150, an entry at 160 is written as
        // 00:00:10 and one at 100 would be negative.
        archive.firstTrackSector = c.firstTrackSector;
        archive.indexes = c.indexes;
        const QString sheet =
            QString::fromUtf8(CDRipArchive::cue(rip, verified({{1, 100}, {2, 100}, {3, 100}}), archive, 0));
        QStringList lines;
        // Keeps the lines that carry positions, so the cases need not repeat titles. The empty
        // piece after the last CR LF is filtered out as well.
        for (const QString &line : sheet.split(QStringLiteral("\r\n")))
            if (line.startsWith(QLatin1String("  TRACK")) || line.startsWith(QLatin1String("    INDEX")))
                lines << line;
        EXPECT_EQ(lines.join('\n').toStdString(), c.expected.join('\n').toStdString()) << c.name;
    }
}

TEST(CDRipArchiveCue, TracksThatDoNotAlignWithSectorsAreRefused) {
    struct Case {
        const char *name;
        std::vector<int> planned;
        std::vector<std::pair<int, qint64>> tracks;
        // Makes a length that is not a whole number of sectors: 10 sectors plus 1 frame is 5,881
        // frames, and 0 sectors plus 1,000 frames leaves 412 over after one sector.
        qint64 extraFrames = 0; // added to the last track
    };
    // Track numbers have to equal the planned ones, rise strictly and stay within 1 to 99. A
    // length of zero is refused even though it divides evenly by 588.
    const std::vector<Case> cases{
        {"no tracks", {}, {}},
        {"numbers differ from the plan", {1, 3}, {{1, 10}, {2, 10}}},
        {"fewer tracks than the plan", {1, 2}, {{1, 10}}},
        {"number 0", {0, 1}, {{0, 10}, {1, 10}}},
        {"number 100", {99, 100}, {{99, 10}, {100, 10}}},
        {"numbers not rising", {1, 3, 2}, {{1, 10}, {3, 10}, {2, 10}}},
        {"numbers repeated", {1, 1}, {{1, 10}, {1, 10}}},
        {"1,000 frames", {1}, {{1, 0}}, 1000},
        {"no frames", {1}, {{1, 0}}},
        {"not a multiple of 588", {1, 2}, {{1, 10}, {2, 10}}, 1},
    };
    for (const auto &c : cases) {
        std::vector<PlanTrack> planned;
        for (int n : c.planned)
            planned.push_back({n, QStringLiteral("T"), {}});
        auto tracks = verified(c.tracks);
        // The case without tracks has no last element, and calling back() on an empty vector would
        // be undefined behavior.
        if (!tracks.empty())
            tracks.back().frames += c.extraFrames;
        EXPECT_EQ(errorOf([&] { CDRipArchive::cue(plan(planned), tracks, std::nullopt, 0); }), notAligned) << c.name;
    }
}

TEST(CDRipArchiveCue, FieldCleanerReplacesQuotesLineBreaksAndControlCharacters) {
    // Replacement is one character for one: CR LF gives two spaces and is not merged, and existing
    // runs of spaces and spaces at the ends stay as they are. Invisible characters such as the
    // zero-width space and the soft hyphen also become spaces, while accents and emoji pass
    // through unchanged.
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("a\"b\""), QStringLiteral("a’b’")},
        {QStringLiteral("line\nbreak"), QStringLiteral("line break")},
        {QStringLiteral("cr\r\nlf"), QStringLiteral("cr  lf")},
        {QStringLiteral("\u2028x\u2029\u0085\u000B\u000C"), QStringLiteral(" x    ")},
        {QStringLiteral("tab\there\u0001"), QStringLiteral("tab here ")},
        {QStringLiteral("zero\u200Bwidth soft\u00ADhyphen"), QStringLiteral("zero width soft hyphen")},
        {QStringLiteral("  kept  as  is  "), QStringLiteral("  kept  as  is  ")},
        {QStringLiteral("it’s Ünïcødé 🎵"), QStringLiteral("it’s Ünïcødé 🎵")},
        {QString(), QString()},
    };
    for (const auto &[input, cleaned] : cases)
        EXPECT_EQ(CDRipArchive::field(QStringLiteral("TITLE"), input), QStringLiteral("TITLE \"") + cleaned + '"')
            << input.toStdString();
    EXPECT_EQ(CDRipArchive::field(QStringLiteral("PERFORMER"), QStringLiteral("X")), QStringLiteral("PERFORMER \"X\""));
}

TEST(CDRipArchiveCue, IndexLineTimes) {
    EXPECT_EQ(CDRipArchive::index(1, 0), QStringLiteral("    INDEX 01 00:00:00"));
    EXPECT_EQ(CDRipArchive::index(0, 1000), QStringLiteral("    INDEX 00 00:13:25"));
    // This sum is 449,999 sectors, the last position that fits two-digit minutes. One sector more
    // makes the minutes grow to three digits, as the next line shows, and they do not wrap to
    // zero.
    EXPECT_EQ(CDRipArchive::index(12, 99 * 4500 + 59 * 75 + 74), QStringLiteral("    INDEX 12 99:59:74"));
    EXPECT_EQ(CDRipArchive::index(2, 100 * 4500), QStringLiteral("    INDEX 02 100:00:00"));
}

// ---- Building the image ----

TEST(CDRipArchiveWrite, ImageWithCapturedPregapAndSubchannelIndexes) {
    // With the 33-sector pregap in front, the tracks start at sectors 33, 53 and 88 of a 99-sector
    // image. The pause at 48 and the index 2 at 63 therefore fall inside their limits, and track
    // 3's 88 is written as 00:01:13.
    const Album album({{1, 20}, {2, 35}, {3, 11}});
    const QByteArray pregap = test::generatedPcm(33 * sector, 99);
    Archive archive;
    archive.firstTrackSector = 33;
    archive.indexes = {{2, 0, 48}, {2, 2, 63}};
    archive.subchannelStatus = QStringLiteral("Index points were read from the Q subchannel.");
    // Appears in the report's text and adds no samples: the pregap below already holds its full 33
    // sectors, and the total stays at 99.
    archive.pregapPadding = 100;
    archive.writePregap = pregapWriter(aiff(pregap));
    const auto rip = plan({{1, QStringLiteral("One"), {}}, {2, QStringLiteral("Two"), {}}, {3, QStringLiteral("Three"), {}}},
                          QStringLiteral("Album"), QStringLiteral("Artist"));

    album.write(rip, archive, 7); // the archive's first-track sector wins

    EXPECT_EQ(album.imageFiles(), QStringList({"Archive Verification.txt", "Disc.cue", "Disc.flac"}));
    // The captured pregap is kept as a file in the album folder during the build and has to be
    // gone once the image is finished.
    EXPECT_FALSE(QFileInfo::exists(album.dir.file(QStringLiteral("archive-pregap.aiff"))));

    const QString cueText = crlf({
        R"(TITLE "Album")",
        R"(PERFORMER "Artist")",
        R"(FILE "Disc.flac" WAVE)",
        R"(  TRACK 01 AUDIO)",
        R"(    TITLE "One")",
        R"(    INDEX 00 00:00:00)",
        R"(    INDEX 01 00:00:33)",
        R"(  TRACK 02 AUDIO)",
        R"(    TITLE "Two")",
        R"(    INDEX 00 00:00:48)",
        R"(    INDEX 01 00:00:53)",
        R"(    INDEX 02 00:00:63)",
        R"(  TRACK 03 AUDIO)",
        R"(    TITLE "Three")",
        R"(    INDEX 01 00:01:13)",
    });
    EXPECT_EQ(test::readFile(album.image(QStringLiteral("Disc.cue"))), cueText.toUtf8());

    // The reference decoder accepts the image and gets exactly the pregap followed by the tracks.
    const QString flac = album.image(QStringLiteral("Disc.flac"));
    const auto tested = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("-s"), flac});
    EXPECT_EQ(tested.exitCode, 0) << tested.err.constData();
    const QByteArray decoded = decodedByReference(flac);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole audio buffers.
    EXPECT_TRUE(decoded == pregap + album.pcm);

    // The order of the first four lines matters, because verify() reads the report back: header,
    // total frames, digest of the decoded audio, digest of the CUE bytes. The pregap's 19,404
    // frames are 33 × 588.
    EXPECT_EQ(reportLines(album.image(QStringLiteral("Archive Verification.txt"))),
              QStringList({
                  "Tavro CD Ripper · verified disc image",
                  QString::number((33 + 20 + 35 + 11) * sector),
                  Digest::sha256Hex(decoded),
                  Digest::sha256Hex(cueText.toUtf8()),
                  "",
                  "The decoded FLAC matches the assembled 16-bit, 44.1 kHz stereo PCM.",
                  "The numbered tracks follow the verified rip, including audio between their start points.",
                  "Audio before track 1: 19404 stereo sample frames. Unreadable leading samples filled with silence: 100.",
                  "Index points were read from the Q subchannel.",
              }));

    EXPECT_NO_THROW(CDRipArchive::verify(album.folder, [] {}));
    // An exception thrown by the callback leaves verify() unchanged, which is how a caller can
    // cancel a long check.
    EXPECT_THROW(CDRipArchive::verify(album.folder, [] { throw CancellationError(); }), CancellationError);
}

TEST(CDRipArchiveWrite, ImageFromMountedTracksWithoutArchiveData) {
    // Without an archive there are no pregap samples to add, so the first-track sector changes the
    // report's wording and nothing else. Just a known 0 allows the statement that there is no
    // interval; an unknown sector and 150 both give "unavailable", and the audio and the sheet are
    // the same in all three cases.
    const std::vector<std::pair<std::optional<qint64>, QString>> cases{
        {0, QStringLiteral("The TOC gives no audio interval before track 1.")},
        {std::nullopt, QStringLiteral("Audio before track 1 unavailable.")},
        {150, QStringLiteral("Audio before track 1 unavailable.")},
    };
    for (const auto &[firstTrackSector, pregapLine] : cases) {
        const Album album({{1, 10}, {2, 7}});
        album.write(plan({{1, QStringLiteral("One"), {}}, {2, QStringLiteral("Two"), {}}}), std::nullopt,
                    firstTrackSector);

        EXPECT_EQ(test::readFile(album.image(QStringLiteral("Disc.cue"))),
                  crlf({R"(TITLE "Album")", R"(FILE "Disc.flac" WAVE)", R"(  TRACK 01 AUDIO)", R"(    TITLE "One")",
                        R"(    INDEX 01 00:00:00)", R"(  TRACK 02 AUDIO)", R"(    TITLE "Two")",
                        R"(    INDEX 01 00:00:10)"})
                      .toUtf8());
        EXPECT_EQ(decodedByReference(album.image(QStringLiteral("Disc.flac"))), album.pcm);
        const QStringList lines = reportLines(album.image(QStringLiteral("Archive Verification.txt")));
        // A fatal assertion, because the lines below index into the list up to entry 8.
        ASSERT_EQ(lines.size(), 9);
        EXPECT_EQ(lines[1], QString::number(17 * sector));
        EXPECT_EQ(lines[2], Digest::sha256Hex(album.pcm));
        EXPECT_EQ(lines[7], pregapLine);
        EXPECT_EQ(lines[8], QStringLiteral("Track starts are based on the mounted audio track lengths."));
        EXPECT_NO_THROW(CDRipArchive::verify(album.folder, [] {}));
    }
}

// "Disc.flac" reaches the disk before the CUE sheet and the report that vouch for it are written.
TEST(CDRipArchiveWrite, TheImageIsSyncedBeforeItsCueSheetAndReport) {
    const Album album({{1, 10}, {2, 7}});
    bool synced = false;
    bool vouchedFor = false;
    {
        // The inner scope ends the watch before the results are checked. The callback refers to
        // locals of this test, so the watch must not outlive them.
        const test::SyncWatch watch([&](const QString &path) {
            if (path != album.image(QStringLiteral("Disc.flac")))
                return;
            // Both flags are written on each reported sync of Disc.flac, so vouchedFor reflects
            // the last one. A sync that came after the sheet or the report was created would turn
            // it true.
            synced = true;
            vouchedFor = QFileInfo::exists(album.image(QStringLiteral("Disc.cue")))
                         || QFileInfo::exists(album.image(QStringLiteral("Archive Verification.txt")));
        });
        album.write(plan({{1, QStringLiteral("One"), {}}, {2, QStringLiteral("Two"), {}}}), std::nullopt, 0);
    }
    EXPECT_TRUE(synced);
    EXPECT_FALSE(vouchedFor);
}

TEST(CDRipArchiveWrite, PregapFileThatHoldsNoAudioIsRemovedToo) {
    const Album album({{1, 5}});
    Archive archive;
    archive.firstTrackSector = 0;
    // The AIFF has a header but no samples, which agrees with a first track at sector 0. The build
    // accepts it, still deletes the file and reports that there is no interval.
    archive.writePregap = pregapWriter(aiff({}));
    album.write(plan({{1, QStringLiteral("One"), {}}}), archive, std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(album.dir.file(QStringLiteral("archive-pregap.aiff"))));
    EXPECT_EQ(reportLines(album.image(QStringLiteral("Archive Verification.txt")))[7],
              QStringLiteral("The TOC gives no audio interval before track 1."));
}

TEST(CDRipArchiveWrite, SourcesThatDoNotMatchTheirRecordsFailTheImage) {
    struct Case {
        const char *name;
        std::function<void(Album &)> damage;
        QByteArray pregapAiff; // empty: no pregap captured
    };
    const QByteArray pregap = test::generatedPcm(2 * sector, 7);
    // The damaged records are still well formed. Adding a whole sector to a track's length keeps
    // it a multiple of 588, so it passes the alignment check and the difference shows up when the
    // audio is read. The shortened pregap lacks just one stereo frame, which is four bytes.
    const std::vector<Case> cases{
        {"a track's digest differs",
         [](Album &a) { a.tracks[1].pcmSHA256 = Digest::sha256Hex("other"); },
         {}},
        {"a track is longer in its record",
         [](Album &a) { a.tracks[1].frames += sector; },
         {}},
        {"a track file is not FLAC",
         [](Album &a) {
             QFile::remove(a.dir.file(a.tracks[0].fileName));
             // Length and seed are those of track 1, so the samples are the right ones and the
             // container format alone causes the refusal.
             a.dir.write(a.tracks[0].fileName, aiff(test::generatedPcm(4 * sector, 1)));
         },
         {}},
        {"the pregap is mono", [](Album &) {}, aiff(pregap, 1)},
        {"the pregap is shorter than its sectors", [](Album &) {},
         aiff(pregap.left(pregap.size() - 4))},
        {"the pregap is not 44.1 kHz", [](Album &) {}, aiff(pregap, 2, 48000.0)},
    };
    for (const auto &c : cases) {
        Album album({{1, 4}, {2, 3}});
        c.damage(album);
        std::optional<Archive> archive;
        // Cases without pregap bytes run with no archive at all, so their failure comes from the
        // tracks. The others declare a first track at sector 2, matching the two sectors of
        // generated pregap.
        if (!c.pregapAiff.isEmpty()) {
            archive.emplace();
            archive->firstTrackSector = 2;
            archive->writePregap = pregapWriter(c.pregapAiff);
        }
        EXPECT_EQ(errorOf([&] { album.write(plan({{1, "One", {}}, {2, "Two", {}}}), archive, 0); }), mismatch)
            << c.name;
        // The FLAC was started and closed; nothing after it was written.
        EXPECT_EQ(album.imageFiles(), QStringList({"Disc.flac"})) << c.name;
    }
}

TEST(CDRipArchiveWrite, NothingIsWrittenWhenTheTracksDoNotAlign) {
    Album album({{1, 4}, {3, 3}, {2, 3}});
    EXPECT_EQ(errorOf([&] { album.write(plan({{1, "A", {}}, {3, "B", {}}, {2, "C", {}}}), std::nullopt, 0); }),
              notAligned);
    // The step creates the folder before it checks the alignment, so an empty folder stays behind,
    // but the check comes before Disc.flac is opened.
    EXPECT_TRUE(QFileInfo(album.image()).isDir());
    EXPECT_TRUE(album.imageFiles().isEmpty());
}

TEST(CDRipArchiveWrite, ExistingImageFolderOrCueSheetIsNeverReplaced) {
    const auto rip = plan({{1, QStringLiteral("One"), {}}});
    {
        Album album({{1, 3}});
        // The step creates this folder itself and treats an existing one as an error, even an
        // empty one, so it fails before any file is written.
        QDir().mkdir(album.image());
        EXPECT_EQ(posixErrorOf([&] { album.write(rip, std::nullopt, 0); }), EEXIST);
        EXPECT_TRUE(album.imageFiles().isEmpty());
    }
    {
        Album album({{1, 3}});
        album.dir.write(QStringLiteral("Disc Image/Disc.cue"), "mine");
        // Calls build() directly, since the complete step would already stop at the existing
        // folder. This reaches the point where the sheet is created, and the error there also
        // keeps the report from being written.
        CDRipArchive::Build input;
        input.albumFolder = album.folder;
        input.rip = rip;
        input.tracks = album.tracks;
        BlockingAudioWork::Cancellation cancellation;
        EXPECT_EQ(posixErrorOf([&] { CDRipArchive::build(input, cancellation); }), EEXIST);
        EXPECT_EQ(test::readFile(album.image(QStringLiteral("Disc.cue"))), QByteArray("mine"));
        EXPECT_FALSE(QFileInfo::exists(album.image(QStringLiteral("Archive Verification.txt"))));
    }
}

TEST(CDRipArchiveWrite, CancelledBuildStopsBeforeTheCueSheet) {
    Album album({{1, 3}});
    // build() expects the folder to exist; creating it is the job of the step around it, which
    // this test leaves out.
    QDir().mkdir(album.image());
    CDRipArchive::Build input;
    input.albumFolder = album.folder;
    input.rip = plan({{1, QStringLiteral("One"), {}}});
    input.tracks = album.tracks;
    BlockingAudioWork::Cancellation cancellation;
    // Set before the build starts, yet Disc.flac still appears: the request is noticed after that
    // file has been opened, and the unfinished file is left in place.
    cancellation.set();
    EXPECT_THROW(CDRipArchive::build(input, cancellation), CancellationError);
    EXPECT_EQ(album.imageFiles(), QStringList({"Disc.flac"}));
}

// ---- Re-checking a saved image ----

TEST(CDRipArchiveVerify, RefusesChangedOrUntrustworthyFiles) {
    // Built once, after which its three files are held in memory. The cases work on copies of
    // these bytes, so one change cannot affect the next.
    const Album original({{1, 6}, {2, 4}});
    original.write(plan({{1, "One", {}}, {2, "Two", {}}}), std::nullopt, 0);
    const QByteArray report = test::readFile(original.image(QStringLiteral("Archive Verification.txt")));
    const QByteArray sheet = test::readFile(original.image(QStringLiteral("Disc.cue")));
    const QByteArray flac = test::readFile(original.image(QStringLiteral("Disc.flac")));
    // Hides the helper function of the same name inside this test. The split keeps the empty piece
    // after the final line feed, so joining the list again restores the report byte for byte.
    QList<QByteArray> reportLines = report.split('\n');

    // Works on a copy of the list, so a case changes one line and the rest of the report stays
    // valid.
    auto withLine = [&](int index, const QByteArray &line) {
        QList<QByteArray> lines = reportLines;
        lines[index] = line;
        return lines.join('\n');
    };
    const QByteArray noLongerMatches = "The rip file no longer matches its verification report.";
    struct Case {
        const char *name;
        std::function<void(const test::TempDir &)> change;
        QByteArray expected;
    };
    // The old file is removed first so that the new bytes replace it completely; with a copy that
    // is still empty, the removal simply does nothing.
    auto put = [](const test::TempDir &d, const char *name, const QByteArray &bytes) {
        QFile::remove(d.file(QStringLiteral("Disc Image/") + name));
        d.write(QStringLiteral("Disc Image/") + name, bytes);
    };
    // Joining the first four lines puts just three line feeds between them, so the values are all
    // present but the fourth line is not terminated. The stray 0xff byte comes after the complete
    // report, which shows that the text beyond the first four lines has to be valid UTF-8 too.
    // "+5880" is the correct total of 10 × 588, refused for its sign.
    const std::vector<Case> cases{
        {"unchanged", [](const test::TempDir &) {}, "no error"},
        {"a changed CUE byte",
         [&](const test::TempDir &d) {
             QByteArray changed = sheet;
             // Offset 8 is the "l" in TITLE "Album", so the sheet stays well formed and the digest
             // in the report is what exposes the change.
             changed[8] = 'X';
             put(d, "Disc.cue", changed);
         },
         mismatch.toUtf8()},
        {"the rip report's header", [&](const test::TempDir &d) { put(d, "Archive Verification.txt", withLine(0, "Tavro CD Ripper · CD rip")); },
         mismatch.toUtf8()},
        {"a total that is not a multiple of 588",
         [&](const test::TempDir &d) {
             put(d, "Archive Verification.txt", withLine(1, QByteArray::number(10 * sector + 1)));
         },
         mismatch.toUtf8()},
        {"a total of 0", [&](const test::TempDir &d) { put(d, "Archive Verification.txt", withLine(1, "0")); },
         mismatch.toUtf8()},
        {"a signed total", [&](const test::TempDir &d) { put(d, "Archive Verification.txt", withLine(1, "+5880")); },
         mismatch.toUtf8()},
        {"another total of whole sectors",
         [&](const test::TempDir &d) {
             // 5,292 frames is a plausible total, so the report itself is accepted. The failure
             // comes later, when Disc.flac turns out to hold 5,880 frames, and therefore has its
             // own message.
             put(d, "Archive Verification.txt", withLine(1, QByteArray::number(9 * sector)));
         },
         ("Disc.flac does not contain the expected 16-bit CD audio at " + PlaybackMath::rate(44100.0) + ".").toUtf8()},
        {"fewer than four line feeds",
         [&](const test::TempDir &d) { put(d, "Archive Verification.txt", reportLines.mid(0, 4).join('\n')); },
         mismatch.toUtf8()},
        {"a report that is not UTF-8", [&](const test::TempDir &d) { put(d, "Archive Verification.txt", report + "\xff"); },
         mismatch.toUtf8()},
        {"an empty CUE sheet", [&](const test::TempDir &d) { put(d, "Disc.cue", QByteArray()); }, mismatch.toUtf8()},
        {"a symlinked CUE sheet",
         [&](const test::TempDir &d) {
             // The link leads to exactly the same bytes, so it is refused for being a link and not
             // for its content. Its target is resolved from the folder that holds the link, hence
             // the "..".
             d.write(QStringLiteral("elsewhere.cue"), sheet);
             QFile::remove(d.file(QStringLiteral("Disc Image/Disc.cue")));
             ::symlink("../elsewhere.cue", QFile::encodeName(d.file(QStringLiteral("Disc Image/Disc.cue"))).constData());
         },
         mismatch.toUtf8()},
        {"a symlinked report",
         [&](const test::TempDir &d) {
             d.write(QStringLiteral("elsewhere.txt"), report);
             QFile::remove(d.file(QStringLiteral("Disc Image/Archive Verification.txt")));
             ::symlink("../elsewhere.txt",
                       QFile::encodeName(d.file(QStringLiteral("Disc Image/Archive Verification.txt"))).constData());
         },
         mismatch.toUtf8()},
        {"a symlinked image folder",
         [&](const test::TempDir &d) {
             // All three files remain reachable through the link with their content unchanged, so
             // this shows that the folder itself must not be a symlink.
             QDir(d.path()).rename(QStringLiteral("Disc Image"), QStringLiteral("real"));
             ::symlink("real", QFile::encodeName(d.file(QStringLiteral("Disc Image"))).constData());
         },
         mismatch.toUtf8()},
        {"changed audio",
         [&](const test::TempDir &d) {
             QByteArray changed = flac;
             // An XOR with a nonzero value is certain to change the byte, whereas a fixed value
             // might happen to equal the one already there. The sheet and the report still agree,
             // so the audio check is what fails.
             changed[changed.size() - 100] = char(changed[changed.size() - 100] ^ 0x5a);
             put(d, "Disc.flac", changed);
         },
         noLongerMatches},
    };
    for (const auto &c : cases) {
        test::TempDir copy;
        // Only the image folder is filled in. The album's track files are absent from the copy,
        // and the unchanged case still passes, so verify() does not depend on them.
        put(copy, "Archive Verification.txt", report);
        put(copy, "Disc.cue", sheet);
        put(copy, "Disc.flac", flac);
        c.change(copy);
        EXPECT_EQ(errorOf([&] { CDRipArchive::verify(copy.path(), [] {}); }), QString::fromUtf8(c.expected)) << c.name;
    }

    // Files that cannot be examined pass their error on.
    test::TempDir missing;
    // With the sheet alone in place, the absence of the other files surfaces as ENOENT and not as
    // the mismatch message. An album folder that does not exist gives the same code.
    put(missing, "Disc.cue", sheet);
    EXPECT_EQ(posixErrorOf([&] { CDRipArchive::verify(missing.path(), [] {}); }), ENOENT);
    EXPECT_EQ(posixErrorOf([&] { CDRipArchive::verify(missing.file(QStringLiteral("nothing")), [] {}); }), ENOENT);
}
