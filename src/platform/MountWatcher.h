#pragma once
// Reports mounts and unmounts as they happen: the stand-in for the workspace's volume mount and
// unmount notifications. The kernel marks /proc/self/mountinfo (POLLPRI) whenever the mount table
// changes; the watcher then reads the table again and reports the difference from the last one.
// A mount whose line changed in any field counts as unmounted and mounted again.
//
// Lives on the thread that creates it (the GUI thread); signals are emitted there. Reading the
// table is a short read of a kernel file, cheap enough for that thread.
#include "platform/MountTable.h"

#include <QMetaType>
#include <QObject>

#include <vector>

class QSocketNotifier;

namespace tavro::platform {

class MountWatcher : public QObject {
    Q_OBJECT
public:
    // Reads the current table (reporting nothing for it) and starts watching system().mountInfo.
    explicit MountWatcher(QObject *parent = nullptr);
    ~MountWatcher() override;

    // The table as last read.
    const std::vector<Mount> &mounts() const { return mounts_; }
    // Reads the table again and reports what changed: unmounts first, then mounts, each in table
    // order. Called on every change notification; callers may call it too.
    void refresh();

    // Which mounts are in `after` but not `before` (added) and the other way round (removed),
    // counting repeated identical lines.
    struct Difference {
        std::vector<Mount> added;
        std::vector<Mount> removed;
    };
    static Difference difference(const std::vector<Mount> &before, const std::vector<Mount> &after);

signals:
    void mounted(const tavro::platform::Mount &mount);
    void unmounted(const tavro::platform::Mount &mount);

private:
    std::vector<Mount> mounts_;
    int fd_ = -1;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace tavro::platform

Q_DECLARE_METATYPE(tavro::platform::Mount)
