// The whole road without a drive: a simulated disc is noticed and mounted by the mounter through
// tavro-cddafs, listed by the model, ripped securely from the raw drive into a verified album,
// checked against the disc's truth, and ejected.
#include "common/AppPaths.h"
#include "common/Services.h"
#include "model/AudioCDDisc.h"
#include "model/InspectorDiscSource.h"
#include "platform/AudioCDMounter.h"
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

#include <gtest/gtest.h>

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

    AudioCDMounter::Settings mounting;
    mounting.program = test::cddafsProgram();
    mounting.root = dir.file(QStringLiteral("run"));
    mounting.drives = [device] { return QStringList{device}; };
    mounting.kernelEvents = false;
    AudioCDMounter mounter(mounting);
    syncWait(mounter.check());

    // The model sees the disc.
    std::vector<InspectorDiscSource> sources;
    for (auto &source : InspectorDiscSource::mounted())
        if (source.volume.startsWith(mounter.settings().rootFolder() + QLatin1Char('/')))
            sources.push_back(std::move(source));
    ASSERT_EQ(sources.size(), 1u);
    const InspectorDiscSource &source = sources.front();
    EXPECT_EQ(source.title, QStringLiteral("Audio CD"));
    EXPECT_TRUE(source.allAudioTracksAvailable);
    ASSERT_EQ(source.tracks.size(), 3u);

    AudioCDRip rip;
    rip.disc = AudioCDDisc(source);
    rip.tracks = rip.disc.tracks;
    rip.album = QStringLiteral("Simulated Songs");
    rip.albumArtist = QStringLiteral("The Test Drive");
    for (auto &track : rip.tracks)
        track.title = QStringLiteral("Song %1").arg(track.trackNumber);

    // The secure road: the drive behind the mounted volume is probed and read raw.
    CancellationToken token;
    const auto readSectors = syncWait(
        MacCDSectorDevice::reader(rip, InspectorDiscSource::readTableOfContents(source.volume), false, token));
    ASSERT_TRUE(readSectors.has_value());

    const QString destination = dir.file(QStringLiteral("Music"));
    QDir().mkpath(destination);
    AudioCDRipCleanup journal(dir.file(QStringLiteral("Cleanup")),
                              {[](std::optional<QStringList>) { return std::vector<AudioCDRipCleanup::Volume>{}; },
                               [](const QString &) { return std::optional<QString>(QStringLiteral("TEST-VOLUME")); }});
    AudioCDRip::ProgressCallback progress = ignoreProgress;
    const QString album = syncWait(rip.save(destination, journal, *readSectors, AudioCDRip::WriteArchive(), progress, token));

    EXPECT_EQ(album, destination + QLatin1Char('/') + rip.folderName());
    const QString report = QString::fromUtf8(test::readFile(album + QStringLiteral("/Rip Verification.txt")));
    EXPECT_TRUE(report.contains(QStringLiteral("Read method: secure CD-DA sector reads"))) << report.toStdString();
    for (int number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        const QString flac = album + QStringLiteral("/%1 Song %2.flac").arg(number, 2, 10, QLatin1Char('0')).arg(number);
        const auto tested = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("--silent"), flac});
        EXPECT_EQ(tested.exitCode, 0) << tested.err.toStdString();
        // The offset corrected: exactly the disc's audio, not what the drive delivers raw.
        EXPECT_TRUE(decoded(flac, dir.file(QStringLiteral("decoded.raw"))) == test::trackPCM(disc, number));
    }

    // Eject through the mounter: our folder is unmounted, then the drive opens.
    AudioCDMounter::unmountAndEject(source.volume, mounter.settings());
    EXPECT_EQ(drives.drive(device)->ejectCount(), 1);
    EXPECT_FALSE(InspectorDiscSource::isAudioCDVolume(source.volume));
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
}
