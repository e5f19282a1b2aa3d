// Shared main of every test program: a QApplication (offscreen) so coroutines, timers and widgets work.
#include "platform/MountTable.h"

#include <QApplication>
#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// Where it may (as root), each test program gets mounts of its own, before any thread starts: the
// audio-CD folders it mounts are then neither seen nor opened by tests running beside it (a folder
// in use cannot be unmounted), and the copies of their folders that it starts with are dropped, so
// it does not keep them mounted either.
static void useOwnMounts() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    const auto table = tavro::platform::MountTable::read();
    for (auto mount = table.rbegin(); mount != table.rend(); ++mount)
        if (mount->fsType == QLatin1String("fuse.cddafs"))
            ::umount2(QFile::encodeName(mount->mountPoint).constData(), MNT_DETACH);
}

int main(int argc, char **argv) {
    useOwnMounts();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
