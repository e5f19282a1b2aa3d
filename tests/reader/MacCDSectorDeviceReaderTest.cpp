// The reader entry and its drive probe on simulated drives behind fake mounted volumes, and whole
// rips through the staged save with the extraction it returns: the album's audio is the disc
// model's truth after the read-offset correction, judged by the flac tool.
#include "reader/MacCDSectorDevice.h"

#include "common/AppPaths.h"
#include "common/Errors.h"
#include "common/Digest.h"
#include "common/Services.h"
#include "model/InspectorDiscSource.h"
#include "reader/CDDriveOffset.h"
#include "rip/AudioCDRipCleanup.h"

#include "platform/SimulatedCDDrive.h"
#include "support/AudioFixtures.h"
#include "support/FakeSystem.h"
#include "support/LoopbackHttpServer.h"
#include "support/SimulatedDisc.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>

#include <gtest/gtest.h>

#include <set>

// gtest looks this function up in the namespace of the printed type, and QString is in the global
// one, so it has to stand outside the project's namespace and the unnamed one. Failed comparisons
// then show quoted text.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

using namespace tavro;
using namespace tavro::MacCDSectorDevice;
using namespace std::chrono_literals;
using Drive = SimulatedCDDrive;
using TrackFiles = test::SimulatedDriveVolume::TrackFiles;

namespace {

QString offsetRow(const QString &name, int offset) {
    return QStringLiteral("<tr><td>%1</td><td>%2</td><td>25</td><td>100%</td></tr>\n").arg(name).arg(offset);
}

// Rows are appended straight to this text. The lookup finds a drive by the name in the first
// column and takes the offset from the second.
const QString pageHead = QStringLiteral("<table><tr><th>CD Drive</th><th>Correction Offset</th></tr>\n");

// Vendor and product are what the drive reports of itself. The page lists the same drive under
// another maker's name, and the report shows the product without its trailing blanks, so a lookup
// comparing the raw strings would fail these tests.
Drive::Settings drive(int readOffset, Drive::ByteOrder order = Drive::ByteOrder::littleEndian, Drive::C2 c2 = Drive::C2::supported) {
    Drive::Settings settings;
    settings.vendor = QStringLiteral("HL-DT-ST");
    settings.product = QStringLiteral("DVDRAM GH24NSB0  ");
    settings.readOffset = readOffset;
    settings.byteOrder = order;
    settings.c2 = c2;
    return settings;
}

Task<void> ignoreProgress(AudioCDRip::Progress) { co_return; }

// A simulated drive holding a disc, the disc's volume mounted from it with track files as the drive
// reads them, a fresh cached offset page, and the rip plan of the whole disc.
struct Rig {
    // The order of the members matters: the mounted volume is built from the folder, the fake
    // system, the disc and the settings, so these must exist before it and are destroyed after it.
    test::TempDir dir;
    test::FakeSystem system;
    Drive::Disc disc;
    Drive::Settings settings;
    test::SimulatedDriveVolume cd;
    AudioCDRip rip;
    QByteArray tableOfContents;
    // Copies of the token share one state. The cancellation tests put a copy into a callback and
    // cancel through it while reader() is waiting.
    CancellationToken token;

    Rig(Drive::Disc d, Drive::Settings s, std::optional<int> listedOffset = std::nullopt,
        TrackFiles files = TrackFiles::asReadByDrive)
        : disc(std::move(d)), settings(std::move(s)),
          cd(system, dir.file(QStringLiteral("Audio CD")), disc, settings, QStringLiteral("sr0"), files) {
        // The caches folder is a process-wide setting. It must point into the temporary folder
        // before writePage() asks for the cache path, and the destructor resets it so that later
        // tests do not inherit it.
        AppPaths::setCachesFolder(dir.file(QStringLiteral("Caches")));
        QString page = pageHead + offsetRow(QStringLiteral("PLEXTOR - DVDR PX-716A"), 30);
        // Without a listed offset the page still holds a row for another drive, so the lookup
        // meets a filled table that lacks this drive and not an empty page.
        if (listedOffset)
            page += offsetRow(QStringLiteral("LG Electronics - DVDRAM GH24NSB0"), *listedOffset);
        writePage(page.toLatin1());
        rip.disc = AudioCDDisc(InspectorDiscSource::load(cd.volume.path()));
        rip.tracks = rip.disc.tracks;
        rip.album = QStringLiteral("Tide Tables");
        rip.albumArtist = QStringLiteral("The Soundings");
        for (auto &track : rip.tracks)
            track.title = QStringLiteral("Song %1").arg(track.trackNumber);
        // Kept as raw bytes, because the reader entry compares them with what is mounted at the
        // time it runs.
        tableOfContents = InspectorDiscSource::readTableOfContents(cd.volume.path());
    }
    ~Rig() { AppPaths::setCachesFolder(QString()); }

    // The file is newly written, so its modification time is the present and the page counts as
    // fresh. ASSERT_TRUE needs a function that returns void; on failure it leaves this function,
    // and the constructor goes on.
    void writePage(const QByteArray &page) const {
        const QString cache = CDDriveOffset::cacheFile();
        QDir().mkpath(QFileInfo(cache).absolutePath());
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(page);
    }

