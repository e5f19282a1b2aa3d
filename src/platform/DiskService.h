#pragma once
// The desktop's disk service (UDisks2 on the system bus), for a drive that another program holds
// with its door locked: the desktop mounting the data session of an Enhanced CD, a player. As file
// managers do, the service is asked to unmount every file system of the drive that is mounted
// and then to eject the drive; it may ask the user for authorisation on the way.
#include <QDBusConnection>
#include <QString>

namespace tavro::platform::DiskService {

// Unmounts the mounted file systems of the drive at devicePath ("/dev/srN") and ejects its medium
// through the service on `bus`. True when the service ejected it; false when the bus or the
// service is missing, the service does not know the drive, or it refused a step (nothing further
// is asked after a refusal). Blocks: for worker threads.
bool unmountAndEject(QDBusConnection bus, const QString &devicePath);

} // namespace tavro::platform::DiskService
