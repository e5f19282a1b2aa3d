/*
 * Checks how RipLibrary finds an album folder that already holds a verified copy of a planned rip.
 * plan() builds the rip to look for, writeAlbum() turns a plan into a real folder with encoded
 * audio and a report, and search() offers folders as candidates and waits for the answer. A test
 * writes a folder from one plan, then alters the files, the report or the plan it searches with,
 * so the result shows which difference counts. Changes to files come after writeAlbum(), because
 * the digests in the report describe the audio as first generated.
 */
#include "library/RipLibrary.h"

#include "common/Async.h"
#include "common/Digest.h"
#include "common/Errors.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipRecord.h"
#include "rip/CDRipArchive.h"
#include "rip/FlacEncoder.h"

#include "support/AudioFixtures.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>

using namespace tavro;
using VerifiedTrack = AudioCDRipRecord::VerifiedTrack;

namespace {

// A CD sector holds 588 stereo frames, so 75 sectors make one second at 44100 Hz.
constexpr qint64 kSector = 588;
const QString kDiscID = QStringLiteral("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-");
const QUuid kRelease = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
// Differs from kRelease so that two plans can share pressing and disc ID and disagree in the
// release alone.
const QUuid kOtherRelease = QUuid::fromString(QStringLiteral("0b1f6d5e-2a6b-4a43-9d77-0d0e6ad0c0a1"));

AudioCDMetadata edition(QUuid release, int discNumber = 1) {
    AudioCDMetadata metadata;
    metadata.releaseID = release;
    metadata.title = QStringLiteral("Rivers & Stones");
    metadata.artist = QStringLiteral("The Band");
    metadata.discNumber = discNumber;
    metadata.tracks = {{1, QStringLiteral("One"), QStringLiteral("The Band")},
                       {2, QStringLiteral("Two"), QStringLiteral("The Band")}};
    return metadata;
}

// A plan for a two-track disc (4 and 3 sectors) with the album "The Band - Rivers & Stones".
AudioCDRip plan(const QByteArray &toc = "pressing A", std::optional<QString> discID = kDiscID,
                std::optional<AudioCDMetadata> metadata = edition(kRelease)) {
    AudioCDRip rip;
    rip.disc.id.volume = QStringLiteral("/media/cd");
    // The label is hashed, so two labels stand for two pressings. An empty label leaves the field
    // empty instead of storing the digest of no bytes, which is how a report without a table of
    // contents comes about.
    rip.disc.id.tableOfContents = toc.isEmpty() ? QByteArray() : Digest::sha256(toc);
    rip.disc.title = QStringLiteral("Audio CD");
    rip.disc.musicBrainzID = discID;
    rip.disc.allAudioTracksAvailable = true;
    const std::vector<std::pair<int, qint64>> layout{{1, 4}, {2, 3}};
    for (const auto &[number, sectors] : layout) {
        LocalTrack track;
        track.url = QStringLiteral("/media/cd/%1 Audio Track.aiff").arg(number);
        track.trackNumber = number;
        track.title = number == 1 ? QStringLiteral("One") : QStringLiteral("Two");
        track.artist = QStringLiteral("The Band");
        // Four sectors are 4 * 588 = 2352 frames or about 0.0533 s, three are 1764 frames or 0.04
        // s. writeAlbum() turns the seconds back into frames with frameCount(), so the duration
        // has to come from whole sectors at the same rate.
        track.duration = double(sectors * kSector) / 44100.0;
        rip.disc.tracks.push_back(track);
    }
    // The plan keeps its own copy of the track list. Dropping a track from rip.tracks later leaves
    // both in rip.disc.tracks.
    rip.tracks = rip.disc.tracks;
    rip.album = QStringLiteral("Rivers & Stones");
    rip.albumArtist = QStringLiteral("The Band");
    rip.metadata = std::move(metadata);
    return rip;
}

// Expects interleaved 16-bit little-endian stereo. Two bytes make a sample and four make a frame,
// so 2352 frames arrive as 9408 bytes, become 4704 samples and go to the encoder with a count of
// 2352.
void writeFlac(const QString &path, const QByteArray &pcm) {
    FlacEncoder encoder(path);
    std::vector<std::int16_t> samples(size_t(pcm.size() / 2));
    // qFromLittleEndian gives the right value whatever the byte order of the host, and it does not
    // need the bytes to be aligned for 16-bit access.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = qFromLittleEndian<qint16>(pcm.constData() + i * 2);
    encoder.write(samples.data(), pcm.size() / 4);
    encoder.finish();
}

// An album folder as the rip engine leaves it for `rip`: the verified FLACs, the report written
// by the plan's own report writer and, when asked, the verified disc image. `editReport` may
// change the report text before it is written.
QString writeAlbum(const test::TempDir &dir, const QString &name, const AudioCDRip &rip, bool withImage = false,
                   const std::function<void(QString &)> &editReport = {}) {
    const QString folder = dir.file(name);
    // Writing a placeholder brings the folder into being. Removing it leaves nothing in there but
    // what the steps below add.
    dir.write(name + QStringLiteral("/.keep"), QByteArray());
    QFile::remove(folder + QStringLiteral("/.keep"));
    std::vector<VerifiedTrack> tracks;
    for (const LocalTrack &track : rip.tracks) {
        VerifiedTrack verified;
        verified.number = track.trackNumber;
        verified.fileName = AudioCDRip::trackFileName(track);
        verified.frames = AudioCDRip::frameCount(track.duration);
        const QByteArray pcm = test::generatedPcm(verified.frames, unsigned(track.trackNumber));
        writeFlac(folder + QLatin1Char('/') + verified.fileName, pcm);
        // The digest covers the raw PCM and not the FLAC file, so a later check has to decode the
        // file before it can compare.
        verified.pcmSHA256 = Digest::sha256Hex(pcm);
        tracks.push_back(verified);
    }
    if (withImage) {
        // The image step takes the list of verified tracks, so it can run only after the loop has
        // written and listed them all. syncWait() holds this function until the image is done.
        auto step = CDRipArchive::operation(rip, 0);
        syncWait(step(folder, tracks, std::nullopt, CancellationToken()));
    }
    // The header gets the same flag that decided about the image, so the report and the folder
    // agree on whether there is one.
    QStringList lines = rip.reportHeader(std::nullopt, withImage);
    for (const VerifiedTrack &track : tracks)
        lines << rip.reportLine(track);
    QString report = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    // An edit sees the finished text, header and track lines together, and leaves the audio alone.
    // A rejection after it is therefore due to the report.
    if (editReport)
        editReport(report);
    dir.write(name + QStringLiteral("/Rip Verification.txt"), report.toUtf8());
    return folder;
}

AudioCDRipRecord candidate(const QString &folder) {
    // Only the folder counts; the rest of a history entry is deliberately wrong.
    AudioCDRipRecord record;
    record.folder = folder;
    record.title = QStringLiteral("stale title");
    record.trackCount = 99;
    return record;
}

// Candidates keep the order of `folders`, which matters because the first one that passes is
// returned. The token is fresh and never cancelled here, so cancellation needs a test of its own.
std::optional<AudioCDRipRecord> search(const AudioCDRip &rip, const QStringList &folders, bool requireArchive = false) {
    std::vector<AudioCDRipRecord> candidates;
    for (const QString &folder : folders)
        candidates.push_back(candidate(folder));
    return syncWait(RipLibrary::verifiedCopy(rip, candidates, requireArchive, CancellationToken()));
}

// Replaces the whole line, not just the part after the prefix, wherever a line begins with it.
// Splitting and joining at the same character keeps the final line break, and a prefix that occurs
// nowhere leaves the text as it was.
void replaceLine(QString &report, const QString &prefix, const QString &line) {
    QStringList lines = report.split(QLatin1Char('\n'));
    for (QString &l : lines)
        if (l.startsWith(prefix))
            l = line;
    report = lines.join(QLatin1Char('\n'));
}

} // namespace

