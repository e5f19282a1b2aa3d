/*
 * Keeps the process-wide roots behind one mutex and puts the drive status question to the kernel.
 * Readers get a copy of the roots, so a later replacement leaves what they hold unchanged. The
 * device access is picked from such a copy, and ScopedSystem swaps roots in and back through the
 * same locked functions.
 */
#include "platform/LinuxSystem.h"

#include <QFile>

#include <mutex>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

std::mutex &systemMutex() {
    static std::mutex mutex;
    return mutex;
}

SystemRoots &current() {
    static SystemRoots roots;
    return roots;
}

OpticalDeviceAccess::DriveStatus statusOf(int answer) {
    using S = OpticalDeviceAccess::DriveStatus;
    switch (answer) {
    case CDS_NO_DISC:
        return S::noDisc;
    case CDS_TRAY_OPEN:
        return S::trayOpen;
    case CDS_DRIVE_NOT_READY:
        return S::notReady;
    case CDS_DISC_OK:
        return S::discOK;
    default:
        return S::noInfo;
    }
}

} // namespace

bool OpticalDeviceAccess::withDrive(const QString &devicePath, const std::function<void(DriveStatus)> &whileOpen) const {
    const QByteArray path = QFile::encodeName(devicePath);
    // O_NONBLOCK: the CD driver then opens even without a disc or with the tray open.
    int fd;
    // A signal can interrupt the open, so EINTR alone is retried; other errors end in false.
    do {
        fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const int answer = ::ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    if (answer < 0) {
        ::close(fd);
        return false;
    }
    // Reached only with a status in hand: after a failed open or ioctl the callback does not run.
    whileOpen(statusOf(answer));
    ::close(fd);
    return true;
}

SystemRoots system() {
    std::lock_guard lock(systemMutex());
    return current();
}

void setSystem(SystemRoots roots) {
    std::lock_guard lock(systemMutex());
    current() = std::move(roots);
}

std::shared_ptr<const OpticalDeviceAccess> deviceAccess() {
    static const auto real = std::make_shared<const OpticalDeviceAccess>();
    auto installed = system().devices;
    return installed ? installed : real;
}

// saved_ is filled before the body installs the new roots. Nested scopes must end in reverse
// order, or an ended scope's roots come back.
ScopedSystem::ScopedSystem(SystemRoots roots) : saved_(system()) { setSystem(std::move(roots)); }

ScopedSystem::~ScopedSystem() { setSystem(std::move(saved_)); }

} // namespace tavro::platform