    // Blocks until the coroutine ends. An empty optional means that raw reading was declined,
    // while cancellation arrives as an exception.
    std::optional<AudioCDRip::ReadSectors> reader(std::optional<QByteArray> toc, bool includeArchive = false) {
        return syncWait(MacCDSectorDevice::reader(rip, std::move(toc), includeArchive, token));
    }
    std::optional<AudioCDRip::ReadSectors> reader() { return reader(tableOfContents); }

    std::optional<Device> device() const { return Device::open(cd.volume.path()); }
    // Opens the device anew for each call, so no handle is shared between probes. An empty result
    // can mean a device that did not open, a table of contents that does not fit the plan, or a
    // probe that reached no decision.
    std::optional<Format> format() const {
        const auto opened = device();
        if (!opened)
            return std::nullopt;
        const auto program = CDAudioProgram::make(tableOfContents, rip.tracks);
        if (!program)
            return std::nullopt;
        BlockingAudioWork::Cancellation cancellation;
        return findFormat(*opened, *program, rip.tracks, cancellation);
    }

    // Runs the extraction into a new folder and returns the image.
    AudioCDRip::SectorImage extract(const AudioCDRip::ReadSectors &operation) {
        const QString folder = dir.file(QStringLiteral("work"));
        QDir().mkpath(folder);
        AudioCDRip::ProgressCallback progress = ignoreProgress;
        const auto image = syncWait(operation(folder, progress, token));
        // An operation may end without an image. Throwing fails the test here, before an empty
        // optional is dereferenced.
        if (!image)
            throw std::runtime_error("no image");
        return *image;
    }

    // Saves the album with the operation (or from the mounted track files) and returns its folder.
    QString save(AudioCDRip::ReadSectors operation) {
        const QString destination = dir.file(QStringLiteral("Music"));
        QDir().mkpath(destination);
        // The cleanup sees an empty list of volumes and gets one fixed identity for each path, so
        // it does not depend on what is mounted on the machine that runs the tests.
        AudioCDRipCleanup::Volumes volumes{
            [](std::optional<QStringList>) { return std::vector<AudioCDRipCleanup::Volume>{}; },
            [](const QString &) { return std::optional<QString>(QStringLiteral("TEST-VOLUME")); }};
        AudioCDRipCleanup cleanup(dir.file(QStringLiteral("Cleanup")), volumes);
        AudioCDRip::ProgressCallback progress = ignoreProgress;
        return syncWait(rip.save(destination, cleanup, std::move(operation), {}, progress, token));
    }

    // Turns first sector and count into a range whose end is excluded: a read of 2 sectors from
    // 195 becomes 195 to 197.
    std::vector<std::pair<qint64, qint64>> commands() const {
        std::vector<std::pair<qint64, qint64>> result;
        for (const auto &command : cd.drive->commands())
            result.push_back({command.first, command.first + command.count});
        return result;
    }
};

// The samples `flac -d` gives for a file, 16-bit little-endian interleaved.
QByteArray decoded(const QString &flac, const QString &scratch) {
    // Raw output has no header, so the bytes can be compared directly with the model's samples.
    // The force option lets one scratch file be overwritten for each track.
    const auto result = test::runTool(QStringLiteral("flac"),
                                      {QStringLiteral("-d"), QStringLiteral("--silent"), QStringLiteral("--force"),
                                       QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                       QStringLiteral("--sign=signed"), QStringLiteral("-o"), scratch, flac});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return test::readFile(scratch);
}

// Every track of the album passes `flac -t` and decodes to `expected(number)`.
template <typename Expected>
void expectAlbumAudio(const Rig &rig, const QString &folder, Expected expected) {
    for (const LocalTrack &track : rig.rip.tracks) {
        const QString flac = folder + QLatin1Char('/') + AudioCDRip::trackFileName(track);
        const auto tested = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("--silent"), flac});
        EXPECT_EQ(tested.exitCode, 0) << flac.toStdString() << tested.err.toStdString();
        const QByteArray pcm = decoded(flac, rig.dir.file(QStringLiteral("decoded.raw")));
        const QByteArray want = expected(track.trackNumber);
        EXPECT_EQ(pcm.size(), want.size()) << "track " << track.trackNumber;
        // Kept for the failure message. Dividing it by 4 gives the stereo frame, so byte 192 means
        // 48 frames into the track, which points to a missed offset of 48. If one buffer is the
        // beginning of the other, this is the shorter length.
        qsizetype firstDifference = 0;
        while (firstDifference < std::min(pcm.size(), want.size()) && pcm[firstDifference] == want[firstDifference])
            ++firstDifference;
        EXPECT_TRUE(pcm == want) << "track " << track.trackNumber << ": first difference at byte " << firstDifference;
    }
}

QStringList reportLines(const QString &folder) {
    return QString::fromUtf8(test::readFile(folder + QStringLiteral("/Rip Verification.txt"))).split(QLatin1Char('\n'));
}

} // namespace

// ---- The probe ----

