/*
 * Checks how mounted volumes are listed, filtered by path and identified. The first two tests
 * register block devices and mounts on a FakeSystem, which has to exist before the MusicVolume
 * calls that are to see them; the last one queries the machine itself. Lists are compared by root,
 * so both content and order count.
 */
#include "model/MusicVolume.h"

#include "support/FakeSystem.h"
#include "support/TempDir.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace tavro;

namespace {

QStringList roots(const std::vector<MusicVolume> &volumes) {
    QStringList result;
    for (const auto &volume : volumes)
        result.push_back(volume.root);
    return result;
}

} // namespace

TEST(MusicVolume, MountedVolumesContainingPaths) {
    test::FakeSystem system;
    system.addBlockDevice(QStringLiteral("sdb1"), 8, 17, QStringLiteral("11111111-2222-3333-4444-555555555555"));
    system.addMount(QStringLiteral("/media/Music"), QStringLiteral("ext4"), QStringLiteral("/dev/sdb1"), {QStringLiteral("/"), 8, 17});
    system.addMount(QStringLiteral("/media/Music/Inner"), QStringLiteral("tmpfs"), QStringLiteral("tmpfs"));
    system.addMount(QStringLiteral("/media/Music2"), QStringLiteral("vfat"), QStringLiteral("/dev/sdc1"));
    system.addMount(QStringLiteral("/proc"), QStringLiteral("proc"), QStringLiteral("proc"));
    system.addMount(QStringLiteral("/media/Long Name"), QStringLiteral("tmpfs"), QStringLiteral("tmpfs"));

    const auto all = MusicVolume::mounted();
    // No root volume, no pseudo file system; longest root first, stable otherwise.
    EXPECT_EQ(roots(all), (QStringList{QStringLiteral("/media/Music/Inner"), QStringLiteral("/media/Long Name"),
                                       QStringLiteral("/media/Music2"), QStringLiteral("/media/Music")}));
    // The shortest root comes last, so this is /media/Music; its mount carries device numbers 8,
    // 17, the pair registered with this UUID for sdb1.
    EXPECT_EQ(all.back().uuid, QStringLiteral("11111111-2222-3333-4444-555555555555"));

    auto containing = [](QStringList paths) { return roots(MusicVolume::mounted(paths)); };
    EXPECT_EQ(containing({QStringLiteral("/media/Music/Albums")}), QStringList{QStringLiteral("/media/Music")});
    EXPECT_EQ(containing({QStringLiteral("/media/Music/")}), QStringList{QStringLiteral("/media/Music")});
    // A path yields every listed mount that encloses it, innermost first, not just the nearest.
    EXPECT_EQ(containing({QStringLiteral("/media/Music/Inner/x")}),
              (QStringList{QStringLiteral("/media/Music/Inner"), QStringLiteral("/media/Music")}));
    // Matching goes by whole path components: /media/Music2/a starts with the text "/media/Music"
    // but is not inside it. The second path resolves to /media/Music/c.
    EXPECT_EQ(containing({QStringLiteral("/media/Music2/a"), QStringLiteral("/media/Music/b/../c")}),
              (QStringList{QStringLiteral("/media/Music2"), QStringLiteral("/media/Music")}));
    EXPECT_TRUE(containing({QStringLiteral("/home/me/Music")}).isEmpty());
    // An empty list of paths selects nothing, unlike the call without an argument, which lists all
    // volumes.
    EXPECT_TRUE(containing({}).isEmpty());

    // A mount hidden under another at the same place counts once, as the upper one.
    system.addMount(QStringLiteral("/media/Music2"), QStringLiteral("tmpfs"), QStringLiteral("tmpfs"));
    const auto covered = MusicVolume::mounted(QStringList{QStringLiteral("/media/Music2")});
    ASSERT_EQ(covered.size(), 1u);
    // all[2] is /media/Music2 from the listing taken before the second mount, so a differing UUID
    // shows that the upper mount is reported.
    EXPECT_NE(covered[0].uuid, all[2].uuid);
}

TEST(MusicVolume, HoldingIncludesTheRootVolume) {
    test::FakeSystem system;
    system.addBlockDevice(QStringLiteral("sda1"), 8, 1, QStringLiteral("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
    system.addMount(QStringLiteral("/media/Music"), QStringLiteral("tmpfs"), QStringLiteral("tmpfs"));
    // /media/Music does not enclose this path, so the search falls back to "/", which mounted()
    // leaves out.
    const auto root = MusicVolume::holding(QStringLiteral("/home/me/Music"));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->root, QStringLiteral("/"));
    // The UUID was registered in lower case and comes back in upper case.
    EXPECT_EQ(root->uuid, QStringLiteral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"));
    EXPECT_TRUE(MusicVolume::mounted(QStringList{QStringLiteral("/home/me/Music")}).empty());
    const auto media = MusicVolume::holding(QStringLiteral("/media/Music/a"));
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->root, QStringLiteral("/media/Music"));
    // Below a separate mount, both lookups must give equal volumes, not just equal roots.
    EXPECT_EQ(MusicVolume::mounted(QStringList{QStringLiteral("/media/Music/a")}), std::vector<MusicVolume>{*media});
}

TEST(MusicVolume, RealSystem) {
    // The process's root file system always has a volume identity.
    const auto root = MusicVolume::holding(QDir::rootPath());
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->root, QStringLiteral("/"));
    EXPECT_FALSE(root->uuid.isEmpty());
    for (const auto &volume : MusicVolume::mounted())
        EXPECT_NE(volume.root, QStringLiteral("/"));
}
