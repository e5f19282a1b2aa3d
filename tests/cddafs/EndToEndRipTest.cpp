// The whole road without a drive: a simulated disc is noticed and mounted by the mounter through
// tavro-cddafs, listed by the model, ripped securely from the raw drive into a verified album,
// checked against the disc's truth, and ejected.
#include "cddafs/CDDAVolume.h"
#include "common/AppPaths.h"
#include "common/Errors.h"
#include "common/Services.h"
#include "model/AudioCDDisc.h"
#include "model/InspectorDiscSource.h"
#include "platform/AudioCDMounter.h"
#include "platform/SgioCDTransport.h"
#include "reader/CDDriveOffset.h"
#include "reader/MacCDSectorDevice.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipCleanup.h"
#include "rip/AudioCDRipSectorImage.h"
#include "support/AudioFixtures.h"
#include "support/CDDAMount.h"
#include "support/SimulatedDisc.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

using namespace tavro;
using platform::AudioCDMounter;
using Disc = SimulatedCDDrive::Disc;

namespace {

// Caches and outside addresses of this test only: the drive's offset comes from a cached copy of
// the offset page, and nothing reaches the network.
struct Isolation {
    Services saved = Services::current();
    explicit Isolation(const test::TempDir &dir, const QString &offsetRow) {
        AppPaths::setCachesFolder(dir.file(QStringLiteral("Caches")));
        AppPaths::setDataFolder(dir.file(QStringLiteral("Data")));
        Services services = saved;
        services.driveOffsetScheme = QStringLiteral("http");
        services.driveOffsetHost = QStringLiteral("127.0.0.1:9");
        Services::setCurrent(services);
        QDir().mkpath(QFileInfo(CDDriveOffset::cacheFile()).path());
        QFile page(CDDriveOffset::cacheFile());
        if (page.open(QIODevice::WriteOnly))
            page.write(("<html><body><table>\n" + offsetRow + "\n</table></body></html>\n").toUtf8());
    }
    ~Isolation() {
        Services::setCurrent(saved);
        AppPaths::setCachesFolder({});
        AppPaths::setDataFolder({});
    }
};

Task<void> ignoreProgress(AudioCDRip::Progress) { co_return; }

QByteArray decoded(const QString &flac, const QString &scratch) {
    const auto result = test::runTool(QStringLiteral("flac"),
                                      {QStringLiteral("-d"), QStringLiteral("--silent"), QStringLiteral("--force"),
                                       QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                       QStringLiteral("--sign=signed"), QStringLiteral("-o"), scratch, flac});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return test::readFile(scratch);
}

AudioCDMounter::Settings mountingOf(const QString &device, const QString &root) {
    AudioCDMounter::Settings mounting;
    mounting.program = test::cddafsProgram();
    mounting.root = root;
    mounting.drives = [device] { return QStringList{device}; };
    mounting.kernelEvents = false;
    return mounting;
}

// Lets the mounter mount what the drive holds; the one disc the model then sees in its folder.
std::optional<InspectorDiscSource> mountedDisc(AudioCDMounter &mounter) {
    syncWait(mounter.check());
    std::vector<InspectorDiscSource> sources;
    for (auto &source : InspectorDiscSource::mounted())
        if (source.volume.startsWith(mounter.settings().rootFolder() + QLatin1Char('/')))
            sources.push_back(std::move(source));
    if (sources.size() != 1)
        return std::nullopt;
    return std::move(sources.front());
}

AudioCDRip ripOf(const InspectorDiscSource &source) {
    AudioCDRip rip;
    rip.disc = AudioCDDisc(source);
    rip.tracks = rip.disc.tracks;
    rip.album = QStringLiteral("Simulated Songs");
    rip.albumArtist = QStringLiteral("The Test Drive");
    for (auto &track : rip.tracks)
        track.title = QStringLiteral("Song %1").arg(track.trackNumber);
    return rip;
}

// The secure road: the drive behind the mounted volume probed for raw reading; nothing when the
// disc or the drive cannot be read raw.
std::optional<AudioCDRip::ReadSectors> secureReader(const AudioCDRip &rip, const InspectorDiscSource &source,
                                                    bool includeArchive) {
    CancellationToken token;
    return syncWait(
        MacCDSectorDevice::reader(rip, InspectorDiscSource::readTableOfContents(source.volume), includeArchive, token));
}

// Saves the album into `destination`, through the raw reads or, without them, from the mounted
// track files; gives its folder.
QString saveAlbum(const AudioCDRip &rip, const std::optional<AudioCDRip::ReadSectors> &readSectors,
                  const test::TempDir &dir, const QString &destination) {
    CancellationToken token;
    QDir().mkpath(destination);
    AudioCDRipCleanup journal(dir.file(QStringLiteral("Cleanup")),
                              {[](std::optional<QStringList>) { return std::vector<AudioCDRipCleanup::Volume>{}; },
                               [](const QString &) { return std::optional<QString>(QStringLiteral("TEST-VOLUME")); }});
    AudioCDRip::ProgressCallback progress = ignoreProgress;
    return syncWait(rip.save(destination, journal, readSectors.value_or(AudioCDRip::ReadSectors()),
                             AudioCDRip::WriteArchive(), progress, token));
}

// Every track's FLAC file passes `flac -t` and holds exactly the expected audio of its track.
void expectTrackAudio(const QString &album, const AudioCDRip &rip, const std::function<QByteArray(int)> &expected,
                      const test::TempDir &dir) {
    for (const auto &track : rip.tracks) {
        const int number = track.trackNumber;
        SCOPED_TRACE(number);
        const QString flac = album + QStringLiteral("/%1 Song %2.flac").arg(number, 2, 10, QLatin1Char('0')).arg(number);
        const auto tested = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("--silent"), flac});
        EXPECT_EQ(tested.exitCode, 0) << tested.err.toStdString();
        EXPECT_TRUE(decoded(flac, dir.file(QStringLiteral("decoded.raw"))) == expected(number));
    }
}

} // namespace