TEST(MacCDSectorDeviceReader, ProbeLearnsTheByteOrderAndWhetherC2PointersCanBeUsed) {
    struct Case {
        Drive::ByteOrder order;
        Drive::C2 c2;
        Format expected;
    };
    // The first flag of Format stands for little-endian, the second for usable C2. Rejected,
    // ignored and garbled C2 lead to false alike, so it is not enough that the drive accepts the
    // command: the probe must also judge what the read returned.
    const std::vector<Case> cases = {
        {Drive::ByteOrder::littleEndian, Drive::C2::supported, {true, true}},
        {Drive::ByteOrder::bigEndian, Drive::C2::supported, {false, true}},
        {Drive::ByteOrder::littleEndian, Drive::C2::rejected, {true, false}},
        {Drive::ByteOrder::littleEndian, Drive::C2::ignored, {true, false}},
        {Drive::ByteOrder::littleEndian, Drive::C2::garbled, {true, false}},
        {Drive::ByteOrder::bigEndian, Drive::C2::garbled, {false, false}},
    };
    Rig rig(Drive::Disc::withTracks({120, 300, 90}, 0, 7), drive(0));
    for (const Case &c : cases) {
        // One rig serves these cases in turn. The settings change inside the existing drive, and
        // format() opens it again each time.
        rig.cd.drive->edit([&](Drive::Settings &settings) {
            settings.byteOrder = c.order;
            settings.c2 = c.c2;
        });
        // Without this, front() would still be the first case's request. The quarter point is
        // sector 120 + 75 = 195, and the request covers two sectors.
        rig.cd.drive->clearCommands();
        EXPECT_EQ(rig.format(), c.expected) << int(c.order) << "/" << int(c.c2);
        // The longest track (2: sectors 120 to 420) decides at its first quarter: n/4 = 75.
        ASSERT_FALSE(rig.commands().empty());
        EXPECT_EQ(rig.commands().front(), std::make_pair(qint64(195), qint64(197)));
    }
}

TEST(MacCDSectorDeviceReader, ProbeFindsC2PointersInWhicheverReadFormTheDriveTakesThem) {
    using Form = Drive::ReadForm;
    // refusedBefore() refuses from the front of this list, so its order matters: with taken = 1
    // the first three are refused and anyAllFields remains, with taken = 0 nothing remains.
    const Form forms[] = {Form::cddaUserData, Form::anyUserData, Form::cddaAllFields, Form::anyAllFields};
    // The forms refused for one kind of read: all but the last `taken` ones.
    auto refusedBefore = [&forms](int taken, CDReadArea area) {
        std::set<std::pair<Form, CDReadArea>> refused;
        for (int i = 0; i < 4 - taken; ++i)
            refused.insert({forms[i], area});
        return refused;
    };
    struct Case {
        const char *label;
        std::set<std::pair<Form, CDReadArea>> refused;
        Format expected;
    };
    // In the third case plain audio needs the last form while C2 reads work in the first, so a
    // form found for one kind of read must not be assumed for the other.
    const std::vector<Case> cases = {
        {"C2 only in the last form", refusedBefore(1, CDReadArea::audioWithC2), {true, true}},
        {"C2 in no form", refusedBefore(0, CDReadArea::audioWithC2), {true, false}},
        {"audio only in the last form, C2 in every form", refusedBefore(1, CDReadArea::audio), {true, true}},
    };
    Rig rig(Drive::Disc::withTracks({120, 300, 90}, 0, 7), drive(0));
    for (const Case &c : cases) {
        rig.cd.drive->edit([&](Drive::Settings &settings) {
            settings.commands.sgio = true;
            settings.commands.refusedReads = c.refused;
        });
        EXPECT_EQ(rig.format(), c.expected) << c.label;
    }
}

TEST(MacCDSectorDeviceReader, ProbeMovesOnFromSilenceUnreadableFilesAndDisagreeingReads) {
    {
        // Silent at n/4 of the longest track: decided at n/2 without a request at n/4.
        Drive::Disc disc = Drive::Disc::withTracks({400, 100});
        // Zero samples look the same in both byte orders, so silence cannot decide between them.
        // That no request goes to sector 100 shows that the silence is noticed in the mounted file
        // before the drive is asked.
        disc.silence = {{100, 102}};
        Rig rig(disc, drive(0));
        EXPECT_EQ(rig.format(), Format({true, true}));
        ASSERT_FALSE(rig.commands().empty());
        EXPECT_EQ(rig.commands().front(), std::make_pair(qint64(200), qint64(202)));
    }
    {
        // The longest track's file is gone: the next longest decides.
        Rig rig(Drive::Disc::withTracks({100, 400}), drive(0));
        // Track 2 is the longest, at sectors 100 to 500. Without its file the probe turns to track
        // 1, whose quarter point is 100 / 4 = 25.
        QFile::remove(rig.cd.volume.trackPath(2));
        EXPECT_EQ(rig.format(), Format({true, true}));
        EXPECT_EQ(rig.commands().front(), std::make_pair(qint64(25), qint64(27)));
    }
    {
        // A file that is not the drive's audio (true audio, drive with an offset) decides nothing.
        Rig rig(Drive::Disc::withTracks({100, 400}), drive(12), std::nullopt, TrackFiles::truth);
        // The drive's samples are shifted by 12 frames against the file, so neither byte order
        // matches. Six requests are made over the two tracks before the probe gives up; one
        // mismatch does not end it.
        EXPECT_EQ(rig.format(), std::nullopt);
        EXPECT_EQ(rig.commands().size(), 6u);
    }
    {
        // A failing raw read at n/4 moves on to n/2.
        Rig rig(Drive::Disc::withTracks({400}), drive(0));
        // One read error is set for sector 100 and none after it, so a second try there would
        // succeed. The next request being at 200 shows that the probe moves on without retrying.
        rig.cd.drive->setFaults(100, {{Drive::Fault::readError}, Drive::Fault::none});
        EXPECT_EQ(rig.format(), Format({true, true}));
        EXPECT_EQ(rig.commands().at(0), std::make_pair(qint64(100), qint64(102)));
        EXPECT_EQ(rig.commands().at(1), std::make_pair(qint64(200), qint64(202)));
    }
}

