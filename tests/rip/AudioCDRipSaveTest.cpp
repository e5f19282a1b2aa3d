// The staged save and the verified album writer, end to end on fake audio-CD volumes: what the
// published folder holds (judged by the flac tool and the rip record reader), the report byte for
// byte, progress order, and every failure leaving no album, no staging folder and no journal entry.
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipCleanup.h"
#include "rip/AudioCDRipDestination.h"
#include "rip/AudioCDRipSectorImage.h"
#include "rip/FlacDecoder.h"
#include "rip/FlacEncoder.h"

#include "common/BlockingAudioWork.h"
#include "common/Digest.h"
#include "common/SafeFile.h"
#include "model/InspectorDiscSource.h"
#include "model/PlaybackMath.h"
#include "support/AudioFixtures.h"
#include "support/FakeVolume.h"
#include "support/SyncWatch.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

// Readable QString values in failure messages.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

using namespace tavro;
using Phase = AudioCDRip::Progress::Phase;

namespace {

// These texts are compared in full, so a change of wording, apostrophe or final full stop in what
// the ripper throws has to be made here too.
const QString kRemoved = QStringLiteral("The CD was removed during ripping.");
const QString kMissing = QStringLiteral("Some audio tracks are missing from the mounted CD.");
const QString kDisconnected = QStringLiteral(
    "The destination drive disconnected. Reconnect it to clear the incomplete rip, then choose Rip CD again.");
// Not a message the ripper shows: failureOf returns this marker for a CancellationError. The angle
// brackets keep it apart from user-facing text, so a cancelled rip can't pass for one that failed
// with a message.
const QString kCancelled = QStringLiteral("<cancelled>");

// ---- Progress sink ----

struct Recorder {
    // Filled before the hook runs, so the report at which a test cancels or damages something is
    // still on record afterwards.
    std::vector<AudioCDRip::Progress> reports;
    // Lets a test act in the middle of a rip. It runs inside the progress coroutine, so a caller
    // that awaits the report goes on only after the hook has returned, and a change to the volume
    // or the token is in place before the next step.
    std::function<void(const AudioCDRip::Progress &)> hook;
};

// Both parameters are taken by value because a coroutine keeps copies of such parameters in its
// frame. References could outlive what they point to if the task is run or resumed later.
Task<void> record(std::shared_ptr<Recorder> recorder, AudioCDRip::Progress report) {
    recorder->reports.push_back(report);
    if (recorder->hook)
        recorder->hook(report);
    co_return;
}

// The outcome of a call as text: the user-facing message, kCancelled, or what else was thrown.
template <typename F>
QString failureOf(F f) {
    // Handlers are tried from top to bottom, so the general std::exception handler has to stay
    // last. Placed earlier, it would also take any of the specific types that derive from it, and
    // the tests would see "<other> …" instead of the text they expect.
    try {
        f();
    } catch (const UserFacingError &error) {
        return error.message();
    } catch (const CancellationError &) {
        return kCancelled;
    } catch (const PosixError &error) {
        return QStringLiteral("<posix %1>").arg(error.code());
    } catch (const std::exception &error) {
        return QStringLiteral("<other> ") + QString::fromUtf8(error.what());
    }
    return QStringLiteral("<none>");
}

// Hidden entries are listed because the staging folder's name starts with a dot and would
// otherwise be missed by the checks for leftovers. A folder that doesn't exist gives an empty
// list, so an empty result alone doesn't prove that the folder is there.
QStringList entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QString hexOf(const QByteArray &bytes) { return QString::fromLatin1(test::sha256(bytes).toHex()); }

// The PCM that `flac -d` gives for a file, as 16-bit little-endian interleaved samples.
QByteArray decodedByFlacTool(const QString &flac, const QString &scratch) {
    // Raw signed little-endian output has no header, so the bytes can be compared directly with
    // the disc's PCM. The force option matters because callers pass the same scratch path for
    // track after track, and flac would otherwise refuse to overwrite it.
    const auto result = test::runTool(QStringLiteral("flac"),
                                      {QStringLiteral("-d"), QStringLiteral("--silent"), QStringLiteral("--force"),
                                       QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                       QStringLiteral("--sign=signed"), QStringLiteral("-o"), scratch, flac});
    // An expectation rather than an assertion, since gtest's fatal assertions can't be used in a
    // function that returns a value. After a failed decode the bytes returned may be stale or
    // empty, but the test has already been marked as failed.
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return test::readFile(scratch);
}

// ---- A rig: a fake volume, a plan, a destination and a journal ----

struct Rig {
    // The order of the members matters. They are initialised from top to bottom, and volume,
    // destination and journal take their paths from dir, while cleanup takes journal. Destruction
    // runs the other way, so the temporary folder outlives everything that uses it.
    test::TempDir dir;
    test::FakeDisc disc;
    test::FakeVolume volume;
    AudioCDRip rip;
    // Tests may replace this after construction, for example with a symbolic link or a read-only
    // folder. save, folderPath and expectNothingLeft read it at the time of the call.
    QString destination;
    QString journal;
    AudioCDRipCleanup cleanup;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // Passed to the save, so a hook that cancels it stops the rip in progress. It is not reset,
    // which is why tests build a new Rig for each case.
    CancellationToken token;

    static AudioCDRipCleanup::Volumes volumes() {
        // One volume identity for every path, and no mounted volumes to search: the journal finds
        // a destination by its recorded path and inode.
        return {[](std::optional<QStringList>) { return std::vector<AudioCDRipCleanup::Volume>{}; },
                [](const QString &) { return std::optional<QString>(QStringLiteral("TEST-VOLUME")); }};
    }

    // Builds the volume first and then loads the plan from it, so the plan describes what is
    // really on the fake disc. The destination folder is made here but the journal folder is not,
    // which lets a test check that a refused rip never created it.
    explicit Rig(const test::FakeDisc &fake)
        : disc(fake), volume(test::FakeVolume::create(dir.file(QStringLiteral("Audio CD")), fake)),
          destination(dir.file(QStringLiteral("Music"))), journal(dir.file(QStringLiteral("Cleanup"))),
          cleanup(journal, volumes()) {
        QDir().mkpath(destination);
        rip.disc = AudioCDDisc(InspectorDiscSource::load(volume.path()));
        // A separate copy of the disc's track list. Tests can reorder, drop or alter the planned
        // tracks while rip.disc keeps the mounted ones, and so produce a plan that no longer fits
        // its disc.
        rip.tracks = rip.disc.tracks;
        rip.album = QStringLiteral("Night Ferry");
        rip.albumArtist = QStringLiteral("Harbour Lights");
        for (auto &track : rip.tracks)
            track.title = QStringLiteral("Song %1").arg(track.trackNumber);
    }

    // The first-choice path, without a number. When that name is in use the album is published
    // elsewhere, so tests of taken names build their expected path themselves.
    QString folderPath() const { return destination + QLatin1Char('/') + rip.folderName(); }

    // With both arguments left out, the functions are empty and the rip reads the mounted track
    // files. Passing readerOf(...) takes the sector-image path, and archiverOf(...) adds the disc
    // image.
    QString save(AudioCDRip::ReadSectors readSectors = {}, AudioCDRip::WriteArchive writeArchive = {}) {
        // The callback holds its own shared pointer to the recorder, so it doesn't depend on this
        // Rig for as long as the save, or a copy of the callback, is around.
        auto recorderCopy = recorder;
        AudioCDRip::ProgressCallback progress = [recorderCopy](AudioCDRip::Progress report) {
            return record(recorderCopy, report);
        };
        // Blocks until the save has ended. A failure comes out of this call as an exception, which
        // is what lets tests wrap rig.save() in failureOf.
        return syncWait(rip.save(destination, cleanup, readSectors, writeArchive, progress, token));
    }

    QStringList journalEntries() const { return entries(journal); }