TEST(EndToEndRip, ASimulatedDiscIsMountedRippedSecurelyAndEjected) {
    QString why;
    if (!test::fuseAvailable(&why))
        GTEST_SKIP() << why.toStdString();
    test::TempDir dir;
    test::MountCleanup cleanupMounts(dir.path());
    Isolation isolation(dir, QStringLiteral("<tr><td>TAVRO - SIMULATED CD</td><td>+30</td><td>12</td><td>100%</td></tr>"));

    // A drive that delivers the audio 30 frames late, little-endian, with C2 pointers.
    SimulatedCDDrive::Settings settings;
    settings.readOffset = 30;
    settings.leadOutOverread = 10;
    const Disc disc = Disc::withTracks({1400, 1100, 900}, 0, 21);
    test::SimulatedDrives drives;
    const QString device = drives.add(disc, settings);

    AudioCDMounter mounter(mountingOf(device, dir.file(QStringLiteral("run"))));

    // The model sees the disc.
    const auto mounted = mountedDisc(mounter);
    ASSERT_TRUE(mounted.has_value());
    const InspectorDiscSource &source = *mounted;
    EXPECT_EQ(source.title, QStringLiteral("Audio CD"));
    EXPECT_TRUE(source.allAudioTracksAvailable);
    ASSERT_EQ(source.tracks.size(), 3u);

    // The secure road: the drive behind the mounted volume is probed and read raw.
    const AudioCDRip rip = ripOf(source);
    const QString destination = dir.file(QStringLiteral("Music"));
    const auto readSectors = secureReader(rip, source, false);
    ASSERT_TRUE(readSectors.has_value());
    const QString album = saveAlbum(rip, readSectors, dir, destination);

    EXPECT_EQ(album, destination + QLatin1Char('/') + rip.folderName());
    const QString report = QString::fromUtf8(test::readFile(album + QStringLiteral("/Rip Verification.txt")));
    EXPECT_TRUE(report.contains(QStringLiteral("Read method: secure CD-DA sector reads"))) << report.toStdString();
    // The offset corrected: exactly the disc's audio, not what the drive delivers raw.
    ASSERT_EQ(rip.tracks.size(), 3u);
    expectTrackAudio(album, rip, [&disc](int number) { return test::trackPCM(disc, number); }, dir);

    // Eject through the mounter: our folder is unmounted, then the drive opens.
    AudioCDMounter::unmountAndEject(source.volume, mounter.settings());
    EXPECT_EQ(drives.drive(device)->ejectCount(), 1);
    EXPECT_FALSE(InspectorDiscSource::isAudioCDVolume(source.volume));
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
}