TEST(MacCDSectorDeviceReader, ProbeTakesOnlyTheThreeLongestTracksOfSeventeenSectorsOrMore) {
    {
        // The longest track has 16 sectors, one short of the minimum, so the drive is not asked at
        // all.
        Rig rig(Drive::Disc::withTracks({16, 10, 5}), drive(0));
        EXPECT_EQ(rig.format(), std::nullopt);
        EXPECT_TRUE(rig.commands().empty());
    }
    {
        // The three longest are silent throughout; the fourth, which would decide, is not tried.
        Drive::Disc disc = Drive::Disc::withTracks({300, 300, 300, 100});
        // The silence covers the first three tracks, 3 x 300 sectors. Track 4 has sound and could
        // decide, so the empty result shows the limit of three.
        disc.silence = {{0, 900}};
        Rig rig(disc, drive(0));
        EXPECT_EQ(rig.format(), std::nullopt);
        EXPECT_TRUE(rig.commands().empty());
    }
    {
        // Equal lengths keep the track order: track 1 is probed first.
        Rig rig(Drive::Disc::withTracks({200, 200}), drive(0));
        EXPECT_EQ(rig.format(), Format({true, true}));
        // Track 1 starts at 0 and has its quarter point at 50; track 2 would have given 200 + 50 =
        // 250.
        EXPECT_EQ(rig.commands().front(), std::make_pair(qint64(50), qint64(52)));
    }
}

// Calls findFormat() directly, because format() makes a cancellation of its own that a test cannot
// reach. The empty command list shows that the flag is looked at before the first read.
TEST(MacCDSectorDeviceReader, ProbeStopsWhenCancelled) {
    Rig rig(Drive::Disc::withTracks({400}), drive(0));
    const auto device = rig.device();
    ASSERT_TRUE(device.has_value());
    const auto program = CDAudioProgram::make(rig.tableOfContents, rig.rip.tracks);
    BlockingAudioWork::Cancellation cancellation;
    cancellation.set();
    EXPECT_THROW(findFormat(*device, *program, rig.rip.tracks, cancellation), CancellationError);
    EXPECT_TRUE(rig.commands().empty());
}

// ---- The reader entry ----

TEST(MacCDSectorDeviceReader, GivesNothingWhenTheDiscCannotBeReadRaw) {
    // One rig goes through the conditions in turn. A block that changes it puts things back at its
    // end, and the last line relies on that: it expects a reader once everything is in place
    // again.
    Rig rig(Drive::Disc::withTracks({200, 150}), drive(0), 0);
    {
        SCOPED_TRACE("no table of contents");
        EXPECT_FALSE(rig.reader(std::nullopt).has_value());
    }
    {
        SCOPED_TRACE("bytes of another table of contents");
        QByteArray other = rig.tableOfContents;
        // A trailing newline leaves the meaning of the XML unchanged, so the refusal shows that
        // the bytes are compared and not just the parsed tracks.
        other.append('\n');
        EXPECT_FALSE(rig.reader(other).has_value());
    }
    {
        SCOPED_TRACE("a plan that lacks a track of the disc");
        AudioCDRip full = rig.rip;
        // Leaves one track in the plan against two in the table of contents.
        rig.rip.tracks.pop_back();
        EXPECT_FALSE(rig.reader().has_value());
        rig.rip = full;
    }
    // The three refusals so far come before any read and leave no handle open.
    EXPECT_TRUE(rig.commands().empty());
    EXPECT_EQ(rig.cd.drive->openHandles(), 0);
    {
        SCOPED_TRACE("the drive cannot be opened");
        // The drive is attached again under the same path below, because the blocks after this one
        // and the final success need it.
        Drive::detach(rig.cd.devicePath);
        EXPECT_FALSE(rig.reader().has_value());
        Drive::attach(rig.cd.devicePath, rig.cd.drive);
    }
    {
        SCOPED_TRACE("another disc mounted there since the caller read the table of contents");
        const QByteArray mounted = rig.tableOfContents;
        // Both discs have two tracks and 350 sectors, 210 + 140 against 200 + 150, so neither the
        // track count nor the total length gives the change away. The caller's bytes do.
        rig.cd.volume.writeTableOfContents(test::fakeDiscOf(Drive::Disc::withTracks({210, 140})).xml());
        EXPECT_FALSE(rig.reader(mounted).has_value());
        rig.cd.volume.writeTableOfContents(mounted);
    }
    {
        SCOPED_TRACE("the volume is no longer an audio CD");
        // The drive itself stays attached, so the refusal comes from the state of the volume.
        rig.system.unmount(rig.cd.volume.path());
        EXPECT_FALSE(rig.reader().has_value());
        rig.system.mountAudioCD(rig.cd.volume.path(), QStringLiteral("sr0"));
    }
    EXPECT_TRUE(rig.commands().empty());
    EXPECT_EQ(rig.cd.drive->openHandles(), 0);
    // And with everything in place, a reader.
    EXPECT_TRUE(rig.reader().has_value());
}

