/*
 * Keeps the last table read and turns each change notification into signals. A notifier on the
 * open mount table triggers refresh(), which reads the table anew, compares it with the kept one
 * and emits the difference.
 */
#include "platform/MountWatcher.h"

#include "platform/LinuxSystem.h"

#include <QFile>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace tavro::platform {

MountWatcher::MountWatcher(QObject *parent) : QObject(parent) {
    qRegisterMetaType<tavro::platform::Mount>();
    // Open before the first read, so no change between the two goes unnoticed.
    fd_ = ::open(QFile::encodeName(system().mountInfo).constData(), O_RDONLY | O_CLOEXEC);
    mounts_ = MountTable::read();
    if (fd_ >= 0) {
        // The descriptor only serves to wait for changes; MountTable::read() opens the file for
        // itself. If the open failed there is no notifier, and only direct calls of refresh() find
        // changes.
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Exception, this);
        connect(notifier_, &QSocketNotifier::activated, this, &MountWatcher::refresh);
    }
}

MountWatcher::~MountWatcher() {
    // The notifier must go before the descriptor it watches is closed.
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

MountWatcher::Difference MountWatcher::difference(const std::vector<Mount> &before, const std::vector<Mount> &after) {
    Difference result;
    // Each earlier entry can be matched once: with two identical lines before and one after, one
    // is reported as removed.
    std::vector<bool> matched(before.size(), false);
    for (const Mount &mount : after) {
        bool found = false;
        for (std::size_t i = 0; i < before.size() && !found; ++i)
            if (!matched[i] && before[i] == mount)
                matched[i] = found = true;
        if (!found)
            result.added.push_back(mount);
    }
    for (std::size_t i = 0; i < before.size(); ++i)
        if (!matched[i])
            result.removed.push_back(before[i]);
    return result;
}

void MountWatcher::refresh() {
    std::vector<Mount> now = MountTable::read();
    // A table is never empty (there is always a root): an empty one is a failed read.
    if (now.empty() && !mounts_.empty())
        return;
    const Difference changes = difference(mounts_, now);
    // Stored before the signals, so a slot that calls mounts() sees the new table.
    mounts_ = std::move(now);
    for (const Mount &mount : changes.removed)
        emit unmounted(mount);
    for (const Mount &mount : changes.added)
        emit mounted(mount);
}

} // namespace tavro::platform