    // Nothing left behind: no album folder, no staging folder, no journal entry.
    void expectNothingLeft(const QStringList &before = {}) const {
        // The default of an empty list fits a Rig whose destination started empty. The whole
        // listing is compared, so an album folder, a hidden staging folder or a stray file would
        // each show up.
        EXPECT_EQ(entries(destination), before);
        EXPECT_TRUE(journalEntries().isEmpty()) << journalEntries().join(QLatin1Char(',')).toStdString();
    }

    QByteArray trackPCM(int number) const { return disc.trackPCM(number); }
};

// ---- A fake secure reader ----

struct FakeReader {
    // Has to be the same disc the Rig was built from. The tracks written from the image are
    // computed from this copy, while the checks compare them with the Rig's own.
    test::FakeDisc disc;
    bool withArchive = false;
    // When false, the extraction still sends its progress reports but ends without an image, so
    // the save has to fall back to the mounted tracks.
    bool returnsImage = true;
    std::vector<int> written;                        // writeTrack calls, in order
    // One element per call of the archive writer, each holding the verified tracks that call was
    // given. The size therefore also tells how often the writer ran.
    std::vector<std::vector<AudioCDRipRecord::VerifiedTrack>> archived;
    std::vector<std::optional<AudioCDRip::SectorImage::Archive>> archives;
    // Sampled while the archive writer runs. With the listing of the published folder, it pins
    // down the scratch file's lifetime: there for the archive, gone before the album is published.
    bool scratchPresentAtArchive = false;
    // These lines go into the image and should appear in the report word for word, in place of the
    // two lines for mounted tracks.
    QStringList verification{QStringLiteral("Read method: secure CD-DA sector reads; two separate passes with "
                                            "targeted retries."),
                             QStringLiteral("Drive offset: +6 samples (test drive).")};
};

// Stands in for cutting one track out of the sector image. It notes the request before doing any
// work, so a hook can compare the number of tracks taken so far with the progress reported.
Task<void> fakeWriteTrack(std::shared_ptr<FakeReader> reader, int number, QString output, CancellationToken token) {
    reader->written.push_back(number);
    const test::FakeTrack *track = reader->disc.track(number);
    if (!track)
        throw PosixError(EINVAL);
    // Disc addresses start at 150 because of the two-second lead at 75 sectors a second, and a
    // sector holds 588 stereo frames. A track that starts at sector 172 thus begins at frame (172
    // - 150) * 588 = 12936 of the audio.
    const qint64 first = (track->start - 150) * 588;
    const qint64 frames = track->sectors * 588;
    // The lambda runs as blocking work away from this coroutine, so it captures plain copies of
    // the path and the numbers and doesn't reach into reader from there.
    auto job = BlockingAudioWork::run(BlockingAudioWork::disc(), token, [output, first, frames](BlockingAudioWork::Cancellation &) {
        // Never overwrite, as the real reader does.
        SafeFile::createExclusive(output);
        // Fills the file that the exclusive create has just claimed. Swapping the two steps would
        // make the create fail on the file just written.
        test::writeDiscAIFF(output, first, frames);
    });
    co_await std::move(job);
}

// Plays the whole extraction: a scratch file, two reports for each track, then the image. Two
// tracks therefore give four reports, or five with an archive, and the sector-image test counts on
// exactly these numbers and this order.
Task<std::optional<AudioCDRip::SectorImage>> fakeExtract(std::shared_ptr<FakeReader> reader, QString folder,
                                                         AudioCDRip::ProgressCallback progress,
                                                         CancellationToken token) {
    const QString scratch = folder + QStringLiteral("/cd-sectors.pcm");
    if (reader->returnsImage) {
        // The scratch content is a placeholder, because fakeWriteTrack takes its audio from the
        // fake disc. Only the file's presence and its later removal matter.
        auto create = onWorker([scratch] { SafeFile::writeAll(SafeFile::createExclusive(scratch).get(), QByteArray("pcm")); });
        co_await std::move(create);
    }
    const auto tracks = reader->disc.audioTracks();
    const int count = int(tracks.size());
    for (int i = 0; i < count; ++i) {
        // The disc's own track number goes into the report as the track, while i is the zero-based
        // position. For track 1 of two that is track 1, index 0, count 2.
        const int number = int(tracks[size_t(i)].number);
        const AudioCDRip::Progress read{Phase::reading, number, i, count, 0.0};
        co_await progress(read);
        const AudioCDRip::Progress verified{Phase::verifying, number, i, count, 1.0};
        co_await progress(verified);
        // Checked once the track's reports are out, so a hook that cancels at the verifying report
        // of track 1 ends the extraction before track 2 is announced.
        token.check();
    }
    // An empty result is not an error. It comes after the reports, so the save has already passed
    // on reading and verifying progress when it starts again with the mounted tracks.
    if (!reader->returnsImage)
        co_return std::nullopt;
    AudioCDRip::SectorImage image;
    image.scratchFile = scratch;
    image.verification = reader->verification;
    // The function outlives this coroutine, since the save calls it after the extraction has
    // returned. Capturing the shared pointer by value keeps the reader alive for those later
    // calls.
    image.writeTrack = [reader](int number, QString output, CancellationToken token) {
        return fakeWriteTrack(reader, number, output, token);
    };
    if (reader->withArchive) {
        AudioCDRip::SectorImage::Archive archive;
        // Any recognisable entry will do. The test checks that the same entry reaches the archive
        // writer, and nothing here interprets it.
        archive.indexes = {{2, 0, 1000}};
        archive.subchannelStatus = QStringLiteral("Index points read from the subchannel.");
        image.archive = archive;
        // The reader's own archiving report. The save sends another one later, when the archive is
        // written, so a rip with a disc image shows this phase twice: before and after the writing
        // reports.
        const AudioCDRip::Progress archiving{Phase::archiving, 0, 0, count, 1.0};
        co_await progress(archiving);
    }
    co_return image;
}

// Records what it was handed and makes an empty "Disc Image" folder, which is enough for the tests
// to see that the archive's place was carried into the published album.
Task<void> fakeWriteArchive(std::shared_ptr<FakeReader> reader, QString folder,
                            std::vector<AudioCDRipRecord::VerifiedTrack> tracks,
                            std::optional<AudioCDRip::SectorImage::Archive> archive, CancellationToken) {
    reader->archived.push_back(tracks);
    reader->archives.push_back(archive);
    reader->scratchPresentAtArchive = QFile::exists(folder + QStringLiteral("/cd-sectors.pcm"));
    auto create = onWorker([folder] {
        // mkdir fails if the folder is already there, so a second archive call for the same
        // staging folder would end the rip with an error instead of going unnoticed.
        if (::mkdir(QFile::encodeName(folder + QStringLiteral("/Disc Image")).constData(), 0755) != 0)
            throw PosixError(errno);
    });
    co_await std::move(create);
}

AudioCDRip::ReadSectors readerOf(std::shared_ptr<FakeReader> reader) {
    // This lambda only forwards to the coroutine. If it were a coroutine itself, its capture would
    // live in the lambda object and not in the coroutine frame, and could be gone by the time the
    // task resumes. As a parameter of fakeExtract, reader is kept in the frame.
    return [reader](QString folder, AudioCDRip::ProgressCallback progress, CancellationToken token) {
        return fakeExtract(reader, folder, progress, token);
    };
}

AudioCDRip::WriteArchive archiverOf(std::shared_ptr<FakeReader> reader) {
    return AudioCDRip::WriteArchive([reader](QString folder, std::vector<AudioCDRipRecord::VerifiedTrack> tracks,
                                             std::optional<AudioCDRip::SectorImage::Archive> archive,
                                             CancellationToken token) {
        return fakeWriteArchive(reader, folder, tracks, archive, token);
    });
}

// The format is given explicitly, so Qt ignores the extension in the path. That lets a test store
// PNG data under a .jpg name.
QString pngCover(const QString &path) {
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

// The report as the format lays it out, from the disc's own audio.
QString expectedReport(const Rig &rig, const QStringList &readMethod, bool archive,
                       const QStringList &fileStems) {
    // Builds the text independently of the ripper's own report code, so the comparison catches a
    // change in wording, order or line breaks. The second line is the planned folder name, even if
    // the album ends up under a numbered one.
    QStringList lines{QStringLiteral("Tavro CD Ripper · CD rip"), rig.rip.folderName(),
                      QStringLiteral("FLAC · 16-bit · ") + PlaybackMath::rate(44100) + QStringLiteral(" · Stereo")};
    lines += readMethod;
    if (archive)
        lines << QStringLiteral("Verified archive: Disc Image/Disc.flac and Disc Image/Disc.cue");
    // The table-of-contents digest is computed afresh from the file on the volume and not taken
    // from the plan. The release ID and disc number are constants because a Rig carries no
    // metadata, and the empty string at the end makes the blank line before the tracks.
    lines << QStringLiteral("MusicBrainz disc ID: ") + rig.rip.disc.musicBrainzID.value()
          << QStringLiteral("Tavro TOC SHA-256: ") + QString::fromLatin1(Digest::sha256(test::readFile(rig.volume.tableOfContentsPath())).toHex())
          << QStringLiteral("MusicBrainz release ID: Unavailable") << QStringLiteral("Disc number: 1") << QString();
    // The track number is taken from the position in the list, so the stems have to be given in
    // disc order from track 1 without gaps.
    for (int i = 0; i < fileStems.size(); ++i) {
        const QByteArray pcm = rig.trackPCM(i + 1);
        // A stereo frame of 16-bit audio takes four bytes. A track of 40 sectors has 40 * 588 =
        // 23520 frames in 94080 bytes, and the report gives the first of these numbers.
        QString line = fileStems[i] + QStringLiteral(" · ") + QString::number(pcm.size() / 4) +
                       QStringLiteral(" frames · PCM SHA-256 ") + hexOf(pcm);
        if (rig.rip.disc.preEmphasizedTracks.count(i + 1))
            line += QStringLiteral(" · CD pre-emphasis preserved");
        lines << line;
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// What the report says about the read method when no sector image was used, which includes the
// case where an extraction was tried but returned none.
const QStringList kMountedLines{
    QStringLiteral("Matching source reads with OS caching disabled. Decoded FLAC samples compared to the source."),
    QStringLiteral("Read method: mounted audio tracks. Drive offset correction unavailable.")};

// Every track FLAC passes `flac -t` and decodes to the disc's audio.
void expectTracksMatchDisc(const Rig &rig, const QString &folder, const QStringList &fileNames) {
    // flac -t shows that the stream agrees with itself, which a file holding the wrong audio could
    // also do. The comparison with the disc's PCM is what ties the file to the CD.
    for (int i = 0; i < fileNames.size(); ++i) {
        const QString path = folder + QLatin1Char('/') + fileNames[i];
        const auto tested = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("--silent"), path});
        EXPECT_EQ(tested.exitCode, 0) << fileNames[i].toStdString() << tested.err.toStdString();
        const QByteArray pcm = decodedByFlacTool(path, rig.dir.file(QStringLiteral("decoded.raw")));
        // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not both audio
        // buffers.
        EXPECT_TRUE(pcm == rig.trackPCM(i + 1)) << fileNames[i].toStdString();
    }
}

} // namespace

// ---- The main road ----

TEST(AudioCDRipSave, MountedTracksPublishAVerifiedAlbum) {
    auto fake = test::FakeDisc::audio({40, 31, 25});
    // Set before the Rig is built, because its constructor writes the volume and loads the plan
    // from it. A change to fake afterwards would not reach either.
    fake.track(2)->preEmphasis = true;
    Rig rig(fake);
    // The titles cover two naming rules. A title of dots alone leaves no usable name, so the file
    // becomes "02 Track 02". In "AC/DC: Live?" the slash, the colon and the question mark each
    // turn into a hyphen, giving "03 AC-DC- Live-".
    rig.rip.tracks[1].title = QStringLiteral("...");
    rig.rip.tracks[2].title = QStringLiteral("AC/DC: Live?");
    rig.rip.artwork = pngCover(rig.dir.file(QStringLiteral("art.jpg"))); // a PNG, whatever its name says

    const QString published = rig.save();

    EXPECT_EQ(published, rig.folderPath());
    const QStringList names{QStringLiteral("01 Song 1.flac"), QStringLiteral("02 Track 02.flac"),
                            QStringLiteral("03 AC-DC- Live-.flac")};
    // The listing is sorted with capitals before small letters, which puts "Rip Verification.txt"
    // ahead of "cover.png". The extension of the cover follows its content, not the .jpg name of
    // the source.
    EXPECT_EQ(entries(published), (QStringList{names[0], names[1], names[2], QStringLiteral("Rip Verification.txt"),
                                               QStringLiteral("cover.png")}));
    // The album is the only entry left in the destination, hidden ones included, so the staging
    // folder was moved and not copied.
    EXPECT_EQ(entries(rig.destination), QStringList{rig.rip.folderName()});
    EXPECT_TRUE(rig.journalEntries().isEmpty());
    EXPECT_TRUE(test::readFile(published + QStringLiteral("/cover.png")) == test::readFile(*rig.rip.artwork));

    expectTracksMatchDisc(rig, published, names);
    const QString report = QString::fromUtf8(test::readFile(published + QStringLiteral("/Rip Verification.txt")));
    EXPECT_EQ(report.toStdString(),
              expectedReport(rig, kMountedLines, false,
                             {QStringLiteral("01 Song 1"), QStringLiteral("02 Track 02"), QStringLiteral("03 AC-DC- Live-")})
                  .toStdString());

    // The record reader takes the report back as this rip.
    const auto recordRead = AudioCDRipRecord::read(published);
    // Fatal, because the lines below dereference the record. The same goes for the list of
    // verified tracks and its size.
    ASSERT_TRUE(recordRead);
    EXPECT_EQ(recordRead->title, rig.rip.folderName());
    EXPECT_EQ(recordRead->coverFile, QStringLiteral("cover.png"));
    ASSERT_TRUE(recordRead->verifiedTracks);
    ASSERT_EQ(recordRead->verifiedTracks->size(), 3u);
    EXPECT_EQ(recordRead->verifiedTracks->at(1).fileName, names[1]);
    // Track 2 was made 31 sectors long, so its line in the report has to read back as 31 * 588 =
    // 18228 frames.
    EXPECT_EQ(recordRead->verifiedTracks->at(1).frames, 31 * 588);
    EXPECT_EQ(recordRead->tocSHA256, rig.rip.disc.id.tableOfContentsHex());

    // Reports in order: every track read, then every track verified, then saving; each read starts at 0.
    const auto &reports = rig.recorder->reports;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (AudioCDRip::Progress{Phase::saving, 0, 0, 3, 1.0}));
    // Keeps just the reports with a fraction of exactly 0.0, which mark the start of a track in a
    // pass. Three tracks read twice give six entries. A repeated read would add one, and verifying
    // each track straight after reading it would change the order.
    std::vector<std::pair<Phase, int>> starts;
    for (const auto &report : reports) {
        EXPECT_EQ(report.count, 3);
        if (report.phase != Phase::saving && report.trackFraction == 0.0)
            starts.emplace_back(report.phase, report.track);
        if (report.phase != Phase::saving) {
            EXPECT_EQ(report.index, report.track - 1);
        }
    }
    EXPECT_EQ(starts, (std::vector<std::pair<Phase, int>>{{Phase::reading, 1}, {Phase::reading, 2}, {Phase::reading, 3},
                                                          {Phase::verifying, 1}, {Phase::verifying, 2},
                                                          {Phase::verifying, 3}}));
}