TEST(EndToEndRip, DrivesThatTakeOneReadFormOrNoFullTableOfContentsAreRipped) {
    QString why;
    if (!test::fuseAvailable(&why))
        GTEST_SKIP() << why.toStdString();
    test::TempDir dir;
    test::MountCleanup cleanupMounts(dir.path());
    Isolation isolation(dir, QStringLiteral("<tr><td>TAVRO - SIMULATED CD</td><td>+30</td><td>12</td><td>100%</td></tr>"));

    using Form = SimulatedCDDrive::ReadForm;
    using Commands = SimulatedCDDrive::Commands;
    const Disc plain = Disc::withTracks({1400, 1100, 900}, 0, 21);
    // Audio in the first session and a data track in the second. Raw reading covers single-session
    // discs only, so its tracks are copied from the mounted files, read through the fallbacks.
    const Disc enhanced = test::withDataSession(Disc::withTracks({1300, 1200}, 0, 8), 2000);
    Commands lastFormNoFullTOC = Commands::acceptingOnly(Form::anyAllFields);
    lastFormNoFullTOC.refusedTocFormats = {2};
    Commands garbledFullTOC;
    garbledFullTOC.sgio = true;
    garbledFullTOC.fullTocAsFormatZero = true;

    struct Case {
        const char *what;
        Disc disc;
        Commands commands;
        int form; // the one READ CD form the drive takes (an index in the transport's order)
        bool raw; // read raw by the secure reader
    };
    const Case cases[] = {
        {"any sector type", plain, Commands::acceptingOnly(Form::anyUserData), 1, true},
        {"all fields", plain, Commands::acceptingOnly(Form::cddaAllFields), 2, true},
        {"any sector type and all fields, no full TOC", plain, lastFormNoFullTOC, 3, true},
        {"full TOC answered in format 0", plain, garbledFullTOC, 0, true},
        {"Enhanced CD, any sector type and all fields, no full TOC", enhanced, lastFormNoFullTOC, 3, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        SimulatedCDDrive::Settings settings;
        settings.readOffset = 30;
        settings.leadOutOverread = 10;
        settings.commands = c.commands;
        test::SimulatedDrives drives;
        const QString device = drives.add(c.disc, settings);
        AudioCDMounter mounter(mountingOf(device, dir.file(QStringLiteral("run%1").arg(i))));

        // tavro-cddafs read the table of contents through the fallback: the same ".TOC.plist" as
        // from a full TOC, so the same disc identity and disc ID.
        const auto source = mountedDisc(mounter);
        ASSERT_TRUE(source.has_value());
        EXPECT_TRUE(source->allAudioTracksAvailable);
        const QByteArray fullTOC = CDDAVolume::tableOfContentsPlist(c.disc.tableOfContents());
        EXPECT_EQ(InspectorDiscSource::readTableOfContents(source->volume), fullTOC);
        EXPECT_TRUE(source->musicBrainzID.has_value());
        EXPECT_EQ(source->musicBrainzID, InspectorDiscSource::TableOfContents::decode(fullTOC).musicBrainzID());

        // Raw: the probe (which compares with the track files tavro-cddafs reads), the reads with
        // C2 and the subchannel scan, on one device. Copied: the track files alone.
        const AudioCDRip rip = ripOf(*source);
        const auto readSectors = secureReader(rip, *source, true);
        ASSERT_EQ(readSectors.has_value(), c.raw);
        const QString album = saveAlbum(rip, readSectors, dir, dir.file(QStringLiteral("Music%1").arg(i)));
        ASSERT_FALSE(album.isEmpty());
        const QString report = QString::fromUtf8(test::readFile(album + QStringLiteral("/Rip Verification.txt")));
        if (c.raw) {
            EXPECT_TRUE(report.contains(QStringLiteral("Read method: secure CD-DA sector reads"))) << report.toStdString();
            EXPECT_TRUE(report.contains(QStringLiteral("C2 flags: checked alongside repeated reads"))) << report.toStdString();
        } else {
            EXPECT_TRUE(report.contains(QStringLiteral("Read method: mounted audio tracks"))) << report.toStdString();
        }
        ASSERT_EQ(qsizetype(rip.tracks.size()),
                  std::count_if(c.disc.tracks.begin(), c.disc.tracks.end(), [](const auto &t) { return !t.data; }));
        expectTrackAudio(album, rip, [&c](int number) {
            return c.raw ? test::trackPCM(c.disc, number) : test::rawTrackPCM(c.disc, number, 30);
        }, dir);

        // Every kind of raw read was answered in the drive's one form, and only in it.
        std::map<int, int> answered; // 0 audio, 1 audio with C2, 2 subchannel -> commands
        for (const auto &block : drives.drive(device)->commandBlocks()) {
            if (std::uint8_t(block.cdb[0]) != 0xBE || block.senseKey != 0)
                continue;
            const auto byte1 = std::uint8_t(block.cdb[1]), byte9 = std::uint8_t(block.cdb[9]);
            EXPECT_EQ(byte1, SgioCDTransport::readCDForms[c.form].sectorType);
            EXPECT_EQ(byte9 & 0xF8, SgioCDTransport::readCDForms[c.form].fields);
            ++answered[block.cdb[10] == 0x01 ? 2 : (byte9 & 0x02) ? 1 : 0];
            // libata gives DMA only to a host length that is a multiple of 16 bytes; a drive's C2
            // transfer under it must be one too, or ATAPI drives choke.
            if ((byte9 & 0x02) && block.dma())
                EXPECT_EQ(block.dataLength % 16, 0u) << "READ CD of " << std::uint8_t(block.cdb[8]) + 0 << " sectors";
        }
        if (c.raw) {
            EXPECT_GT(answered[0], 0);
            EXPECT_GT(answered[1], 0);
            EXPECT_GT(answered[2], 0);
        }

        AudioCDMounter::unmountAndEject(source->volume, mounter.settings());
        EXPECT_EQ(drives.drive(device)->ejectCount(), 1);
        EXPECT_TRUE(test::cddaMountsBelow(mounter.settings().rootFolder()).isEmpty());
    }
}

// A USB drive that resets itself mid-rip, as the kernel delivers it: another program's status
// check takes the unit attentions and the kernel's media poll raises the medium identity, and the
// desktop's look at the drives comes meanwhile. The same disc is ripped on and saved right; another
// disc put in at that moment ends the rip as removed, with nothing saved.
TEST(EndToEndRip, AResetTheKernelSawMidRipEndsNoRipOfTheSameDisc) {
    QString why;
    if (!test::fuseAvailable(&why))
        GTEST_SKIP() << why.toStdString();
    using Event = SimulatedCDDrive::MediumEvent;
    const Disc disc = Disc::withTracks({1400, 1100, 900}, 0, 21);
    struct Case {
        const char *what;
        Event event;
        bool saved;
    };
    const Case cases[] = {
        {"the same disc", {Event::Kind::reset, 40, true, std::nullopt, true}, true},
        {"another disc", {Event::Kind::swap, 40, true, Disc::withTracks({1400, 1100, 901}, 0, 22), true}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::MountCleanup cleanupMounts(dir.path());
        Isolation isolation(dir, QStringLiteral("<tr><td>TAVRO - SIMULATED CD</td><td>+30</td><td>12</td><td>100%</td></tr>"));
        SimulatedCDDrive::Settings settings;
        settings.readOffset = 30;
        settings.leadOutOverread = 10;
        settings.commands.sgio = true;
        test::SimulatedDrives drives;
        const QString device = drives.add(disc, settings);
        const auto drive = drives.drive(device);
        AudioCDMounter mounter(mountingOf(device, dir.file(QStringLiteral("run"))));
        QSignalSpy unmounted(&mounter, &AudioCDMounter::discUnmounted);
        const auto source = mountedDisc(mounter);
        ASSERT_TRUE(source.has_value());
        const AudioCDRip rip = ripOf(*source);
        const auto readSectors = secureReader(rip, *source, false);
        ASSERT_TRUE(readSectors.has_value());

        const quint64 medium = drive->settings().mediumID;
        drive->edit([&c](SimulatedCDDrive::Settings &s) { s.events = {c.event}; });
        drive->clearCommands();
        std::atomic<bool> looked{false};
        drive->setCommandHook([&](const SimulatedCDDrive::Command &command) {
            if (command.number == 60 && !looked.exchange(true))
                syncWait(mounter.check()); // the desktop's look at the drives
        });
        const QString destination = dir.file(QStringLiteral("Music"));
        QString album, failure;
        try {
            album = saveAlbum(rip, readSectors, dir, destination);
        } catch (const UserFacingError &error) {
            failure = error.message();
        }
        drive->setCommandHook({});
        EXPECT_EQ(looked, c.saved); // another disc: the rip ends at once
        EXPECT_GT(drive->settings().mediumID, medium); // the kernel saw it
        if (!c.saved) {
            EXPECT_EQ(failure, QStringLiteral("The CD was removed during ripping."));
            EXPECT_TRUE(QDir(destination).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));
            continue;
        }
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        EXPECT_EQ(unmounted.size(), 0);
        EXPECT_EQ(test::cddaMountsBelow(mounter.settings().rootFolder()), QStringList{source->volume});
        expectTrackAudio(album, rip, [&disc](int number) { return test::trackPCM(disc, number); }, dir);
    }
}
