/*
 * Lists and unpacks zip archives through libarchive. Listing and extraction share the same
 * opening, stepping and naming helpers, so both see the same entries under the same names.
 * Extraction checks an entry's name, kind and link target before the disk writer gets it, then
 * copies the content block by block while counting bytes. Every refusal goes through one helper
 * that throws Error, and the owning pointers release the libarchive handles on the way out.
 */
#include "self-updater/ZipArchive.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <memory>

namespace tavro::ZipArchive {

namespace {

// libarchive handles need their own release functions; with these deleters a throw from fail() in
// the middle of an archive leaks nothing.
struct ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive *a) const { archive_write_free(a); }
};

[[noreturn]] void fail(const QString &reason) { throw Error(reason.toStdString()); }

// libarchive returns null when it recorded no message.
QString archiveError(archive *a) {
    const char *text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// Only the zip format is enabled, so other archive formats are not recognised. The seekable reader
// takes its entries from the central directory at the end of the file.
std::unique_ptr<archive, ReadFree> openArchive(const QString &path) {
    std::unique_ptr<archive, ReadFree> reader(archive_read_new());
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK)
        fail(QStringLiteral("the archive cannot be opened: %1").arg(archiveError(reader.get())));
    return reader;
}

// Next entry; false at the end. A warning (a name in another character set) is not a failure.
bool nextEntry(archive *reader, archive_entry **entry) {
    const int result = archive_read_next_header(reader, entry);
    if (result == ARCHIVE_EOF)
        return false;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
        fail(QStringLiteral("the archive cannot be read: %1").arg(archiveError(reader)));
    return true;
}

// A name that cannot be expressed as UTF-8 gives null and is refused, since the name rules work on
// text.
QString entryName(archive_entry *entry) {
    if (const char *utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    fail(QStringLiteral("an entry name is not valid text"));
}

// Dropping empty parts makes "a//b/" and "a/b" the same two components.
QStringList components(const QString &path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

// The folder a relative link target leads to, counted in components below the extraction root;
// false when it climbs above the root.
bool staysInside(const QString &linkName, const QString &target) {
    // For the link "A/b/c" the start is [A, b]. The target "../d" gives [A, d] and passes;
    // "../../../d" runs out of components at the third ".." and fails. This is text only: links
    // along the way are not resolved here.
    QStringList resolved = components(linkName);
    // Needs at least one component; extract() refuses empty names before calling.
    resolved.removeLast(); // the link's own folder
    for (const QString &part : components(target)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (resolved.isEmpty())
                return false;
            resolved.removeLast();
        } else {
            resolved.append(part);
        }
    }
    return true;
}

} // namespace

// Any ".." is refused, even in "a/../b", which would end up inside. A backslash is refused
// outright because "..\\x" counts as one component here and would slip past the ".." test. An
// empty name passes, so extract() tests for it separately.
bool isSafeEntryName(const QString &name) {
    if (name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('\r')))
        return false;
    for (const QString &part : components(name)) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

QStringList list(const QString &archivePath) {
    auto reader = openArchive(archivePath);
    QStringList names;
    archive_entry *entry = nullptr;
    while (nextEntry(reader.get(), &entry))
        names.append(entryName(entry));
    return names;
}