TEST(AudioCDRipSave, TakenFolderNamesPublishUnderTheNextNumber) {
    Rig rig(test::FakeDisc::audio({12}));
    const QString name = rig.rip.folderName();
    // One taken name holds a file and the other is an empty folder. Both have to be skipped, and
    // the first has to keep its content, which is why "keep" is looked for afterwards.
    QDir(rig.destination).mkdir(name);
    QDir(rig.destination).mkdir(name + QStringLiteral(" (2)"));
    QFile::copy(rig.volume.tableOfContentsPath(), rig.destination + QLatin1Char('/') + name + QStringLiteral("/keep"));

    const QString published = rig.save();

    EXPECT_EQ(published, rig.destination + QLatin1Char('/') + name + QStringLiteral(" (3)"));
    const QString report = QString::fromUtf8(test::readFile(published + QStringLiteral("/Rip Verification.txt")));
    // The second line of the report holds the name without a number although the folder got "
    // (3)": the text follows the plan, not the place where the album ended up.
    EXPECT_EQ(report.split(QLatin1Char('\n')).value(1), name);
    EXPECT_EQ(entries(rig.destination + QLatin1Char('/') + name), QStringList{QStringLiteral("keep")});
    EXPECT_TRUE(rig.journalEntries().isEmpty());
}

