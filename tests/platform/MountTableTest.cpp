/*
 * Checks how mount table text in the mountinfo format becomes Mount records and how those records
 * answer questions about paths and owners. The parsing tests feed literal text to the parser and
 * the field decoder, while the lookup test builds its records by hand and matches them against
 * directories that exist on disk. Reading goes through the table path held in the platform's
 * system settings, so one test swaps those settings and another reads the table of the running
 * process. The last test needs only a record's super options and the effective user of the
 * process.
 */
#include "platform/MountTable.h"

#include "support/FakeSystem.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

using namespace tavro;
using namespace tavro::platform;

TEST(MountTable, ParsesMountinfo) {
    const QByteArray text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "35 22 0:31 / /media/me/Audio\\040CD rw,nosuid,nodev master:9 shared:12 - fuse.cddafs /dev/sr0 rw,user_id=1000\n"
        "36 22 0:32 / /mnt/tab\\011new\\012line\\134slash rw - tmpfs tmpfs rw\n"
        "37 22 8:2 /home/music /srv/music rw - ext4 /dev/sda2 rw\n"
        "38 22 0:40 / /mnt/caf\xc3\xa9 rw - nfs4 server:/export\\040dir rw\n"
        "bad line\n"
        "39 22 0:41 / /mnt/no-separator rw ext4 /dev/x rw\n"
        "40 22 x:1 / /mnt/bad-device rw - ext4 /dev/x rw\n"
        "41 22 0:42 / relative rw - ext4 /dev/x rw\n"
        "\n"
        "42 22 0:43 / /mnt/last rw - overlay overlay";
    const auto mounts = MountTable::parse(text);
    // Of the eleven lines, four are malformed and one is blank. Each is dropped by itself without
    // ending the parse, so ids 22, 35, 36, 37, 38 and 42 remain, in input order. The assertion
    // stops the test here because the indexing below needs all six.
    ASSERT_EQ(mounts.size(), 6u);
    // The optional fields before the lone "-" vary in number (one here, two for id 35, none for id
    // 36) and are not kept, so the type must be found from the separator, not from a fixed column.
    EXPECT_EQ(mounts[0], (Mount{22, 1, 8, 1, "/", "/", "rw,relatime", "ext4", "/dev/sda1", "rw,errors=remount-ro"}));
    EXPECT_EQ(mounts[1].mountPoint, QStringLiteral("/media/me/Audio CD"));
    EXPECT_EQ(mounts[1].fsType, QStringLiteral("fuse.cddafs"));
    EXPECT_EQ(mounts[1].source, QStringLiteral("/dev/sr0"));
    EXPECT_EQ(mounts[1].major, 0u);
    EXPECT_EQ(mounts[1].minor, 31u);
    EXPECT_EQ(mounts[2].mountPoint, QStringLiteral("/mnt/tab\tnew\nline\\slash"));
    EXPECT_EQ(mounts[3].root, QStringLiteral("/home/music"));
    EXPECT_EQ(mounts[4].mountPoint, QString::fromUtf8("/mnt/caf\xc3\xa9"));
    EXPECT_EQ(mounts[4].source, QStringLiteral("server:/export dir"));
    EXPECT_EQ(mounts[5].mountPoint, QStringLiteral("/mnt/last"));
    // The last line ends after its source, with no super options and no newline, and is still
    // accepted.
    EXPECT_EQ(mounts[5].superOptions, QString());
}

TEST(MountTable, DecodesOnlyOctalEscapes) {
    EXPECT_EQ(MountTable::decodeField("a\\040b"), QStringLiteral("a b"));
    // The two escapes are the bytes of one character, so bytes must be restored before the UTF-8
    // is decoded.
    EXPECT_EQ(MountTable::decodeField("\\303\\251"), QString::fromUtf8("\xc3\xa9"));
    // An escape needs three octal digits: 8 is not octal and "\04" is one digit short, so both
    // stay as written.
    EXPECT_EQ(MountTable::decodeField("a\\08b\\04"), QStringLiteral("a\\08b\\04"));
    EXPECT_EQ(MountTable::decodeField("end\\"), QStringLiteral("end\\"));
}

