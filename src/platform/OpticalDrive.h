#pragma once
// Optical drives by whole-disc name ("sr0"): vendor and product from sysfs, the medium's identity
// from the disk sequence number, presence from the drive status.
#include "platform/LinuxSystem.h"

#include <QString>

#include <optional>

namespace tavro::platform::OpticalDrive {

// "sr0" for the device path "/dev/sr0"; none for anything else (partitions, other devices).
std::optional<QString> wholeDiscName(const QString &source);
// "/dev/" + name.
QString devicePath(const QString &name);

struct Inquiry {
    QString vendor;  // as the drive reports it, padding kept (the file's line break removed)
    QString product;
};
// Vendor and product from <sys>/block/<name>/device/{vendor,model}.
std::optional<Inquiry> inquiry(const QString &name);

struct Medium {
    OpticalDeviceAccess::DriveStatus status = OpticalDeviceAccess::DriveStatus::noInfo;
    std::optional<quint64> diskSequence; // <sys>/block/<name>/diskseq, read while the device was open
};
// Opens the drive, asks its status and reads the disk sequence number while it is open; a drive
// that is "not ready" is asked again until it is something else or SystemRoots::readyWait has
// passed. None when the device cannot be opened.
std::optional<Medium> probe(const QString &name);

} // namespace tavro::platform::OpticalDrive