TEST(AudioCDRipSave, AllNamesTakenFailsAndRemovesTheStagingFolder) {
    Rig rig(test::FakeDisc::audio({5}));
    const QString name = rig.rip.folderName();
    QStringList before{name};
    QDir(rig.destination).mkdir(name);
    // With the plain name this takes 999 names, up to " (999)", which is the last one the ripper
    // tries. One free number in this range would let the rip succeed.
    for (int n = 2; n <= 999; ++n) {
        before << name + QStringLiteral(" (%1)").arg(n);
        QDir(rig.destination).mkdir(before.last());
    }
    // Both lists are sorted by the same function before they are compared, so it doesn't matter
    // how the directory listing orders " (10)" and " (2)".
    before.sort();
    EXPECT_EQ(failureOf([&] { rig.save(); }),
              QStringLiteral("Too many albums with this folder name. Choose a different destination."));
    QStringList after = entries(rig.destination);
    after.sort();
    EXPECT_EQ(after, before);
    EXPECT_TRUE(rig.journalEntries().isEmpty());
}

// ---- The sector-image path ----

TEST(AudioCDRipSave, SectorImageTracksAreWrittenOnceAndTheScratchFileDeleted) {
    struct Case {
        bool archive;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.archive);
        auto fake = test::FakeDisc::audio({22, 17});
        Rig rig(fake);
        auto reader = std::make_shared<FakeReader>();
        reader->disc = fake;
        reader->withArchive = c.archive;

        const QString published = rig.save(readerOf(reader), c.archive ? archiverOf(reader) : AudioCDRip::WriteArchive());

        // Each track is taken from the image exactly once. The image has been verified by the
        // reader, so there is no second pass over the tracks here.
        EXPECT_EQ(reader->written, (std::vector<int>{1, 2}));
        QStringList expected{QStringLiteral("01 Song 1.flac"), QStringLiteral("02 Song 2.flac"),
                             QStringLiteral("Rip Verification.txt")};
        // "Disc Image" sorts after the numbered tracks and before "Rip Verification.txt", hence
        // position 2.
        if (c.archive)
            expected.insert(2, QStringLiteral("Disc Image"));
        // The full listing also shows that cd-sectors.pcm, which the reader put into the staging
        // folder, was not published with the album.
        EXPECT_EQ(entries(published), expected);
        expectTracksMatchDisc(rig, published, {QStringLiteral("01 Song 1.flac"), QStringLiteral("02 Song 2.flac")});
        const QString report = QString::fromUtf8(test::readFile(published + QStringLiteral("/Rip Verification.txt")));
        EXPECT_EQ(report.toStdString(),
                  expectedReport(rig, reader->verification, c.archive, {QStringLiteral("01 Song 1"), QStringLiteral("02 Song 2")})
                      .toStdString());

        // The reader's reports, then each track written and checked (at its start and once done), then
        // archiving (with a disc image), then saving.
        const auto &reports = rig.recorder->reports;
        // Four reports from the reader, four for writing two tracks and one for saving make 9.
        // With an archive come the reader's own archiving report and the save's, which makes 11.
        // The assertion is fatal because the lines below index into the list.
        ASSERT_EQ(reports.size(), size_t(4 + (c.archive ? 1 : 0) + 4 + (c.archive ? 1 : 0) + 1));
        const size_t written = c.archive ? 5 : 4;
        if (c.archive)
            EXPECT_EQ(reports[4].phase, Phase::archiving); // the reader's own
        else
            EXPECT_EQ(reports[3].phase, Phase::verifying);
        const std::vector<AudioCDRip::Progress> writing(reports.begin() + long(written), reports.begin() + long(written) + 4);
        EXPECT_EQ(writing, (std::vector<AudioCDRip::Progress>{{Phase::writing, 1, 0, 2, 0.0},
                                                              {Phase::writing, 1, 0, 2, 1.0},
                                                              {Phase::writing, 2, 1, 2, 0.0},
                                                              {Phase::writing, 2, 1, 2, 1.0}}));
        // The second of two tracks, itself at 1.0, has to bring the progress of the whole phase to
        // exactly 1.0, so a progress bar ends full.
        EXPECT_EQ(writing.back().fraction(), 1.0);
        if (c.archive) {
            EXPECT_EQ(reports[reports.size() - 2], (AudioCDRip::Progress{Phase::archiving, 0, 0, 2, 1.0}));
            ASSERT_EQ(reader->archived.size(), 1u);
            EXPECT_EQ(reader->archived[0].size(), 2u);
            EXPECT_EQ(reader->archived[0][1].fileName, QStringLiteral("02 Song 2.flac"));
            EXPECT_EQ(reader->archived[0][1].pcmSHA256, hexOf(rig.trackPCM(2)));
            ASSERT_TRUE(reader->archives[0]);
            EXPECT_EQ(reader->archives[0]->indexes, (std::vector<AudioCDRip::SectorImage::Archive::Index>{{2, 0, 1000}}));
            EXPECT_TRUE(reader->scratchPresentAtArchive);
        }
        EXPECT_EQ(reports.back(), (AudioCDRip::Progress{Phase::saving, 0, 0, 2, 1.0}));
    }
}

TEST(AudioCDRipSave, SectorImageWritingReportsFollowTheWork) {
    // A track's report comes before its audio is taken from the image and, once done, after its
    // file is checked; a rip cancelled at such a report leaves nothing.
    struct Case {
        const char *name;
        bool cancelAtSecond;
    };
    for (const Case c : {Case{"to the end", false}, Case{"cancelled while writing", true}}) {
        SCOPED_TRACE(c.name);
        auto fake = test::FakeDisc::audio({12, 9, 10});
        Rig rig(fake);
        auto reader = std::make_shared<FakeReader>();
        reader->disc = fake;
        // Pairing the two values shows the order of events: {0.0, 1} means that a track was
        // announced while just one had been taken from the image, so its own audio had not been
        // touched yet.
        std::vector<std::pair<double, size_t>> seen; // fraction, tracks taken from the image by then
        rig.recorder->hook = [&](const AudioCDRip::Progress &report) {
            if (report.phase != Phase::writing)
                return;
            EXPECT_EQ(report.track, report.index + 1);
            seen.emplace_back(report.trackFraction, reader->written.size());
            // Index 1 at 0.0 is the announcement of the second track. Cancelling here has to stop
            // the rip before that track's audio is written.
            if (c.cancelAtSecond && report.index == 1 && report.trackFraction == 0.0)
                rig.token.cancel();
        };
        if (c.cancelAtSecond) {
            EXPECT_EQ(failureOf([&] { rig.save(readerOf(reader)); }), kCancelled);
            rig.expectNothingLeft();
            // The list ends with the announcement of track 2. The count stays at 1 in the last
            // pair, and track 3 is never announced.
            EXPECT_EQ(seen, (std::vector<std::pair<double, size_t>>{{0.0, 0}, {1.0, 1}, {0.0, 1}}));
        } else {
            rig.save(readerOf(reader));
            EXPECT_EQ(seen, (std::vector<std::pair<double, size_t>>{{0.0, 0}, {1.0, 1}, {0.0, 1}, {1.0, 2}, {0.0, 2}, {1.0, 3}}));
        }
    }
}

