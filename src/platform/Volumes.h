#pragma once
// Volume UUIDs for mounts.
//
// A mount of a block device whose file system has a UUID (listed in /dev/disk/by-uuid) has that
// UUID, when the mount shows the file system's root. Everything else gets a stable substitute, a
// name-based (version 5) UUID so that the same folder mounted again is recognised:
//  - a bind mount of a folder inside a file system with a UUID: from that UUID and the folder's
//    path within the file system, so it survives being mounted elsewhere;
//  - a file system without a UUID (tmpfs, overlay, network and FUSE file systems): from its type,
//    its source, its root within the file system and its mount point.
// Pseudo file systems that cannot hold files of the user (proc, sysfs, cgroup, devpts...) have none.
#include "platform/MountTable.h"

#include <QString>

#include <optional>

namespace tavro::platform::Volumes {

// The UUID of the file system's block device (upper-case canonical text), or none.
std::optional<QString> blockDeviceUUID(const Mount &mount);
// The volume UUID of a mount, as described above, or none for pseudo file systems.
std::optional<QString> uuid(const Mount &mount);
// True for the pseudo file systems that never get a UUID.
bool isPseudoFileSystem(const QString &fsType);

} // namespace tavro::platform::Volumes
