#pragma once
// Zip archives of updates, read with libarchive: one parser both lists and extracts, so what is
// checked is what lands on disk.
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace tavro::ZipArchive {

// Why an archive was refused or could not be read (for logs; callers throw their fixed error).
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Entry names in archive order (from the central directory), as UTF-8 text.
QStringList list(const QString &archive);

// Extracts into the existing folder: directories, regular files and symbolic links only. Owners are
// not restored; modes keep the archive's bits under the umask, without set-id bits, and always let
// the owner read (and enter and change folders) so that the update can be removed again. Refuses
// an archive with an entry that would land outside the folder: an absolute name, a ".." component,
// a backslash or carriage return, a path through a link, a link with an absolute target or one that
// climbs out, a hard link, a duplicate entry; also more than maxEntries entries or more than
// maxBytes of content. What was extracted before a refusal stays; the caller removes the folder.
void extract(const QString &archive, const QString &folder, qint64 maxBytes = 8LL * 1024 * 1024 * 1024,
             qint64 maxEntries = 200000);

// The entry-name rules shared by the listing check and extraction: true when the name is safe.
bool isSafeEntryName(const QString &name);

} // namespace tavro::ZipArchive