TEST(AudioCDRipSave, AnExtractionWithoutAnImageFallsBackToTheMountedTracks) {
    auto fake = test::FakeDisc::audio({9, 8});
    Rig rig(fake);
    auto reader = std::make_shared<FakeReader>();
    reader->disc = fake;
    reader->returnsImage = false;
    // A second object used purely to record the archive calls, so they can't be mixed up with
    // anything the extraction stored in reader.
    auto archiveRecorder = std::make_shared<FakeReader>();

    const QString published = rig.save(readerOf(reader), archiverOf(archiveRecorder));

    EXPECT_TRUE(reader->written.empty());
    const QString report = QString::fromUtf8(test::readFile(published + QStringLiteral("/Rip Verification.txt")));
    // The archive line is expected along with the mounted read method: a missing sector image
    // changes how the tracks are read, but the archive is still written.
    EXPECT_EQ(report.toStdString(),
              expectedReport(rig, kMountedLines, true, {QStringLiteral("01 Song 1"), QStringLiteral("02 Song 2")}).toStdString());
    ASSERT_EQ(archiveRecorder->archives.size(), 1u);
    EXPECT_FALSE(archiveRecorder->archives[0]); // no archive data on the mounted-track path
    EXPECT_EQ(entries(published), (QStringList{QStringLiteral("01 Song 1.flac"), QStringLiteral("02 Song 2.flac"),
                                               QStringLiteral("Disc Image"), QStringLiteral("Rip Verification.txt")}));
}

// ---- The second pass ----

TEST(AudioCDRipSave, RepeatReadsMustAgreeWithTheFirstRead) {
    struct Case {
        // Verification allows three reads of a track. With 1 or 2 differing reads the last allowed
        // one still matches, and with 3 the rip has to give up.
        int differingReads; // repeat reads of track 2 that differ before it is restored
        QString failure;
    };
    for (const Case &c : {Case{1, QStringLiteral("<none>")}, Case{2, QStringLiteral("<none>")},
                          Case{3, QStringLiteral("Track 2 returned different audio on repeat reads. Clean the disc and try again.")}}) {
        SCOPED_TRACE(c.differingReads);
        auto fake = test::FakeDisc::audio({10, 11, 12});
        Rig rig(fake);
        int attempts = 0;
        // Acts at the start of each verifying read of track 2, before the file is opened, so the
        // change applies to that very read.
        rig.recorder->hook = [&](const AudioCDRip::Progress &report) {
            if (report.phase != Phase::verifying || report.track != 2 || report.trackFraction != 0.0)
                return;
            ++attempts;
            // The other audio has the same length, 11 * 588 = 6468 frames. A length check can't
            // tell the two apart, so it is the comparison of the samples that has to notice.
            if (attempts == 1)
                test::writeAIFF(rig.volume.trackPath(2), test::generatedPcm(11 * 588, 99));
            // Puts the right audio back in time for the read after the last differing one. For 1
            // that is the second attempt, for 2 the third. For 3 it would be a fourth attempt,
            // which never comes, so the track stays wrong.
            if (attempts == c.differingReads + 1)
                rig.volume.writeTrackFile(QStringLiteral("2 Audio Track.aiff"), 2);
        };
        EXPECT_EQ(failureOf([&] { rig.save(); }), c.failure);
        // Gives 2, 3 and 3 attempts for the three cases: reading stops at the first match, and
        // after three tries at the latest.
        EXPECT_EQ(attempts, std::min(c.differingReads + 1, 3));
        if (c.differingReads < 3) {
            EXPECT_EQ(entries(rig.destination), QStringList{rig.rip.folderName()});
        } else {
            rig.expectNothingLeft();
            // Track 3 was never verified.
            for (const auto &report : rig.recorder->reports)
                EXPECT_FALSE(report.phase == Phase::verifying && report.track == 3);
        }
    }
}

// ---- Failures ----

