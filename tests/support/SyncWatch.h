#pragma once
// Sees every fsync of the test program while a watch is alive. The code under test is linked in
// statically, so this program's own fsync stands in front of the C library's; it hands the synced
// descriptor's path to the watch (on the syncing thread, just before the sync) and then syncs.
#include <QString>

#include <functional>

namespace tavro::test {

class SyncWatch {
public:
    explicit SyncWatch(std::function<void(const QString &path)> onSync);
    ~SyncWatch();
    SyncWatch(const SyncWatch &) = delete;
    SyncWatch &operator=(const SyncWatch &) = delete;
};

} // namespace tavro::test
