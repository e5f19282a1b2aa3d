#pragma once
// Where the Linux layer looks: the mount table, sysfs, /dev and the optical devices themselves.
// Everything is injectable so tests run without drives, mounts or root: a test installs fake roots
// (a mountinfo file, a folder shaped like /sys, a folder shaped like /dev) and a fake device access
// with ScopedSystem. Real values are the defaults.
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace tavro::platform {

// Access to an optical drive's device node.
class OpticalDeviceAccess {
public:
    // The answers of CDROM_DRIVE_STATUS.
    enum class DriveStatus { noInfo, noDisc, trayOpen, notReady, discOK };

    virtual ~OpticalDeviceAccess() = default;
    // Opens devicePath read-only and non-blocking, asks the drive status and, while the device is
    // still open, calls whileOpen with it (opening is what makes the kernel notice a changed
    // medium). Returns false when the device cannot be opened or does not answer.
    virtual bool withDrive(const QString &devicePath, const std::function<void(DriveStatus)> &whileOpen) const;
};

struct SystemRoots {
    QString mountInfo = QStringLiteral("/proc/self/mountinfo");
    QString sys = QStringLiteral("/sys");
    QString dev = QStringLiteral("/dev");
    // Null means the real devices.
    std::shared_ptr<const OpticalDeviceAccess> devices;
    // How long a drive that says "not ready" (spinning a disc up) is asked again before that
    // answer counts.
    std::chrono::milliseconds readyWait{20000};
};

// The roots in use (a copy; thread-safe).
SystemRoots system();
void setSystem(SystemRoots roots);
// The device access in use (the real one when none is installed).
std::shared_ptr<const OpticalDeviceAccess> deviceAccess();

// Installs roots for its lifetime and restores the earlier ones afterwards.
class ScopedSystem {
public:
    explicit ScopedSystem(SystemRoots roots);
    ~ScopedSystem();
    ScopedSystem(const ScopedSystem &) = delete;
    ScopedSystem &operator=(const ScopedSystem &) = delete;

private:
    SystemRoots saved_;
};

} // namespace tavro::platform