TEST(AudioCDRipSave, FailuresLeaveNoAlbumNoStagingFolderAndNoJournalEntry) {
    struct Case {
        const char *name;
        // Runs on every progress report; returns true once it has acted.
        std::function<void(Rig &, const AudioCDRip::Progress &)> onReport;
        // Runs on the finished Rig before the save starts, for damage that has to be in place from
        // the beginning. The reports, in contrast, are used to reach a moment within the rip.
        std::function<void(Rig &)> before;
        QString failure;
    };
    // Builds a hook that acts when the given phase starts on the given track. It waits for a
    // fraction of 0.0, so later reports within the same track don't trigger it.
    const auto atReport = [](Phase phase, int track, std::function<void(Rig &)> act) {
        return [phase, track, act](Rig &rig, const AudioCDRip::Progress &report) {
            if (report.phase == phase && report.track == track && report.trackFraction == 0.0)
                act(rig);
        };
    };
    const auto cancel = [](Rig &rig) { rig.token.cancel(); };
    // Track 2 is 9 sectors or 5292 frames long, and chopping four bytes leaves 5291, the smallest
    // possible shortfall. A changed table of contents and a deleted one both count as a removed
    // disc.
    const std::vector<Case> cases{
        {"one frame short", {},
         [](Rig &rig) { test::writeAIFF(rig.volume.trackPath(2), rig.trackPCM(2).chopped(4)); },
         QStringLiteral("source.aiff does not contain the expected 16-bit CD audio at ") + PlaybackMath::rate(44100) +
             QStringLiteral(".")},
        {"disc removed between tracks",
         atReport(Phase::reading, 2, [](Rig &rig) { rig.volume.writeTableOfContents("another disc"); }), {}, kRemoved},
        {"disc removed before the second pass",
         atReport(Phase::reading, 3, [](Rig &rig) { QFile::remove(rig.volume.tableOfContentsPath()); }), {}, kRemoved},
        {"track file gone", {}, [](Rig &rig) { QFile::remove(rig.volume.trackPath(3)); },
         QStringLiteral("Couldn’t read track 3. ")},
        {"cancelled before the rip", {}, cancel, kCancelled},
        {"cancelled while reading", atReport(Phase::reading, 1, cancel), {}, kCancelled},
        {"cancelled while reading a later track", atReport(Phase::reading, 3, cancel), {}, kCancelled},
        {"cancelled while verifying", atReport(Phase::verifying, 2, cancel), {}, kCancelled},
        {"cancelled at saving", [cancel](Rig &rig, const AudioCDRip::Progress &report) {
             // Written by hand because atReport would not fire here: the saving report comes with
             // a fraction of 1.0, not 0.0. It is the last report, so this is the latest point at
             // which a hook can cancel.
             if (report.phase == Phase::saving)
                 cancel(rig);
         }, {}, kCancelled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(test::FakeDisc::audio({14, 9, 11}));
        if (c.before)
            c.before(rig);
        // The hook is stored in the recorder that the Rig itself owns, and it refers back to the
        // Rig and the case. Both live until the end of this round of the loop, after the save has
        // returned.
        Rig *rigPointer = &rig;
        if (c.onReport)
            rig.recorder->hook = [rigPointer, &c](const AudioCDRip::Progress &report) { c.onReport(*rigPointer, report); };
        const QString failure = failureOf([&] { rig.save(); });
        // An expected text that ends in a full stop and a space is just the beginning of the
        // message. What follows is the reason for the failed read, which the test leaves open.
        if (c.failure.endsWith(QLatin1String(". ")))
            EXPECT_TRUE(failure.startsWith(c.failure)) << failure.toStdString();
        else
            EXPECT_EQ(failure, c.failure);
        rig.expectNothingLeft();
    }
}

TEST(AudioCDRipSave, CancellingTheExtractionLeavesNothing) {
    auto fake = test::FakeDisc::audio({6, 6});
    Rig rig(fake);
    auto reader = std::make_shared<FakeReader>();
    reader->disc = fake;
    // Cancels at the first verifying report. The reader checks the token right after it, so no
    // image is returned and no track is taken from one.
    rig.recorder->hook = [&](const AudioCDRip::Progress &report) {
        if (report.phase == Phase::verifying && report.track == 1)
            rig.token.cancel();
    };
    EXPECT_EQ(failureOf([&] { rig.save(readerOf(reader)); }), kCancelled);
    EXPECT_TRUE(reader->written.empty());
    rig.expectNothingLeft();
}

TEST(AudioCDRipSave, ADestinationGoneMidwayIsReportedAndCleanedOnceItIsBack) {
    Rig rig(test::FakeDisc::audio({10, 10, 10}));
    // Next to the destination in the same temporary folder, so moving it is a plain rename. The
    // folder keeps its inode, which the journal uses to find it again.
    const QString away = rig.dir.file(QStringLiteral("Music away"));
    rig.recorder->hook = [&](const AudioCDRip::Progress &report) {
        if (report.phase == Phase::reading && report.track == 2 && report.trackFraction == 0.0) {
            // A fatal assertion inside a lambda leaves just the lambda. If the rename failed, the
            // rip would carry on, and the test would go wrong at the expected message too.
            ASSERT_TRUE(QDir().rename(rig.destination, away));
        }
    };
    EXPECT_EQ(failureOf([&] { rig.save(); }), kDisconnected);
    // The track read after the report never started.
    for (const auto &report : rig.recorder->reports)
        EXPECT_NE(report.track, 3);

    // The staging folder could not be removed while the destination was away; the entry stays.
    EXPECT_EQ(rig.journalEntries().size(), 1);
    // The destination was moved with the unfinished rip inside it, so the hidden staging folder
    // has to be the one thing in there.
    ASSERT_EQ(entries(away).size(), 1);
    EXPECT_TRUE(entries(away).first().startsWith(QStringLiteral(".Tavro-CD-Rip-")));

    // Back again: the next recovery removes both.
    ASSERT_TRUE(QDir().rename(away, rig.destination));
    // Recovery is run by hand here, as a later start of a rip would need it. With the folder back
    // at its recorded path it can remove the staging folder first and then has no reason to keep
    // the entry.
    syncWait(rig.cleanup.recover());
    rig.expectNothingLeft();
}

TEST(AudioCDRipSave, TracksThatAreNotTheMountedDiscsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char *name;
        std::function<void(AudioCDRip &)> change;
        QString failure;
    };
    const auto duration = [](double seconds) {
        // Changes the second track alone, so the check has to look beyond the first one.
        return [seconds](AudioCDRip &rip) { rip.tracks[1].duration = seconds; };
    };
    // The limit for a duration is inclusive: 6000.5 seconds is refused as a missing track, while
    // 6000 passes and fails on the next check instead. Infinity and not-a-number are listed
    // because they need care in range comparisons; every ordinary comparison with the latter is
    // false.
    const std::vector<Case> cases{
        {"no tracks", [](AudioCDRip &rip) { rip.tracks.clear(); }, kMissing},
        {"another order", [](AudioCDRip &rip) { std::swap(rip.tracks[0], rip.tracks[1]); }, kMissing},
        {"a track left out", [](AudioCDRip &rip) { rip.tracks.pop_back(); }, kMissing},
        {"another disc's track", [](AudioCDRip &rip) { rip.tracks[0].audioCD->tableOfContents = QByteArray(32, 'x'); }, kMissing},
        {"no disc on a track", [](AudioCDRip &rip) { rip.tracks[0].audioCD.reset(); }, kMissing},
        {"not every track available", [](AudioCDRip &rip) { rip.disc.allAudioTracksAvailable = false; }, kMissing},
        {"negative", duration(-1), kMissing},
        {"over 6,000 s", duration(6000.5), kMissing},
        {"infinite", duration(std::numeric_limits<double>::infinity()), kMissing},
        {"not a number", duration(std::nan("")), kMissing},
        // Passes the track test and then meets the changed table of contents.
        {"exactly 6,000 s", duration(6000), kRemoved},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(test::FakeDisc::audio({3, 3}));
        c.change(rig.rip);
        // The table of contents is changed in every case. A plan that passes the track test then
        // fails with kRemoved, so getting kMissing proves that the tracks were checked before the
        // disc was looked at again.
        rig.volume.writeTableOfContents("changed");
        EXPECT_EQ(failureOf([&] { rig.save(); }), c.failure);
        rig.expectNothingLeft();
        // Needed on top of expectNothingLeft, since a journal folder that doesn't exist and one
        // that is empty both give an empty listing.
        EXPECT_FALSE(QFile::exists(rig.journal));
    }
}

TEST(AudioCDRipSave, AMissingDestinationIsPassedOnWithoutAJournalEntry) {
    Rig rig(test::FakeDisc::audio({3}));
    QDir(rig.destination).removeRecursively();
    // The plain system error comes through, not a user-facing message, and it arises before an
    // entry has been written to the journal.
    EXPECT_EQ(failureOf([&] { rig.save(); }), QStringLiteral("<posix %1>").arg(ENOENT));
    EXPECT_TRUE(rig.journalEntries().isEmpty());
}

