/*
 * Holds one process-wide callback under a mutex: the constructor installs it, the destructor
 * clears it, and the fsync defined here hands it the synced path before doing the real sync.
 */
#include "support/SyncWatch.h"

#include <QByteArray>
#include <QFile>

#include <mutex>

#include <dlfcn.h>
#include <unistd.h>

namespace tavro::test {

namespace {

std::mutex watchMutex;
std::function<void(const QString &)> watching;

} // namespace

SyncWatch::SyncWatch(std::function<void(const QString &)> onSync) {
    std::lock_guard lock(watchMutex);
    watching = std::move(onSync);
}

SyncWatch::~SyncWatch() {
    std::lock_guard lock(watchMutex);
    watching = nullptr;
}

} // namespace tavro::test

extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    std::function<void(const QString &)> onSync;
    {
        // The callback is copied and the lock released before it runs, so it may itself create or
        // destroy a watch without deadlocking.
        std::lock_guard lock(tavro::test::watchMutex);
        onSync = tavro::test::watching;
    }
    if (onSync) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + QByteArray::number(fd)).constData(), target, sizeof target);
        if (n > 0)
            onSync(QFile::decodeName(QByteArray(target, int(n))));
    }
    return real(fd);
}
