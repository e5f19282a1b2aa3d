/*
 * Lists mounted volumes that have a UUID, or finds the one that holds a path. Both ways read the
 * mount table afresh and turn any exception into an empty result, so callers cannot tell a failure
 * from no match. mounted leaves out the root file system, whereas holding may return it.
 */
#include "model/MusicVolume.h"

#include "common/SafeFile.h"
#include "common/Text.h"
#include "platform/MountTable.h"
#include "platform/Volumes.h"

#include <algorithm>

namespace tavro {

namespace {

// The slash test keeps "/media/a" from claiming "/media/ab". Reading at root.size() stays in range
// because a target that starts with root and differs from it is longer.
bool containsPath(const QString &root, const QString &target) {
    return target == root || (target.startsWith(root) && target.at(root.size()) == QLatin1Char('/'));
}

} // namespace

std::vector<MusicVolume> MusicVolume::mounted(std::optional<QStringList> containing) {
    std::vector<MusicVolume> result;
    try {
        QStringList targets;
        if (containing)
            for (const QString &path : *containing)
                targets.push_back(SafeFile::canonicalPath(path));
        const auto table = platform::MountTable::read();
        for (size_t i = 0; i < table.size(); ++i) {
            const auto &mount = table[i];
            // A mount hidden under a later one at the same place is not reachable.
            const bool covered = std::any_of(table.begin() + qsizetype(i) + 1, table.end(),
                                             [&](const platform::Mount &m) { return m.mountPoint == mount.mountPoint; });
            if (covered)
                continue;
            const QString root = SafeFile::canonicalPath(mount.mountPoint);
            if (root == QLatin1String("/"))
                continue;
            // An empty containing list matches no volume, while an absent one lets every root
            // through.
            if (containing && std::none_of(targets.begin(), targets.end(),
                                           [&](const QString &target) { return containsPath(root, target); }))
                continue;
            const auto uuid = platform::Volumes::uuid(mount);
            if (!uuid)
                continue;
            result.push_back(MusicVolume{root, *uuid});
        }
    } catch (...) {
        return {};
    }
    // Longest root first, so a volume mounted inside another precedes it: "/media/a/b" comes
    // before "/media/a", and the first match for a path is the innermost.
    std::stable_sort(result.begin(), result.end(), [](const MusicVolume &a, const MusicVolume &b) {
        return Text::graphemeClusters(a.root).size() > Text::graphemeClusters(b.root).size();
    });
    return result;
}

std::optional<MusicVolume> MusicVolume::holding(const QString &path) {
    try {
        const auto mount = platform::MountTable::holding(platform::MountTable::read(), path);
        if (!mount)
            return std::nullopt;
        const auto uuid = platform::Volumes::uuid(*mount);
        if (!uuid)
            return std::nullopt;
        return MusicVolume{SafeFile::canonicalPath(mount->mountPoint), *uuid};
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace tavro