// A destination that takes no new folder fails the rip before the disc is read, with a message
// that names the folder and the way out. A read-only file system needs a mount of its own: the
// test runs itself again in a private mount namespace over a read-only tmpfs.
TEST(AudioCDRipSave, ADestinationThatCannotBeWrittenIsNamedWithTheWayOut) {
    const auto expected = [](const QString &folder, const QString &reason) {
        return QStringLiteral("The folder “%1” can’t be written to. %2 Use Choose Folder… to pick another folder.")
            .arg(folder, reason);
    };
    const auto failsNamingIt = [&](const QString &folder, const QString &reason) {
        Rig rig(test::FakeDisc::audio({3}));
        // Replaced after construction, because the constructor makes the Rig's own destination and
        // this folder has to be the one under test.
        rig.destination = folder;
        EXPECT_EQ(failureOf([&] { rig.save(); }), expected(folder, reason));
        for (const auto &report : rig.recorder->reports)
            EXPECT_NE(report.phase, Phase::reading);
        rig.expectNothingLeft();
    };
    // Set just for the child process started at the end of this test. It tells the second run that
    // the folder is already mounted read-only.
    const QString given = qEnvironmentVariable("TAVRO_TEST_READ_ONLY_DESTINATION");
    if (!given.isEmpty()) { // the run inside the mount namespace
        failsNamingIt(given, QStringLiteral("Read-only file system."));
        // Without this return the child would go on to start a child of its own.
        return;
    }

    test::TempDir dir;
    const QString folder = dir.file(QStringLiteral("Read-only Music"));
    QDir().mkpath(folder);
    if (::geteuid() != 0) { // permissions hold only for others than root
        ::chmod(QFile::encodeName(folder).constData(), 0555);
        // Mode 0555 still allows reading, so the check for leftovers can list the folder although
        // nothing can be created in it.
        failsNamingIt(folder, QStringLiteral("Permission denied."));
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    }

    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    // A trial run of the same mount. It fails where the user may not create namespaces or mounts,
    // and the test is then skipped. Private propagation keeps the mount from showing outside, and
    // it disappears with the namespace when the command ends.
    if (unshare.isEmpty() || QProcess::execute(unshare, {QStringLiteral("-m"), QStringLiteral("--propagation"),
                                                         QStringLiteral("private"), QStringLiteral("mount"),
                                                         QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                         QStringLiteral("-o"), QStringLiteral("ro"),
                                                         QStringLiteral("tmpfs"), folder}) != 0)
        GTEST_SKIP() << "no private mount namespace with a mount of its own here";
    QProcess child;
    // Starts from the current environment because setProcessEnvironment replaces all of it. With
    // the one variable alone the child would lose PATH and the rest.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TAVRO_TEST_READ_ONLY_DESTINATION"), folder);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The "sh" after the script becomes $0 and the folder $1. The script mounts there, shifts the
    // folder away and runs what remains: this test program with its filter. The quotes protect the
    // space in the folder's name, and exec makes the program's exit code the one seen here.
    child.start(unshare, {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                          QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount -t tmpfs -o ro tmpfs \"$1\" && shift && exec \"$@\""), QStringLiteral("sh"),
                          folder, QCoreApplication::applicationFilePath(),
                          QStringLiteral("--gtest_filter=AudioCDRipSave.ADestinationThatCannotBeWrittenIsNamedWithTheWayOut")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code alone is not enough, because gtest also reports success if the filter matches
    // no test. After renaming this test without changing the filter, the output would speak of 0
    // tests and fail here.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST(AudioCDRipSave, ADestinationReachedThroughASymbolicLinkPublishesInItsTarget) {
    Rig rig(test::FakeDisc::audio({4}));
    const QString link = rig.dir.file(QStringLiteral("Music link"));
    ASSERT_TRUE(QFile::link(rig.destination, link));
    rig.destination = link;
    const QString published = rig.save();
    // The returned path goes through the real folder "Music" and not through the link, so the
    // destination is resolved before the album's path is built.
    EXPECT_EQ(published, rig.dir.file(QStringLiteral("Music/")) + rig.rip.folderName());
}

// ---- Publishing ----

TEST(AudioCDRipPublish, TakesTheFirstFreeNameAndNeverReplacesAnything) {
    struct Case {
        const char *name;
        QStringList folders; // existing folders ("*" marks an empty one)
        QStringList files;   // existing regular files
        QString expected;    // suffix after the folder name
    };
    // The empty folder has a case of its own because a plain POSIX rename replaces an empty
    // directory without complaint. In the gap case " (3)" is taken but " (2)" is free, so the
    // numbers are tried upwards from 2 and not counted on from the highest.
    const std::vector<Case> cases{
        {"free", {}, {}, QString()},
        {"taken", {QStringLiteral("")}, {}, QStringLiteral(" (2)")},
        {"taken by an empty folder", {QStringLiteral("*")}, {}, QStringLiteral(" (2)")},
        {"taken by a file", {}, {QStringLiteral("")}, QStringLiteral(" (2)")},
        {"first two taken", {QStringLiteral(""), QStringLiteral(" (2)")}, {}, QStringLiteral(" (3)")},
        {"a gap", {QStringLiteral(""), QStringLiteral(" (3)")}, {}, QStringLiteral(" (2)")},
    };
    // Both ways of publishing have to give the same results: an exclusive rename of the staging
    // folder, and the mode that claims a new folder and moves the content into it.
    for (bool moveMode : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (moveMode ? " (move)" : " (rename)"));
            test::TempDir dir;
            AudioCDRip rip;
            rip.album = QStringLiteral("Album");
            const QString destination = dir.file(QStringLiteral("dest"));
            dir.write(QStringLiteral("dest/.staging/01 Track.flac"), "audio");
            QStringList expectedEntries{QStringLiteral(".staging")};
            // Taken by value, because remove() below changes the string. "*" becomes "Album" as an
            // empty folder, and " (2)" becomes "Album (2)" with a file in it.
            for (QString folder : c.folders) {
                const bool empty = folder.startsWith(QLatin1Char('*'));
                folder = QStringLiteral("Album") + folder.remove(QLatin1Char('*'));
                if (empty)
                    QDir(destination).mkdir(folder);
                else
                    dir.write(QStringLiteral("dest/") + folder + QStringLiteral("/old"), "old");
            }
            for (const QString &file : c.files)
                dir.write(QStringLiteral("dest/Album") + file, "file");
            const QStringList before = entries(destination);

            AudioCDRipDestination handle(destination);
            // Calls publish directly, without a save. The staging folder is given by its name
            // within the opened destination, and the plan needs no more than an album title for
            // this.
            const QString published = rip.publish(QStringLiteral(".staging"), handle, CancellationToken(), moveMode);

            EXPECT_EQ(published, destination + QStringLiteral("/Album") + c.expected);
            EXPECT_EQ(entries(published), QStringList{QStringLiteral("01 Track.flac")});
            QStringList after = entries(destination);
            // What should remain is the earlier listing with the staging folder taken out and the
            // new album added. Any other difference, such as a claimed folder left behind, fails
            // the comparison.
            QStringList expected = before;
            expected.removeAll(QStringLiteral(".staging"));
            expected.append(QStringLiteral("Album") + c.expected);
            expected.sort();
            after.sort();
            EXPECT_EQ(after, expected);
            // Existing folders keep what they held.
            for (const QString &folder : c.folders) {
                if (!folder.startsWith(QLatin1Char('*'))) {
                    EXPECT_EQ(entries(destination + QStringLiteral("/Album") + folder), QStringList{QStringLiteral("old")});
                } else {
                    EXPECT_TRUE(entries(destination + QStringLiteral("/Album") + QString(folder).remove(QLatin1Char('*'))).isEmpty());
                }
            }
        }
    }
}

TEST(AudioCDRipPublish, RefusesADestinationThatIsNoLongerTheOpenedFolder) {
    for (bool moveMode : {false, true}) {
        test::TempDir dir;
        AudioCDRip rip;
        rip.album = QStringLiteral("Album");
        const QString destination = dir.file(QStringLiteral("dest"));
        dir.write(QStringLiteral("dest/.staging/file"), "x");
        // Opened before the swap, so the handle refers to the folder that is then renamed, while
        // the same path leads to a different, new folder.
        AudioCDRipDestination handle(destination);
        // Another folder now stands at the destination's path.
        ASSERT_TRUE(QDir().rename(destination, dir.file(QStringLiteral("old dest"))));
        QDir().mkpath(destination);
        EXPECT_EQ(failureOf([&] { rip.publish(QStringLiteral(".staging"), handle, CancellationToken(), moveMode); }),
                  kDisconnected);
        // Nothing may be put into the folder that took the old one's place, not even an empty
        // album folder.
        EXPECT_TRUE(entries(destination).isEmpty());

        CancellationToken cancelled;
        cancelled.cancel();
        // The destination is still the wrong one here, yet the result is a cancellation: the token
        // is looked at before the destination is.
        EXPECT_EQ(failureOf([&] { rip.publish(QStringLiteral(".staging"), handle, cancelled, moveMode); }), kCancelled);
    }
}

// The album's name is synced to disk before publishing returns (and the journal forgets the rip):
// otherwise a power cut could bring the staging folder back for the recovery to delete.
TEST(AudioCDRipPublish, TheNewNameIsOnDiskBeforePublishingReturns) {
    for (bool moveMode : {false, true}) {
        SCOPED_TRACE(moveMode ? "move" : "rename");
        test::TempDir dir;
        AudioCDRip rip;
        rip.album = QStringLiteral("Album");
        const QString destination = dir.file(QStringLiteral("dest"));
        dir.write(QStringLiteral("dest/.staging/01 Track.flac"), "audio");
        AudioCDRipDestination handle(destination);
        bool syncedAfterRename = false;
        {
            // A sync of the destination counts only if the album's name is already there at that
            // moment. One that happens before the rename or the claim would not put the new name
            // on disk. The inner scope ends the watch as soon as publishing has returned.
            const test::SyncWatch watch([&](const QString &path) {
                if (path == destination && QFileInfo::exists(destination + QStringLiteral("/Album")))
                    syncedAfterRename = true;
            });
            rip.publish(QStringLiteral(".staging"), handle, CancellationToken(), moveMode);
        }
        EXPECT_TRUE(syncedAfterRename);
    }
}

