/*
 * Checks the identifier that a mount gets, against a fake system in which two block devices carry
 * known UUIDs. The single test goes from a whole file system, found by device number or by source
 * path, to bind mounts of a folder, then to a mount without a device UUID, and ends with kernel
 * file systems that get no identifier at all.
 */
#include "platform/Volumes.h"

#include "support/FakeSystem.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::platform;

TEST(Volumes, UUIDsOfMounts) {
    test::FakeSystem system;
    system.addBlockDevice(QStringLiteral("sdb1"), 8, 17, QStringLiteral("0a1b2c3d-1111-2222-3333-444455556666"));
    system.addBlockDevice(QStringLiteral("sdc1"), 8, 33, QStringLiteral("ABCD-1234"));
    const Mount disk{1, 0, 8, 17, "/", "/media/Music", "", "ext4", "/dev/sdb1", ""};
    // Device number 8:17 leads to sdb1. The UUID was registered in lower case, so this also pins
    // the upper-casing.
    EXPECT_EQ(Volumes::blockDeviceUUID(disk), QStringLiteral("0A1B2C3D-1111-2222-3333-444455556666"));
    EXPECT_EQ(Volumes::uuid(disk), QStringLiteral("0A1B2C3D-1111-2222-3333-444455556666"));
    // Found by source when the device number is anonymous (btrfs).
    const Mount bySource{1, 0, 0, 99, "/", "/media/Stick", "", "vfat", "/dev/sdc1", ""};
    EXPECT_EQ(Volumes::uuid(bySource), QStringLiteral("ABCD-1234"));

    // A folder of a file system mounted elsewhere: stable wherever it is mounted, distinct per folder.
    const Mount bind{2, 0, 8, 17, "/albums", "/srv/a", "", "ext4", "/dev/sdb1", ""};
    Mount bindElsewhere = bind;
    bindElsewhere.mountPoint = QStringLiteral("/srv/b");
    Mount otherFolder = bind;
    otherFolder.root = QStringLiteral("/other");
    ASSERT_TRUE(Volumes::uuid(bind).has_value());
    EXPECT_EQ(Volumes::uuid(bind), Volumes::uuid(bindElsewhere));
    EXPECT_NE(Volumes::uuid(bind), Volumes::uuid(otherFolder));
    EXPECT_NE(Volumes::uuid(bind), Volumes::uuid(disk));
    // The derived value must still parse as a UUID and be upper case, the same form as one read
    // from a device.
    EXPECT_FALSE(QUuid::fromString(*Volumes::uuid(bind)).isNull());
    EXPECT_EQ(*Volumes::uuid(bind), Volumes::uuid(bind)->toUpper());

    // No UUID of its own: a substitute from type, source, root and mount point.
    const Mount tmp{3, 0, 0, 50, "/", "/tmp/music", "", "tmpfs", "tmpfs", ""};
    Mount tmpElsewhere = tmp;
    tmpElsewhere.mountPoint = QStringLiteral("/tmp/other");
    ASSERT_TRUE(Volumes::uuid(tmp).has_value());
    // Asking twice gives the same value, so the substitute has to be computed from the mount and
    // not drawn at random.
    EXPECT_EQ(Volumes::uuid(tmp), Volumes::uuid(tmp));
    EXPECT_NE(Volumes::uuid(tmp), Volumes::uuid(tmpElsewhere));
    EXPECT_EQ(Volumes::blockDeviceUUID(tmp), std::nullopt);

    for (const char *type : {"proc", "sysfs", "cgroup2", "devpts"})
        EXPECT_EQ(Volumes::uuid(Mount{4, 0, 0, 5, "/", "/proc", "", type, type, ""}), std::nullopt) << type;
}
