// The delegate with real audio-CD mounts of a simulated drive (tavro-cddafs runs as a child process).
#include "app/RipperDelegate.h"

#include "app/AppTestSupport.h"
#include "platform/AudioCDMounter.h"
#include "platform/MountWatcher.h"
#include "support/CDDAMount.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace tavro;
using namespace tavro::test;

TEST(RipperDelegate, ARescanMountsAgainADiscWhoseProgramDied) {
    QString why;
    if (!fuseAvailable(&why))
        GTEST_SKIP() << why.toStdString();
    TempDir dir;
    MountCleanup cleanup(dir.path());
    SimulatedDrives drives;
    const QString device = drives.add(SimulatedCDDrive::Disc::withTracks({600, 700}, 0, 11));
    auto library = temporaryLibrary(dir);
    RipperDelegate::Platform platform;
    platform.makeMountWatcher = [] { return new platform::MountWatcher(); };
    platform::AudioCDMounter *mounter = nullptr;
    platform.makeMounter = [&mounter, &dir, device] {
        platform::AudioCDMounter::Settings settings;
        settings.program = cddafsProgram();
        settings.root = dir.file(QStringLiteral("mounts"));
        settings.drives = [device] { return QStringList{device}; };
        settings.kernelEvents = false;
        // No polling within the test: only the start and the rescans look at the drive.
        settings.pollInterval = settings.pollIntervalWithEvents = std::chrono::hours(1);
        mounter = new platform::AudioCDMounter(settings);
        return mounter;
    };
    RipperDelegate delegate(platform);
    delegate.monitorDiscs(library.get());
    ASSERT_TRUE(mounter);
    const QString volume = mounter->settings().rootFolder() + QStringLiteral("/Audio CD");
    ASSERT_TRUE(waitUntil([&] { return library->discs().size() == 1; }, std::chrono::seconds(20)));

    ASSERT_TRUE(killServingProgram(device, volume));
    // What "Refresh Discs" runs; pressed again while a loaded machine lets the first try fail
    // (nothing else looks at the drive here).
    bool remounted = false;
    for (int press = 0; press < 10 && !remounted; ++press) {
        auto refresh = library->refresh();
        syncWait(std::move(refresh));
        // Mounted again in the same folder: a folder merely cleared away is not abandoned either.
        remounted = waitUntil(
            [&] {
                return cddaMountsBelow(dir.path()) == QStringList{volume} && !isAbandoned(volume) &&
                       library->discs().size() == 1;
            },
            std::chrono::seconds(2));
    }
    EXPECT_TRUE(remounted);
    EXPECT_EQ(cddaMountsBelow(dir.path()), QStringList{volume});
}
