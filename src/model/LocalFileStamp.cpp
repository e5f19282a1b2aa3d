/*
 * Builds a stamp from a single lstat call, so size and time belong to the same moment; anything
 * but a regular file gets a time only.
 */
#include "model/LocalFileStamp.h"

#include <QFile>

#include <sys/stat.h>

namespace tavro {

LocalFileStamp LocalFileStamp::of(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    LocalFileStamp stamp;
    if (S_ISREG(st.st_mode))
        stamp.size = qint64(st.st_size);
    stamp.modified = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return stamp;
}

} // namespace tavro
