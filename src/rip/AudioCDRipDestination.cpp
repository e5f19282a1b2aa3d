/*
 * Opens a folder once, records the device and inode numbers of what was opened, and later compares
 * them with a fresh stat of the path.
 */
#include "rip/AudioCDRipDestination.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace tavro {

// The base is initialised before path_, so the path is encoded before it is moved from.
FileNotFoundError::FileNotFoundError(QString path)
    : PosixError(ENOENT, QFile::encodeName(path).toStdString()), path_(std::move(path)) {}

AudioCDRipDestination::AudioCDRipDestination(const QString &url)
    : url_(SafeFile::canonicalPath(url)), handle_(std::make_shared<FileDescriptor>()) {
    const int fd = ::open(QFile::encodeName(url_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            throw FileNotFoundError(url_);
        throw PosixError(error);
    }
    handle_->reset(fd);
    // Asks the descriptor, not the path, so a mount since open() cannot mix two folders'
    // identities.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw PosixError(errno); // handle_ closes the descriptor
    device_ = static_cast<quint64>(st.st_dev);
    inode_ = static_cast<quint64>(st.st_ino);
}

// Any stat failure counts as not mounted; the descriptor isn't used, so this still works after
// close().
bool AudioCDRipDestination::isMounted() const {
    struct stat st {};
    if (::stat(QFile::encodeName(url_).constData(), &st) != 0)
        return false;
    return static_cast<quint64>(st.st_dev) == device_ && static_cast<quint64>(st.st_ino) == inode_;
}

void AudioCDRipDestination::close() { handle_->reset(); }

} // namespace tavro