TEST(RipLibraryVerifiedCopy, FindsTheUnchangedAlbumAsItsReportDescribesItNow) {
    test::TempDir dir;
    const AudioCDRip rip = plan();
    const QString folder = writeAlbum(dir, QStringLiteral("The Band - Rivers & Stones"), rip);

    const auto found = search(rip, {folder});
    ASSERT_TRUE(found);
    // Comparing with a fresh read shows that the result describes the folder on disk. The
    // candidate itself carried "stale title" and 99 tracks.
    EXPECT_EQ(*found, *AudioCDRipRecord::read(folder));
    EXPECT_EQ(found->trackCount, 2);
    EXPECT_EQ(found->title, QStringLiteral("The Band - Rivers & Stones"));
}

TEST(RipLibraryVerifiedCopy, NoCandidatesGiveNoneWithoutReadingAnything) {
    EXPECT_FALSE(search(plan(), {}));
}

// Folders written for one plan, searched with another.
TEST(RipLibraryVerifiedCopy, ReportsOfAnotherDiscAlbumOrDiscNumberAreRejected) {
    // Without metadata a plan has no release ID, so cases that use this on both sides are decided
    // by names and track data.
    const auto withoutRelease = [](AudioCDRip rip) {
        rip.metadata.reset();
        return rip;
    };
    const auto withAlbum = [](AudioCDRip rip, const char *album) {
        rip.album = QString::fromUtf8(album);
        return rip;
    };
    const auto withOverride = [](AudioCDRip rip, std::optional<int> number) {
        rip.discNumberOverride = number;
        return rip;
    };
    // Shortens only the selection; the disc in the plan still has two tracks.
    const auto withoutLastTrack = [](AudioCDRip rip) {
        rip.tracks.pop_back();
        return rip;
    };
    const auto withTrackDiscNumber = [](AudioCDRip rip, int number) {
        for (LocalTrack &track : rip.tracks)
            track.discNumber = number;
        return rip;
    };
    struct Case {
        const char *name;
        AudioCDRip written;
        AudioCDRip searched;
        bool found;
        std::function<void(QString &)> editReport = {};
    };
    // An equal disc ID does not help when the tables of contents differ. If the report has no
    // table, disc ID and release together take its place. A release ID in the report must equal
    // the plan's; with none on either side the names decide, compared loosely, so "Rivers and
    // Stones!" equals "RIVERS &  STÓNES". The plan's disc number comes from the override if set,
    // and without metadata from the first track. A 0 there counts as 1, while an override of 0
    // stays 0 and misses disc 1.
    const std::vector<Case> cases{
        {"another pressing without a shared disc ID", plan("pressing B", std::nullopt), plan(), false},
        {"the same disc ID but another pressing", plan("pressing B"), plan(), false},
        {"a report without a table of contents, matched by disc ID and release", plan(""), plan(), true},
        {"a report without a table of contents for another release", plan(""),
         plan("pressing A", kDiscID, edition(kOtherRelease)), false},
        {"a report with a release ID, the plan without metadata", plan(), withoutRelease(plan()), false},
        {"another release of the same pressing", plan(), plan("pressing A", kDiscID, edition(kOtherRelease)), false},
        {"no release: a name that differs in case, accents, width, & and punctuation",
         withAlbum(withoutRelease(plan()), "Rivers and Stones!"),
         withAlbum(withoutRelease(plan()), "RIVERS &  STÓNES"), true},
        {"no release: full-width letters", withoutRelease(plan()), withAlbum(withoutRelease(plan()), "Ｒｉｖｅｒｓ & Stones"),
         true},
        {"no release: another album name", withoutRelease(plan()), withAlbum(withoutRelease(plan()), "Rivers"), false},
        {"the plan without its last track", plan(), withoutLastTrack(plan()), false},
        {"disc 2 of the release against disc 1", plan("pressing A", kDiscID, edition(kRelease, 2)), plan(), false},
        {"an override compares unchanged", plan(), withOverride(plan(), 0), false},
        {"an override of 1 matches disc 1", plan(), withOverride(plan(), 1), true},
        {"no metadata: the first track's disc number 0 counts as 1", withoutRelease(plan()),
         withTrackDiscNumber(withoutRelease(plan()), 0), true},
        {"no metadata: the first track's disc number 3", withoutRelease(plan()),
         withTrackDiscNumber(withoutRelease(plan()), 3), false},
        {"a report without a disc number counts as disc 1", plan(), plan(), true,
         [](QString &report) { replaceLine(report, QStringLiteral("Disc number: "), QStringLiteral("Disc number: none")); }},
        {"a report without a disc number against disc 2", plan(), withOverride(plan(), 2), false,
         [](QString &report) { replaceLine(report, QStringLiteral("Disc number: "), QStringLiteral("Disc number: none")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString folder = writeAlbum(dir, QStringLiteral("Album"), c.written, false, c.editReport);
        // An unreadable report would give no match either. This makes sure that an expected
        // rejection comes from the comparison and not from a broken fixture.
        ASSERT_TRUE(AudioCDRipRecord::read(folder));
        EXPECT_EQ(bool(search(c.searched, {folder})), c.found);
    }
}

TEST(RipLibraryVerifiedCopy, ChangedOrMissingFilesRejectOnlyTheirFolder) {
    const AudioCDRip rip = plan();
    struct Case {
        const char *name;
        std::function<void(const QString &folder)> change;
    };
    const std::vector<Case> cases{
        {"a track file's audio changed",
         [](const QString &folder) {
             // The new audio again has 3 * 588 = 1764 frames but is generated with 7 instead of
             // track number 2. Name and length still fit, so the digest has to reveal the change.
             QFile::remove(folder + QStringLiteral("/02 Two.flac"));
             writeFlac(folder + QStringLiteral("/02 Two.flac"), test::generatedPcm(3 * kSector, 7));
         }},
        {"a truncated track file",
         [](const QString &folder) { QFile::resize(folder + QStringLiteral("/01 One.flac"), 200); }},
        {"a missing track file", [](const QString &folder) { QFile::remove(folder + QStringLiteral("/01 One.flac")); }},
        {"a track file replaced by a link",
         [](const QString &folder) {
             // The link leads to the very same audio, so a check that simply followed it would
             // find the right digest. The folder must be rejected all the same.
             QFile::rename(folder + QStringLiteral("/01 One.flac"), folder + QStringLiteral("/moved.flac"));
             QFile::link(folder + QStringLiteral("/moved.flac"), folder + QStringLiteral("/01 One.flac"));
         }},
        {"an edited report", [](const QString &folder) {
             QFile report(folder + QStringLiteral("/Rip Verification.txt"));
             // Inside a lambda, ASSERT_TRUE leaves only the lambda on failure; the test body then
             // carries on.
             ASSERT_TRUE(report.open(QIODevice::Append));
             report.write("not a track line\n");
         }},
        {"the folder moved away", [](const QString &folder) { QDir().rename(folder, folder + QStringLiteral(" moved")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString newest = writeAlbum(dir, QStringLiteral("Newest"), rip);
        const QString older = writeAlbum(dir, QStringLiteral("Older"), rip);
        c.change(newest);
        // The damaged folder comes first, so finding the older one means that the search went on
        // after a rejection.
        const auto found = search(rip, {newest, older});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->folder, older);
        // With no other candidate to fall back on, the damaged folder must give an empty result
        // and not an exception.
        EXPECT_FALSE(search(rip, {newest}));
    }
}

TEST(RipLibraryVerifiedCopy, RequiredDiscImageMustVerifyToo) {
    test::TempDir dir;
    const AudioCDRip rip = plan();
    const QString plain = writeAlbum(dir, QStringLiteral("Without Image"), rip);
    const QString imaged = writeAlbum(dir, QStringLiteral("With Image"), rip, true);
    const QString broken = writeAlbum(dir, QStringLiteral("Broken Image"), rip, true);
    // The cut touches only the image. The track files stay whole, so a rejection of this folder is
    // due to the image check.
    QFile::resize(broken + QStringLiteral("/Disc Image/Disc.flac"), 100);

    // All three folders have good tracks. With no image required the first in the list wins,
    // although it has none.
    EXPECT_EQ(search(rip, {plain, broken, imaged}, false)->folder, plain);
    // Now the first is passed over for lacking an image and the second for a damaged one, which
    // leaves the third.
    EXPECT_EQ(search(rip, {plain, broken, imaged}, true)->folder, imaged);
    EXPECT_FALSE(search(rip, {plain, broken}, true));
}

TEST(RipLibraryVerifiedCopy, CancellationEndsTheSearchInsteadOfRejecting) {
    test::TempDir dir;
    const AudioCDRip rip = plan();
    const QString folder = writeAlbum(dir, QStringLiteral("Album"), rip);
    // The same intact folder is listed twice, so a search that wrongly went on after the first
    // entry would succeed with the second and be noticed.
    const std::vector<AudioCDRipRecord> candidates{candidate(folder), candidate(folder)};

    // Cancelled before the job starts.
    CancellationToken token;
    token.cancel();
    EXPECT_THROW(syncWait(RipLibrary::verifiedCopy(rip, candidates, false, token)), CancellationError);

    // Cancelled while the first candidate's files are decoded (the poll's second call): the search
    // stops with the cancellation and does not go on with the next candidate.
    int polls = 0;
    const auto cancelInsideFileCheck = [&polls] {
        if (++polls == 2)
            throw CancellationError();
    };
    EXPECT_THROW(RipLibrary::findVerifiedCopy(rip, candidates, false, cancelInsideFileCheck), CancellationError);
    // A further poll would have raised the count to 3, so 2 proves that nothing was checked after
    // the exception.
    EXPECT_EQ(polls, 2);

    // Any other failure of a file check only rejects that candidate.
    polls = 0;
    // Throws on the second call only. The first entry is lost to the error, later calls return
    // normally, and the second entry can pass.
    const auto failOnce = [&polls] {
        if (++polls == 2)
            throw UserFacingError(QStringLiteral("The verified rip file is unavailable."));
    };
    const auto found = RipLibrary::findVerifiedCopy(rip, candidates, false, failOnce);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, folder);
}