TEST(MountTable, FindsTheMountHoldingAPath) {
    test::TempDir dir;
    QDir().mkpath(dir.file(QStringLiteral("Music/Albums")));
    QDir().mkpath(dir.file(QStringLiteral("Music2")));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("Music/Albums")), dir.file(QStringLiteral("shortcut"))));
    // Rows 2 and 3 share a mount point; the later row covers the earlier.
    const std::vector<Mount> table = {
        {1, 0, 8, 1, "/", "/", "", "ext4", "/dev/sda1", ""},
        {2, 1, 0, 40, "/", dir.file(QStringLiteral("Music")), "", "ext4", "/dev/sdb1", ""},
        {3, 1, 0, 41, "/", dir.file(QStringLiteral("Music")), "", "tmpfs", "tmpfs", ""},
        {4, 1, 0, 42, "/", dir.file(QStringLiteral("Music/Albums")), "", "xfs", "/dev/sdc1", ""},
    };
    auto typeAt = [&](const QString &path) {
        const auto mount = MountTable::holding(table, path);
        return mount ? mount->fsType : QStringLiteral("none");
    };
    EXPECT_EQ(typeAt(dir.file(QStringLiteral("Music"))), QStringLiteral("tmpfs")); // the upper of two
    // The deepest mount point wins, and the path below it need not exist.
    EXPECT_EQ(typeAt(dir.file(QStringLiteral("Music/Albums/x/y"))), QStringLiteral("xfs"));
    // "Music" is a prefix of this name but not a parent directory, so the root mount holds it.
    EXPECT_EQ(typeAt(dir.file(QStringLiteral("Music2"))), QStringLiteral("ext4"));
    EXPECT_EQ(typeAt(dir.file(QStringLiteral("shortcut"))), QStringLiteral("xfs")); // links resolved
    EXPECT_EQ(typeAt(QStringLiteral("/")), QStringLiteral("ext4"));
    EXPECT_EQ(MountTable::holding({}, QStringLiteral("/")), std::nullopt);
}

TEST(MountTable, ReadsTheInjectedTableOrNothing) {
    test::FakeSystem system;
    system.addMount(QStringLiteral("/media/a b"), QStringLiteral("vfat"), QStringLiteral("/dev/sdd1"));
    const auto mounts = MountTable::read();
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].mountPoint, QStringLiteral("/media/a b"));
    auto roots = platform::system();
    roots.mountInfo = QStringLiteral("/nonexistent/mountinfo");
    // Overrides the fake's settings until the test ends; an unreadable table gives an empty
    // result.
    platform::ScopedSystem missing(roots);
    EXPECT_TRUE(MountTable::read().empty());
}

TEST(MountTable, ReadsTheRealTable) {
    // The process's own table always holds the root file system.
    const auto mounts = MountTable::read();
    ASSERT_FALSE(mounts.empty());
    EXPECT_TRUE(MountTable::holding(mounts, QStringLiteral("/")).has_value());
}

TEST(MountTable, TellsWhoseFuseMountItIs) {
    struct Case {
        QString superOptions;
        std::optional<unsigned> user;
    };
    // The option name must match whole, so "xuser_id=5" gives no user, and user 0 is distinct from
    // none.
    const std::vector<Case> cases = {
        {QStringLiteral("rw,user_id=1000,group_id=1000"), 1000u},
        {QStringLiteral("user_id=0"), 0u},
        {QStringLiteral("rw,group_id=1000"), std::nullopt},
        {QStringLiteral("rw,user_id=x"), std::nullopt},
        {QStringLiteral("rw,xuser_id=5"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const Case &c : cases) {
        Mount mount;
        mount.superOptions = c.superOptions;
        EXPECT_EQ(MountTable::fuseUser(mount), c.user) << c.superOptions.toStdString();
    }
    Mount mine, theirs;
    mine.superOptions = QStringLiteral("rw,user_id=%1").arg(::geteuid());
    theirs.superOptions = QStringLiteral("rw,user_id=%1").arg(::geteuid() + 1);
    EXPECT_TRUE(MountTable::isOwnFuseMount(mine));
    EXPECT_FALSE(MountTable::isOwnFuseMount(theirs));
    // A mount that names no user counts as one's own.
    EXPECT_TRUE(MountTable::isOwnFuseMount(Mount{}));
}
