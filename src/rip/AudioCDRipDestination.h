#pragma once
// The destination folder of one save, opened once and kept open for the whole rip. Its device and
// inode numbers tell at every later step whether the path still leads to the folder that was
// opened (a drive unplugged and another folder mounted at the same path fails the test).
#include "common/Errors.h"
#include "common/SafeFile.h"

#include <QString>

#include <memory>

namespace tavro {

// The folder to open does not exist: a PosixError with ENOENT that also names the path.
class FileNotFoundError : public PosixError {
public:
    explicit FileNotFoundError(QString path);
    const QString &path() const noexcept { return path_; }

private:
    QString path_;
};

// A value: copies share the open descriptor, which is closed when the last copy is released (or
// by close()). isMounted() is a stat call and may be used from any thread.
class AudioCDRipDestination {
public:
    // Opens the folder with O_RDONLY|O_DIRECTORY|O_CLOEXEC. Throws FileNotFoundError when it is
    // missing, PosixError otherwise (ENOTDIR for a path that is not a folder).
    explicit AudioCDRipDestination(const QString &url);

    // The folder as passed in, in canonical form (absolute, no trailing slash).
    const QString &url() const { return url_; }
    // The open descriptor of the folder (-1 once closed). Use it for *at() calls.
    int handle() const { return handle_->get(); }
    // Linux's dev_t is 64 bits wide; it is kept whole so that no two devices compare equal.
    quint64 device() const { return device_; }
    quint64 inode() const { return inode_; }

    // True while stat of url() (following symbolic links) gives the opened folder's device and
    // inode numbers.
    bool isMounted() const;

    // Closes the descriptor for every copy. Only the owner of the save calls it, at its end.
    void close();

private:
    QString url_;
    std::shared_ptr<FileDescriptor> handle_;
    quint64 device_ = 0;
    quint64 inode_ = 0;
};

} // namespace tavro
