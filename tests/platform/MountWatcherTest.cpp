/*
 * Checks the mount watcher at three levels: the pure comparison of two tables, an explicit
 * refresh() over a scripted mount table, and the kernel's own notification of a real tmpfs mount.
 * Spies and an order list collect the watcher's reports; they are connected before the table
 * changes, because a signal sent earlier would be lost to them. The live test needs the right to
 * mount and skips itself without it.
 */
#include "platform/MountWatcher.h"

#include "support/FakeSystem.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

using namespace tavro;
using platform::Mount;
using platform::MountWatcher;

namespace {

Mount mountOf(int id, const char *point, const char *type = "ext4", const char *options = "rw") {
    Mount m;
    m.id = id;
    m.parentID = 1;
    m.root = QStringLiteral("/");
    m.mountPoint = QString::fromUtf8(point);
    m.fsType = QString::fromUtf8(type);
    m.source = QStringLiteral("/dev/sda1");
    m.options = QString::fromUtf8(options);
    return m;
}

QStringList pointsOf(const QSignalSpy &spy) {
    QStringList points;
    for (const auto &arguments : spy)
        points << arguments.at(0).value<Mount>().mountPoint;
    return points;
}

// Other processes mount and unmount too: wait for this mount point's report.
bool reported(QSignalSpy &spy, const QString &point) {
    // Looks before it waits, so a report already recorded returns at once. wait(100) runs the
    // event loop and may end early on an unrelated mount, hence the rounds: at most 50, about five
    // seconds.
    for (int round = 0; round < 50 && !pointsOf(spy).contains(point); ++round)
        spy.wait(100);
    return pointsOf(spy).contains(point);
}

} // namespace

TEST(MountWatcher, DifferenceOfTwoTables) {
    const Mount root = mountOf(1, "/");
    const Mount home = mountOf(2, "/home");
    const Mount cd = mountOf(3, "/run/user/1000/Audio CD", "fuse.cddafs");
    Mount homeReadOnly = home;
    homeReadOnly.options = QStringLiteral("ro");
    struct Case {
        const char *name;
        std::vector<Mount> before, after, added, removed;
    };
    // Rows count as whole lines: home and homeReadOnly share id 2 but differ in options, so one is
    // removed and the other added. Duplicates are counted too: two cd rows against one leave one
    // removed.
    const std::vector<Case> cases = {
        {"unchanged", {root, home}, {root, home}, {}, {}},
        {"a mount", {root, home}, {root, home, cd}, {cd}, {}},
        {"an unmount", {root, cd, home}, {root, home}, {}, {cd}},
        {"a changed line is an unmount and a mount", {root, home}, {root, homeReadOnly}, {homeReadOnly}, {home}},
        {"the same line twice, one of them gone", {root, cd, cd}, {root, cd}, {}, {cd}},
        {"from nothing", {}, {root}, {root}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = MountWatcher::difference(c.before, c.after);
        EXPECT_EQ(d.added, c.added);
        EXPECT_EQ(d.removed, c.removed);
    }
}

TEST(MountWatcher, RefreshReportsUnmountsThenMounts) {
    test::FakeSystem system;
    system.addMount(QStringLiteral("/"), QStringLiteral("ext4"), QStringLiteral("/dev/sda1"));
    system.addMount(QStringLiteral("/media/usb"), QStringLiteral("vfat"), QStringLiteral("/dev/sdb1"));
    MountWatcher watcher;
    const std::size_t count = watcher.mounts().size();
    ASSERT_GE(count, 2u);
    QSignalSpy mounted(&watcher, &MountWatcher::mounted);
    QSignalSpy unmounted(&watcher, &MountWatcher::unmounted);
    // Each spy records a single signal, so neither can show which came first; both handlers append
    // to this one list instead.
    QStringList order;
    QObject::connect(&watcher, &MountWatcher::mounted, [&](const Mount &m) { order << QStringLiteral("+") + m.mountPoint; });
    QObject::connect(&watcher, &MountWatcher::unmounted, [&](const Mount &m) { order << QStringLiteral("-") + m.mountPoint; });

    watcher.refresh();
    EXPECT_TRUE(order.isEmpty());

    system.mountAudioCD(QStringLiteral("/run/user/1000/Audio CD"));
    system.unmount(QStringLiteral("/media/usb"));
    watcher.refresh();
    EXPECT_EQ(order, (QStringList{QStringLiteral("-/media/usb"), QStringLiteral("+/run/user/1000/Audio CD")}));
    EXPECT_EQ(mounted.first().at(0).value<Mount>().fsType, QStringLiteral("fuse.cddafs"));
    // One mount and one unmount cancel out, so the table is as long as before.
    EXPECT_EQ(watcher.mounts().size(), count);

    // An unreadable table is no reason to report every volume gone.
    platform::SystemRoots unreadable = platform::system();
    // Points the table's path at a file that does not exist. The unmount count must stay at 1,
    // from /media/usb, and the last good table must be kept.
    unreadable.mountInfo = system.sysRoot() + QStringLiteral("/no mountinfo");
    platform::ScopedSystem scope(unreadable);
    watcher.refresh();
    EXPECT_EQ(unmounted.size(), 1);
    EXPECT_EQ(watcher.mounts().size(), count);
}

TEST(MountWatcher, FollowsTheKernelsMountTable) {
    test::TempDir dir;
    // The kernel writes a space in its mount table as \040, so the reported point matches this
    // path only once decoded.
    const QString point = dir.file(QStringLiteral("volume with space"));
    QDir().mkpath(point);
    MountWatcher watcher;
    QSignalSpy mounted(&watcher, &MountWatcher::mounted);
    QSignalSpy unmounted(&watcher, &MountWatcher::unmounted);
    if (::mount("tavro-test", QFile::encodeName(point).constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    // Declared after dir and so destroyed before it: the volume is detached before the directory
    // goes, also when an assertion leaves the test early.
    struct Unmount {
        QString point;
        ~Unmount() { ::umount2(QFile::encodeName(point).constData(), MNT_DETACH); }
    } guard{point};

    // No refresh() call: the kernel's notification alone brings the news.
    EXPECT_TRUE(reported(mounted, point));
    EXPECT_FALSE(pointsOf(unmounted).contains(point));

    ASSERT_EQ(::umount2(QFile::encodeName(point).constData(), 0), 0);
    EXPECT_TRUE(reported(unmounted, point));
}
