#pragma once
// Real audio-CD file system mounts in tests: simulated drives that tavro-cddafs (a child process)
// and this process both see, and a guard that leaves no mount behind.
//
//   QString why;
//   if (!test::fuseAvailable(&why)) GTEST_SKIP() << why;
//   test::TempDir dir;
//   test::MountCleanup cleanup(dir.path());               // unmounts whatever is left under dir
//   test::SimulatedDrives drives;
//   QString device = drives.add(SimulatedCDDrive::Disc::withTracks({3000, 4500}));
//   // device "/dev/srNNN" is unique to this process; drives.drive(device) is this process's
//   // drive (attached), and the child sees the same disc and settings through
//   // TAVRO_SIMULATED_DRIVES.
#include "platform/SimulatedCDDrive.h"
#include "support/WaitUntil.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>

namespace tavro::test {

// True when /dev/fuse can be opened; otherwise `why` says what is missing.
bool fuseAvailable(QString *why);
// The built tavro-cddafs (from TAVRO_BUILD_DIR).
QString cddafsProgram();

// Simulated drives under device paths unique to this process, attached here and described to
// child processes through TAVRO_SIMULATED_DRIVES (a file in its own temporary folder). Detached
// and the variable's earlier value restored at the end (objects nest).
class SimulatedDrives {
public:
    SimulatedDrives();
    ~SimulatedDrives();
    SimulatedDrives(const SimulatedDrives &) = delete;
    SimulatedDrives &operator=(const SimulatedDrives &) = delete;

    // Adds a drive holding `disc`; returns its device path.
    QString add(const SimulatedCDDrive::Disc &disc, const SimulatedCDDrive::Settings &settings = {});
    std::shared_ptr<SimulatedCDDrive> drive(const QString &device) const;
    QStringList devices() const;

private:
    void describe() const;
    struct Entry {
        SimulatedCDDrive::Disc disc;
        SimulatedCDDrive::Settings settings;
        std::shared_ptr<SimulatedCDDrive> drive;
    };
    QByteArray previous_;
    QString file_;
    std::map<QString, Entry> drives_;
    QStringList order_;
};

// At destruction, detaches every audio-CD file system mount at or below `folder`.
class MountCleanup {
public:
    explicit MountCleanup(QString folder) : folder_(std::move(folder)) {}
    ~MountCleanup();
    MountCleanup(const MountCleanup &) = delete;
    MountCleanup &operator=(const MountCleanup &) = delete;

private:
    QString folder_;
};

// Kills (SIGKILL) the tavro-cddafs that serves `mountPoint` for `device`, as a crash would, and
// waits until the kernel reports its folder as abandoned; false when no such program runs.
bool killServingProgram(const QString &device, const QString &mountPoint);
// True when the folder's file system program is gone ("Transport endpoint is not connected").
bool isAbandoned(const QString &mountPoint);

// Audio-CD file system mounts at or below a folder, in table order.
QStringList cddaMountsBelow(const QString &folder);

} // namespace tavro::test
