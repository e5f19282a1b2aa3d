#pragma once
// Size and content-modification time of one file: taken before and after a piece of work, two
// equal stamps mean the file did not change in between.
#include <QString>

#include <chrono>
#include <optional>

namespace tavro {

struct LocalFileStamp {
    using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

    // Size in bytes; absent when the file system gives none (not a regular file, or lstat failed).
    std::optional<qint64> size;
    // Content modification time with nanoseconds; absent when lstat failed.
    std::optional<Time> modified;

    // The stamp of the file at path, from lstat (a symbolic link is not followed). Never throws:
    // a file that cannot be examined gives a stamp with both fields absent.
    static LocalFileStamp of(const QString &path);

    bool operator==(const LocalFileStamp &other) const = default;
};

} // namespace tavro