// Move mode journals each name it claims before the claiming folder exists, so a rip killed in
// between leaves no folder the recovery does not know of; names already in use are not claimed.
TEST(AudioCDRipPublish, AClaimIsRecordedBeforeItsFolderIsMade) {
    for (bool moveMode : {false, true}) {
        SCOPED_TRACE(moveMode ? "move" : "rename");
        test::TempDir dir;
        AudioCDRip rip;
        rip.album = QStringLiteral("Album");
        const QString destination = dir.file(QStringLiteral("dest"));
        dir.write(QStringLiteral("dest/.staging/01 Track.flac"), "audio");
        dir.write(QStringLiteral("dest/Album/old"), "old");
        QDir(destination).mkdir(QStringLiteral("Album (2)")); // someone's empty folder
        AudioCDRipDestination handle(destination);
        QStringList claims;
        const QString published =
            rip.publish(QStringLiteral(".staging"), handle, CancellationToken(), moveMode, [&](const QString &name) {
                // Runs at the moment of the claim, so the check sees the folder's state then.
                // Looking after publishing would be too late, since the album exists by that time
                // in either case.
                EXPECT_FALSE(QFileInfo::exists(destination + QLatin1Char('/') + name)) << name.toStdString();
                claims.append(name);
            });
        EXPECT_EQ(published, destination + QStringLiteral("/Album (3)"));
        // An exclusive rename claims nothing.
        EXPECT_EQ(claims, moveMode ? QStringList{QStringLiteral("Album (3)")} : QStringList{});
    }
}

// ---- Report text ----

TEST(AudioCDRipReport, HeaderLinesFollowThePlan) {
    AudioCDRip rip;
    rip.album = QStringLiteral("Night Ferry");
    rip.disc.id.tableOfContents = QByteArray::fromHex("00ff10");
    const QString rate = PlaybackMath::rate(44100);
    // No read-method lines are passed, so the header falls back to the two for mounted tracks.
    // Missing IDs are written as "Unavailable" rather than left out, so the layout stays the same.
    EXPECT_EQ(rip.reportHeader(std::nullopt, false),
              (QStringList{QStringLiteral("Tavro CD Ripper · CD rip"), QStringLiteral("Night Ferry"),
                           QStringLiteral("FLAC · 16-bit · ") + rate + QStringLiteral(" · Stereo"), kMountedLines[0],
                           kMountedLines[1], QStringLiteral("MusicBrainz disc ID: Unavailable"),
                           QStringLiteral("Tavro TOC SHA-256: 00ff10"), QStringLiteral("MusicBrainz release ID: Unavailable"),
                           QStringLiteral("Disc number: 1"), QString()}));

    AudioCDMetadata edition;
    // Given in capitals but expected in small letters and without braces, so the report's form of
    // the ID doesn't depend on how it was entered.
    edition.releaseID = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    edition.discNumber = 2;
    // With two discs in the set, the folder name gains " (Disc 2)", and the header's second line
    // follows it.
    edition.discCount = 2;
    rip.metadata = edition;
    rip.disc.musicBrainzID = QStringLiteral("abcdefghijklmnopqrstuvwxyz0-");
    const QStringList header = rip.reportHeader(QStringList{QStringLiteral("Read method: one")}, true);
    EXPECT_EQ(header.mid(1, 1), QStringList{QStringLiteral("Night Ferry (Disc 2)")});
    EXPECT_EQ(header.mid(3), (QStringList{QStringLiteral("Read method: one"),
                                          QStringLiteral("Verified archive: Disc Image/Disc.flac and Disc Image/Disc.cue"),
                                          QStringLiteral("MusicBrainz disc ID: abcdefghijklmnopqrstuvwxyz0-"),
                                          QStringLiteral("Tavro TOC SHA-256: 00ff10"),
                                          QStringLiteral("MusicBrainz release ID: e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
                                          QStringLiteral("Disc number: 2"), QString()}));
}

TEST(AudioCDRipReport, TrackNamesFramesAndLines) {
    // 296.4 * 44100 is 13071240, but 296.4 has no exact binary form. The result has to be the
    // whole number and not one frame less, as cutting off the fraction could give.
    EXPECT_EQ(AudioCDRip::frameCount(296.4), 13071240);
    EXPECT_EQ(AudioCDRip::frameCount(210), 9261000);
    LocalTrack track;
    track.trackNumber = 7;
    track.title = QStringLiteral("...");
    EXPECT_EQ(AudioCDRip::trackFileName(track), QStringLiteral("07 Track 07.flac"));
    track.title = QStringLiteral("Blue Harbour");
    EXPECT_EQ(AudioCDRip::trackFileName(track), QStringLiteral("07 Blue Harbour.flac"));

    AudioCDRip rip;
    // Only track 2 is marked, so the two lines below show the note both left out and added. They
    // also show that the report drops ".flac" from the file name.
    rip.disc.preEmphasizedTracks = {2};
    const QString digest(64, QLatin1Char('a'));
    EXPECT_EQ(rip.reportLine({1, QStringLiteral("01 Intro.flac"), 9261000, digest}),
              QStringLiteral("01 Intro · 9261000 frames · PCM SHA-256 ") + digest);
    EXPECT_EQ(rip.reportLine({2, QStringLiteral("02 Second Song.flac"), 13071240, digest}),
              QStringLiteral("02 Second Song · 13071240 frames · PCM SHA-256 ") + digest +
                  QStringLiteral(" · CD pre-emphasis preserved"));
}

// The decoded FLAC is compared with the CD audio: a tagged file that is well-formed but holds one
// other audio byte (a fault of the encoder or of the tag and cover rewrite) fails the rip.
TEST(AudioCDRipSave, AFlacThatDecodesToOtherAudioFailsTheRip) {
    Rig rig(test::FakeDisc::audio({14, 9, 11}));
    std::vector<QString> damaged;
    // The fault hook is static and so shared by all rips in the process. It has to be cleared
    // again below, or later tests would get damaged files as well.
    AudioCDRip::setTaggedFileFault([&damaged](const QString &path) {
        if (!QFileInfo(path).fileName().startsWith(QStringLiteral("02 ")))
            return;
        std::vector<std::int16_t> samples;
        {
            FlacDecoder decoder(path);
            samples.resize(std::size_t(decoder.format().frames) * 2);
            qint64 done = 0;
            // A read may return fewer frames than asked for, so the loop goes on until all have
            // arrived. done counts frames, and with two samples per frame the next ones belong at
            // done * 2.
            while (done < decoder.format().frames)
                done += decoder.read(samples.data() + done * 2, decoder.format().frames - done);
        }
        // Flips one bit in the upper byte of a sample in the middle, for example 0x1234 to 0x1334.
        // The length and format stay the same, so nothing but a comparison of the audio can
        // notice.
        samples[samples.size() / 2] ^= 0x0100; // one byte of one sample
        ASSERT_TRUE(QFile::remove(path));
        FlacEncoder encoder(path); // a valid stream, its MD5 signature of the changed audio
        encoder.write(samples.data(), qint64(samples.size() / 2));
        encoder.finish();
        // Reached only when the file has been rewritten completely. The size checked below
        // therefore shows both that the damage was done and that it happened once, with no second
        // try for the track.
        damaged.push_back(path);
    });
    const QString failure = failureOf([&] { rig.save(); });
    AudioCDRip::setTaggedFileFault({});
    EXPECT_EQ(damaged.size(), 1u);
    EXPECT_EQ(failure, QStringLiteral("The FLAC for track 2 did not match the CD audio."));
    rig.expectNothingLeft();
}