TEST(MacCDSectorDeviceReader, ADriveThatNoPositionDecidesGivesNothingAndIsClosed) {
    Drive::Disc disc = Drive::Disc::withTracks({300, 200});
    // Silence over all 500 sectors leaves the probe undecided. The device had to be opened for it,
    // so a handle count of 0 shows that it is released on this way out too.
    disc.silence = {{0, 500}};
    Rig rig(disc, drive(0), 0);
    EXPECT_FALSE(rig.reader().has_value());
    EXPECT_EQ(rig.cd.drive->openHandles(), 0);
}

TEST(MacCDSectorDeviceReader, TheOperationReadsWithTheProbedFormatAndTheListedOffset) {
    struct Case {
        const char *label;
        Drive::Settings settings;
        std::optional<int> listed;
        QString c2Line;
        QString offsetLine;
    };
    // The count of recovered sectors is part of these texts, so the exact match also requires that
    // no targeted reread recovered anything on a drive without faults.
    const QString c2Checked = QStringLiteral("C2 flags: checked alongside repeated reads. Sectors recovered by targeted rereads: 0.");
    const QString c2Unavailable = QStringLiteral("C2 flags: unavailable. Sectors recovered by targeted rereads: 0.");
    const std::vector<Case> cases = {
        {"listed drive", drive(48), 48, c2Checked,
         QStringLiteral("Read-offset correction (drive profile): 48 stereo sample frames.")},
        {"big-endian drive without C2", drive(-30, Drive::ByteOrder::bigEndian, Drive::C2::garbled), -30, c2Unavailable,
         QStringLiteral("Read-offset correction (drive profile): -30 stereo sample frames.")},
        {"drive not on the page", drive(0), std::nullopt, c2Checked,
         QStringLiteral("Read-offset correction unavailable for this drive; original alignment kept.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // In the first two cases the listed offset equals the drive's own. In the third the cached
        // page lacks the drive, which costs the correction but not the reader.
        Rig rig(Drive::Disc::withTracks({200, 150}, 0, 3), c.settings, c.listed);
        const auto operation = rig.reader();
        ASSERT_TRUE(operation.has_value());
        const AudioCDRip::SectorImage image = rig.extract(*operation);
        // The lines are checked by position, so a report that is too short must end the test
        // before at() reaches past its end.
        ASSERT_GE(image.verification.size(), 4);
        EXPECT_EQ(image.verification.at(1), QStringLiteral("Drive: HL-DT-ST DVDRAM GH24NSB0"));
        EXPECT_EQ(image.verification.at(2), c.c2Line);
        EXPECT_EQ(image.verification.at(3), c.offsetLine);
    }
}

TEST(MacCDSectorDeviceReader, TheOperationPreparesDiscImageDataOnlyWhenAskedTo) {
    for (const bool includeArchive : {false, true}) {
        // The first track starts at sector 4 here, so the value checked below cannot be mistaken
        // for a default of 0.
        Rig rig(Drive::Disc::withTracks({200, 150}, 4, 3), drive(0), 0);
        const auto operation = rig.reader(rig.tableOfContents, includeArchive);
        ASSERT_TRUE(operation.has_value());
        const AudioCDRip::SectorImage image = rig.extract(*operation);
        EXPECT_EQ(image.archive.has_value(), includeArchive);
        if (image.archive) {
            EXPECT_EQ(image.archive->firstTrackSector, 4);
        }
        // The subchannel reader was handed over: the scan read subchannel data from the drive.
        const auto commands = rig.cd.drive->commands();
        // Comparing with includeArchive checks both ways: subchannel reads must occur when the
        // archive is asked for and must be absent otherwise.
        EXPECT_EQ(std::any_of(commands.begin(), commands.end(),
                              [](const Drive::Command &command) { return command.area == CDReadArea::subchannel; }),
                  includeArchive);
    }
}

TEST(MacCDSectorDeviceReader, CancellingDuringTheProbeOrTheOffsetLookupThrows) {
    {
        Rig rig(Drive::Disc::withTracks({400}), drive(0), 0);
        // Cancelled while the probe's first raw read runs.
        const CancellationToken token = rig.token;
        // The copy shares its state with rig.token, which reader() passes on. Cancelling from
        // inside a command places the cancellation in the middle of the probe.
        rig.cd.drive->setCommandHook([token](const Drive::Command &) { token.cancel(); });
        EXPECT_THROW(rig.reader(), CancellationError);
    }
    {
        Rig rig(Drive::Disc::withTracks({400}), drive(0));
        // An old cached page: the lookup waits for a slow server and is cancelled meanwhile.
        QFile cache(CDDriveOffset::cacheFile());
        // ReadWrite opens the cached page without emptying it, and setFileTime() needs an open
        // file. At 40 days the page counts as old, so the lookup turns to the server.
        ASSERT_TRUE(cache.open(QIODevice::ReadWrite));
        ASSERT_TRUE(cache.setFileTime(QDateTime::currentDateTimeUtc().addDays(-40), QFileDevice::FileModificationTime));
        cache.close();
        test::LoopbackHttpServer server;
        const CancellationToken token = rig.token;
        // Cancels once the request has arrived and then holds the reply back for 5 seconds. The
        // limit of 3 seconds below can be met only if the wait is broken off.
        server.setHandler([token](const test::LoopbackHttpServer::Request &) {
            token.cancel();
            test::LoopbackHttpServer::Reply slow = test::LoopbackHttpServer::Reply::text(pageHead.toLatin1());
            slow.delay = 5s;
            return slow;
        });
        // The services are shared by the whole process. They are put back at the end, since later
        // tests would otherwise address this test's server.
        const Services saved = Services::current();
        Services services = saved;
        services.driveOffsetScheme = QStringLiteral("http");
        services.driveOffsetHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        Services::setCurrent(services);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(rig.reader(), CancellationError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        // One connection shows that the lookup did reach the server and that the cancellation led
        // to no second try.
        EXPECT_EQ(server.connectionCount(), 1);
        Services::setCurrent(saved);
    }
}

// ---- Whole rips ----

TEST(MacCDSectorDeviceReader, RipsTheDiscSecurelyEndToEnd) {
    struct Case {
        const char *label;
        Drive::Settings settings;
        qint64 pregap;   // readable audio before track 1
        qint64 overread; // sectors the drive reads past the lead-out
        QString c2Line;
        QString edgeLine;
    };
    const QString c2Checked = QStringLiteral("C2 flags: checked alongside repeated reads.");
    // The edge silence follows from offset, pregap and overread. Offset 48 needs 48 frames past
    // the lead-out. Offset -667 needs 667 frames before the first track: five pregap sectors hold
    // 5 x 588 = 2940, so nothing is missing, while without them all 667 are. Ten sectors of
    // overread cover offset 6.
    const std::vector<Case> cases = {
        {"little-endian drive with C2", drive(48), 0, 0, c2Checked,
         QStringLiteral("Unavailable disc-edge samples filled with silence: 0 at the start, 48 at the end.")},
        {"big-endian drive", drive(-667, Drive::ByteOrder::bigEndian), 5, 0, c2Checked,
         QStringLiteral("Unavailable disc-edge samples filled with silence: 0 at the start, 0 at the end.")},
        {"big-endian drive at the disc's start", drive(-667, Drive::ByteOrder::bigEndian), 0, 0, c2Checked,
         QStringLiteral("Unavailable disc-edge samples filled with silence: 667 at the start, 0 at the end.")},
        {"drive whose C2 reads shift the audio", drive(6, Drive::ByteOrder::littleEndian, Drive::C2::garbled), 0, 10,
         QStringLiteral("C2 flags: unavailable."),
         QStringLiteral("Unavailable disc-edge samples filled with silence: 0 at the start, 0 at the end.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Drive::Settings settings = c.settings;
        // These settings must be complete before the rig is made, because its constructor takes
        // them and builds the drive from them.
        settings.leadOutOverread = c.overread;
        // Stated, small enough to be displaced, and a disc long enough for whole displacements.
        settings.cacheSectors = 300;
        Rig rig(Drive::Disc::withTracks({2700, 450, 1520}, c.pregap, 11), settings, settings.readOffset);
        const auto operation = rig.reader();
        ASSERT_TRUE(operation.has_value());
        const QString folder = rig.save(*operation);
        EXPECT_TRUE(QFileInfo(folder).isDir());
        EXPECT_EQ(QFileInfo(folder).fileName(), QStringLiteral("The Soundings - Tide Tables"));
        const QStringList report = reportLines(folder);
        EXPECT_TRUE(report.contains(QStringLiteral(
            "Read method: secure CD-DA sector reads; two separate passes with targeted retries.")));
        EXPECT_TRUE(report.contains(QStringLiteral("Drive: HL-DT-ST DVDRAM GH24NSB0")));
        EXPECT_TRUE(report.contains(QStringLiteral("Read-offset correction (drive profile): %1 stereo sample frames.")
                                        .arg(settings.readOffset)));
        EXPECT_TRUE(report.contains(c.edgeLine)) << report.join(QLatin1Char('\n')).toStdString();
        // Compared as a prefix, because the line goes on with the count of recovered sectors.
        EXPECT_TRUE(std::any_of(report.begin(), report.end(), [&](const QString &line) { return line.startsWith(c.c2Line); }))
            << report.join(QLatin1Char('\n')).toStdString();
        // The disc's truth, except samples whose raw frames lie where no drive can read them.
        const qint64 readableEnd = (rig.disc.leadOut() + c.overread) * CDSector::framesPerSector;
        expectAlbumAudio(rig, folder, [&](int number) {
            QByteArray pcm = test::trackPCM(rig.disc, number);
            const qint64 first = rig.disc.trackSectors(number).lower * CDSector::framesPerSector;
            for (qint64 frame = 0; frame < pcm.size() / 4; ++frame) {
                // The sample of disc frame f arrives at raw frame f + offset. With 48, the last 48
                // frames of track 3 land at or past readableEnd and are expected as silence; with
                // -667 and no pregap, the first 667 frames of track 1 land below 0.
                const qint64 raw = first + frame + settings.readOffset;
                if (raw < 0 || raw >= readableEnd)
                    std::fill_n(pcm.data() + frame * 4, 4, '\0');
            }
            return pcm;
        });
        // Intermediate sector data must not be left behind in the finished album folder.
        EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/cd-sectors.pcm")));
    }
}

TEST(MacCDSectorDeviceReader, ATableOfContentsThatDoesNotMatchFallsBackToTheMountedTracks) {
    // An enhanced CD: its data session makes the table of contents unfit for raw reading.
    const Drive::Disc disc = test::withDataSession(Drive::Disc::withTracks({600, 400}, 0, 5), 300);
    Rig rig(disc, drive(48), 48);
    ASSERT_EQ(rig.rip.tracks.size(), 2u);
    const auto operation = rig.reader();
    EXPECT_FALSE(operation.has_value());
    EXPECT_TRUE(rig.commands().empty());
    // With no reader, an empty ReadSectors is passed, which makes save() take the mounted track
    // files.
    const QString folder = rig.save(operation.value_or(AudioCDRip::ReadSectors()));
    const QStringList report = reportLines(folder);
    EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                            [](const QString &line) { return line.startsWith(QStringLiteral("Read method: mounted audio tracks.")); }))
        << report.join(QLatin1Char('\n')).toStdString();
    // The mounted files are what the drive gives, uncorrected.
    expectAlbumAudio(rig, folder, [&](int number) { return test::rawTrackPCM(rig.disc, number, 48); });
}

namespace {

// A rip whose report vouches for two separate passes and whose tracks are the disc's audio after
// the offset correction, silence where the correction reaches past the lead-out.
void expectVouchedDiscAudio(const Rig &rig, const QString &folder) {
    const QStringList report = reportLines(folder);
    EXPECT_TRUE(report.contains(
        QStringLiteral("Read method: secure CD-DA sector reads; two separate passes with targeted retries.")));
    const qint64 readableEnd = rig.disc.leadOut() * CDSector::framesPerSector;
    expectAlbumAudio(rig, folder, [&](int number) {
        QByteArray pcm = test::trackPCM(rig.disc, number);
        const qint64 first = rig.disc.trackSectors(number).lower * CDSector::framesPerSector;
        // Masks the end only, which is enough because the tests that call this use offset 48. A
        // negative offset would need silence at the start as well.
        for (qint64 frame = 0; frame < pcm.size() / 4; ++frame)
            if (first + frame + rig.settings.readOffset >= readableEnd)
                std::fill_n(pcm.data() + frame * 4, 4, '\0');
        return pcm;
    });
}

} // namespace

// A drive answers "medium may have changed" at the 40th read of a rip: after a reset (a USB drive
// recovering from a time-out) with the same disc the rip goes on; with another disc or none it
// ends, and nothing is saved.
TEST(MacCDSectorDeviceReader, ARipGoesOnWhenTheDriveSaysTheMediumMayHaveChangedButItIsTheSameDisc) {
    const Drive::Disc disc = Drive::Disc::withTracks({3000, 2500, 1500}, 0, 11);
    struct Case {
        const char *what;
        std::function<void(Drive &)> change; // before the 40th read
        bool saved;
    };
    // The other disc has the same track count and the same first two track lengths; its last track
    // is 1600 sectors against 1500. A check that stopped at the track count would let the rip go
    // on.
    const std::vector<Case> cases = {
        {"the same disc", [](Drive &d) { d.raiseUnitAttention(0x28); }, true},
        {"a reset, then the same disc", [](Drive &d) { d.raiseUnitAttention(0x29), d.raiseUnitAttention(0x28); }, true},
        {"another disc behind the same medium identity",
         [](Drive &d) { d.swapUnnoticed(Drive::Disc::withTracks({3000, 2500, 1600}, 0, 12)); }, false},
        {"the disc taken out", [](Drive &d) { d.remove(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings = drive(48);
        settings.commands.sgio = true;
        settings.cacheSectors = 300;
        Rig rig(disc, settings, settings.readOffset);
        // Installed before reader(), so the probe's reads count towards the 39 as well. The raw
        // pointer avoids an ownership cycle, since the drive stores this hook. The case is
        // captured by reference, which holds because the hook is cleared before the loop moves on.
        rig.cd.drive->setCommandHook([&c, drive = rig.cd.drive.get()](const Drive::Command &command) {
            if (command.number == 39)
                c.change(*drive);
        });
        const auto operation = rig.reader();
        ASSERT_TRUE(operation.has_value());
        QString folder, failure;
        // A lost disc is expected as a UserFacingError. The message is kept so that it can be
        // checked in the cases that must fail and reported in those that must not.
        try {
            folder = rig.save(*operation);
        } catch (const UserFacingError &error) {
            failure = error.message();
        }
        rig.cd.drive->setCommandHook({});
        if (!c.saved) {
            EXPECT_EQ(rig.cd.drive->commandCount(), 39); // nothing read after
            EXPECT_EQ(failure, QStringLiteral("The CD was removed during ripping."));
            // The rig creates this folder before saving, so it exists and must be empty: neither a
            // finished album nor a partial one may remain.
            EXPECT_TRUE(QDir(rig.dir.file(QStringLiteral("Music"))).isEmpty());
            continue;
        }
        if (!failure.isEmpty()) {
            // Reports the failure and goes on, so that one failing case does not hide the results
            // of the others.
            ADD_FAILURE() << failure.toStdString();
            continue;
        }
        EXPECT_GT(rig.cd.drive->commandCount(), 39);
        expectVouchedDiscAudio(rig, folder);
    }
}

// A USB drive resets itself after the 40th read of a rip, and a status check from elsewhere (the
// desktop polling the drive) takes its unit attentions, so the kernel raises the medium identity,
// as on a real desktop: the same disc goes on, its table of contents asked again when the first
// look times out; another disc or none ends the rip, and nothing is saved.
TEST(MacCDSectorDeviceReader, AResetTheKernelSawEndsNoRipOfTheSameDisc) {
    const Drive::Disc disc = Drive::Disc::withTracks({3000, 2500, 1500}, 0, 11);
    using Event = Drive::MediumEvent;
    struct Case {
        const char *what;
        Event event;
        int tableTimeOuts; // READ TOC commands that time out once the rip reads
        bool saved;
    };
    // In the second case the reset also makes the read under way fail. In the third, two table
    // reads time out, so a single attempt at recognising the disc would end the rip.
    const std::vector<Case> cases = {
        {"the same disc", {Event::Kind::reset, 40, true, std::nullopt, true}, 0, true},
        {"the same disc, the reset failing its read", {Event::Kind::reset, 40, false, std::nullopt, true}, 0, true},
        {"the same disc, its table read timing out", {Event::Kind::reset, 40, true, std::nullopt, true}, 2, true},
        {"another disc", {Event::Kind::swap, 40, true, Drive::Disc::withTracks({3000, 2500, 1600}, 0, 12), true}, 0, false},
        {"the disc taken out", {Event::Kind::removal, 40, true, std::nullopt, true}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings = drive(48);
        settings.commands.sgio = true;
        settings.cacheSectors = 300;
        settings.events = {c.event};
        Rig rig(disc, settings, settings.readOffset);
        const auto operation = rig.reader();
        ASSERT_TRUE(operation.has_value());
        // Set after reader() has returned, so that the time-outs meet the rip and not the
        // preparations for it.
        rig.cd.drive->failTableReads(c.tableTimeOuts);
        QString folder, failure;
        try {
            folder = rig.save(*operation);
        } catch (const UserFacingError &error) {
            failure = error.message();
        }
        if (!c.saved) {
            EXPECT_EQ(failure, QStringLiteral("The CD was removed during ripping."));
            // The event is tied to the 40th read, so the limit leaves room for at most one more
            // command after it.
            EXPECT_LE(rig.cd.drive->commandCount(), 41);
            EXPECT_TRUE(QDir(rig.dir.file(QStringLiteral("Music"))).isEmpty());
            continue;
        }
        if (!failure.isEmpty()) {
            ADD_FAILURE() << failure.toStdString();
            continue;
        }
        // The local settings keep the identity from the start, while the drive's own is raised by
        // the event. Without a rise the case would not have exercised a change that the kernel
        // noticed.
        EXPECT_GT(rig.cd.drive->settings().mediumID, settings.mediumID); // the kernel saw it
        expectVouchedDiscAudio(rig, folder);
    }
}

// Safety needs no status check per read: the disk sequence number in sysfs tells a change the
// kernel saw without a command, and a drive's own "may have changed" reaches the read itself,
// where a status check would have taken it. An error-free rip sends READ CD and nothing else.
TEST(MacCDSectorDeviceReader, AnErrorFreeRipSendsOnlyReadCommands) {
    const Drive::Disc disc = Drive::Disc::withTracks({3000, 2500, 1500}, 0, 11);
    Drive::Settings settings = drive(48);
    settings.commands.sgio = true;
    settings.cacheSectors = 300;
    Rig rig(disc, settings, settings.readOffset);
    const auto operation = rig.reader();
    ASSERT_TRUE(operation.has_value());
    // Both counts are taken after reader(), because opening and probing may send other commands.
    // The comparison then covers the rip alone.
    const int checks = rig.cd.drive->statusChecks();
    const std::size_t blocks = rig.cd.drive->commandBlocks().size();
    rig.save(*operation);
    EXPECT_EQ(rig.cd.drive->statusChecks(), checks);
    const auto sent = rig.cd.drive->commandBlocks();
    // Makes sure that the loop below has commands to check; with none it would pass without
    // testing anything.
    ASSERT_GT(sent.size(), blocks);
    for (std::size_t i = blocks; i < sent.size(); ++i)
        EXPECT_EQ(std::uint8_t(sent[i].cdb[0]), 0xBE) << i;
}
