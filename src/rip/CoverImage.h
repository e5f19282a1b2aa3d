#pragma once
// Cover art checks: a JPEG or PNG, judged by its content, whose first image decodes completely.
//
// A truncated JPEG still "opens" in most image readers, which fill the missing rows with grey;
// here JPEG goes through libjpeg-turbo with every warning treated as an error, and PNG through
// libpng up to its IEND chunk, so only complete images pass.
#include <QByteArray>
#include <QString>

#include <optional>

namespace tavro::CoverImage {

inline constexpr qint64 maxFileSize = 5'000'000;

struct Info {
    QByteArray mediaType; // "image/jpeg" or "image/png"
    QString suffix;       // "jpg" or "png"
    quint32 width = 0;    // pixels, above 0
    quint32 height = 0;
};

// The type and size of a complete JPEG or PNG image; nothing for anything else (other types,
// damaged or truncated data, zero dimensions). Decodes the whole first image: blocking.
std::optional<Info> inspect(const QByteArray &bytes);

// The bytes of the cover file the user chose: opened once (a symbolic link to it is fine), checked
// with fstat to be a regular file of 1 to 5,000,000 bytes, and read from that same descriptor
// (at most one byte beyond the limit, so a file that grows meanwhile is refused too).
// Nothing on any failure. Blocking.
std::optional<QByteArray> readFile(const QString &path);

} // namespace tavro::CoverImage
