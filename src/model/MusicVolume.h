#pragma once
// A mounted volume identified by a UUID, so that a folder can be found again after its volume was
// unmounted and mounted elsewhere.
//
// The UUID is the file system's own (that of its block device, as /dev/disk/by-uuid lists it).
// Volumes without one get a stable substitute: see platform/Volumes.h for the rule. Pseudo file
// systems (proc, sysfs, cgroup...) have none and are never listed.
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tavro {

struct MusicVolume {
    QString root; // the mount point, a canonical absolute path
    QString uuid; // upper-case: the file system's UUID as listed, or the substitute UUID

    // The mounted volumes that have a UUID, except the root volume "/", that contain at least one
    // of `containing` (when given), most specific (longest root) first; stable otherwise.
    // An empty list gives nothing. Never fails; blocks.
    static std::vector<MusicVolume> mounted(std::optional<QStringList> containing = std::nullopt);

    // The volume that holds path (the innermost mount), the root volume "/" included, or none when
    // the mount table cannot be read or that volume has no UUID. Never fails; blocks.
    static std::optional<MusicVolume> holding(const QString &path);

    bool operator==(const MusicVolume &other) const = default;
};

} // namespace tavro