void extract(const QString &archivePath, const QString &folder, qint64 maxBytes, qint64 maxEntries) {
    auto reader = openArchive(archivePath);
    std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
    // No owners and no stored permissions (the umask applies, set-id bits are dropped); never write
    // through a link, never over an existing entry.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_TIME);
    // ARCHIVE_EXTRACT_SECURE_SYMLINKS also looks at the folders above an entry, so a link in the
    // path of the extraction folder itself would make every entry fail. The path is therefore
    // resolved first.
    const QString root = QDir(folder).canonicalPath();
    if (root.isEmpty())
        fail(QStringLiteral("the extraction folder does not exist"));

    QSet<QString> seen;
    qint64 entries = 0, bytes = 0;
    archive_entry *entry = nullptr;
    while (nextEntry(reader.get(), &entry)) {
        const QString name = entryName(entry);
        if (name.isEmpty() || !isSafeEntryName(name))
            fail(QStringLiteral("the entry %1 would land outside the folder").arg(name));
        QStringList parts = components(name);
        // Names are compared in normal form: "./a//b/" becomes "a/b", so a second spelling of the
        // same path is caught as a duplicate.
        parts.removeAll(QStringLiteral("."));
        const QString normal = parts.join(QLatin1Char('/'));
        if (normal.isEmpty() && archive_entry_filetype(entry) == AE_IFDIR)
            continue; // "./": the folder itself
        if (normal.isEmpty() || seen.contains(normal))
            fail(QStringLiteral("the entry %1 is not a new file").arg(name));
        seen.insert(normal);
        // An archive with exactly maxEntries entries passes. Entries for the folder itself were
        // skipped above and are not counted.
        if (++entries > maxEntries)
            fail(QStringLiteral("the archive holds too many entries"));
        if (archive_entry_hardlink(entry))
            fail(QStringLiteral("the entry %1 is a hard link").arg(name));

        const mode_t type = archive_entry_filetype(entry);
        // The mask drops set-id and sticky bits: 04755 becomes 0755.
        mode_t mode = archive_entry_perm(entry) & 0777;
        if (type == AE_IFDIR) {
            // Without owner rights on a folder, the entries inside it could be neither created nor
            // removed later. A stored 0555 becomes 0755.
            mode |= 0700;
        } else if (type == AE_IFREG) {
            mode |= 0600;
        } else if (type == AE_IFLNK) {
            // A target that is missing or not convertible becomes an empty string and is refused
            // with the others.
            const char *raw = archive_entry_symlink_utf8(entry);
            const QString target = raw ? QString::fromUtf8(raw) : QString();
            if (target.isEmpty() || target.startsWith(QLatin1Char('/')) || !staysInside(normal, target))
                fail(QStringLiteral("the link %1 leads outside the folder").arg(name));
        } else {
            fail(QStringLiteral("the entry %1 is not a file, folder or link").arg(name));
        }
        // The writer gets the adjusted mode and a path built from the checked normal name, not the
        // text stored in the archive.
        archive_entry_set_perm(entry, mode);
        archive_entry_copy_pathname(entry, QFile::encodeName(root + QLatin1Char('/') + normal).constData());

        // Warnings count as failures when writing, unlike when reading, so a partly applied entry
        // does not pass as extracted.
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            fail(QStringLiteral("%1 cannot be extracted: %2").arg(name, archiveError(writer.get())));
        if (type == AE_IFREG) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            qint64 written = 0;
            for (;;) {
                const int result = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (result == ARCHIVE_EOF)
                    break;
                if (result != ARCHIVE_OK)
                    fail(QStringLiteral("%1 cannot be read: %2").arg(name, archiveError(reader.get())));
                written += qint64(size);
                bytes += qint64(size);
                // Tested before the block is written. The first limit covers the whole archive:
                // with maxBytes 100, blocks of 60 and 50 stop at the second one. The other stops
                // an entry that yields more than its stated size.
                if (bytes > maxBytes || (archive_entry_size_is_set(entry) && written > archive_entry_size(entry)))
                    fail(QStringLiteral("the archive is too large"));
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    fail(QStringLiteral("%1 cannot be written: %2").arg(name, archiveError(writer.get())));
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            fail(QStringLiteral("%1 cannot be finished: %2").arg(name, archiveError(writer.get())));
    }
    // libarchive sets folder times only on closing, because later entries would change them again.
    // The call is explicit since the deleter could not report a failure.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        fail(QStringLiteral("the extraction cannot be finished: %1").arg(archiveError(writer.get())));
}

} // namespace tavro::ZipArchive
