#pragma once
// A fake Linux system for the platform layer, installed for the object's lifetime: a mount table
// (mountinfo text), a sysfs tree with optical drives, a /dev with /dev/disk/by-uuid links, and
// optical devices whose status and disk sequence the test controls. Nothing needs root or a drive.
//
//   test::FakeSystem system;
//   system.addDrive("sr0", "ASUS    ", "SDRW-08U9M-U    ");
//   system.mountAudioCD(volume.path(), "sr0");      // type fuse.cddafs, source /dev/sr0
//   system.eject("sr0");  system.insert("sr0");       // a new medium: new disk sequence number
#include "platform/LinuxSystem.h"
#include "support/TempDir.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace tavro::test {

class FakeSystem {
public:
    struct MountOptions {
        QString root = QStringLiteral("/");
        unsigned major = 0;
        unsigned minor = 0; // 0 picks a fresh anonymous number
        QString superOptions = QStringLiteral("rw");
    };

    FakeSystem();
    ~FakeSystem();
    FakeSystem(const FakeSystem &) = delete;
    FakeSystem &operator=(const FakeSystem &) = delete;

    // Folders standing in for /sys and /dev.
    QString sysRoot() const;
    QString devRoot() const;

    // Appends one mount to the table (escaping the mount point as the kernel does).
    void addMount(const QString &mountPoint, const QString &fsType, const QString &source, MountOptions options);
    void addMount(const QString &mountPoint, const QString &fsType, const QString &source) {
        addMount(mountPoint, fsType, source, MountOptions());
    }
    // A mounted audio CD of the given drive: type "fuse.cddafs", source "/dev/<drive>".
    void mountAudioCD(const QString &mountPoint, const QString &drive = QStringLiteral("sr0"));
    // Removes every mount at that mount point.
    void unmount(const QString &mountPoint);
    // Replaces the whole mountinfo text (for malformed tables).
    void setMountInfo(const QByteArray &text);

    // A block device with a file-system UUID: /dev/disk/by-uuid/<uuid> -> ../../<name> and
    // /sys/dev/block/<major>:<minor> -> ../../block/<name>.
    void addBlockDevice(const QString &name, unsigned major, unsigned minor, const QString &uuid);

    // An optical drive "srN" with these inquiry strings (written as the kernel does, with a line
    // break), holding a disc with a fresh disk sequence number.
    void addDrive(const QString &name, const QString &vendor, const QString &model);
    // Opens the tray: no disc. insert() puts a (new) medium in, with a new disk sequence number.
    void eject(const QString &name);
    void insert(const QString &name);
    // Makes the device fail to open.
    void setUnavailable(const QString &name, bool unavailable);
    // The drive says "not ready" for its next `answers` status requests (a disc spinning up).
    void becomeReadyAfter(const QString &name, int answers);
    // How long the platform layer waits for a drive that is not ready (SystemRoots::readyWait).
    void setReadyWait(std::chrono::milliseconds wait);
    quint64 diskSequence(const QString &name) const;
    // How often the device was opened.
    int opens(const QString &name) const;

private:
    struct Drive;
    struct Devices;
    void writeMountInfo();
    void writeDiskSequence(const QString &name, quint64 value);

    TempDir dir_;
    QByteArray mountInfo_;
    int nextMountID_ = 100;
    unsigned nextMinor_ = 50;
    quint64 nextSequence_ = 7;
    std::shared_ptr<Devices> devices_;
    std::unique_ptr<platform::ScopedSystem> scope_;
};

} // namespace tavro::test
