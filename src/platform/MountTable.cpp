/*
 * Turns the text of the mount table into Mount values and answers questions about them. The text
 * is cut into lines and each line into fields at its spaces; only then are the escapes decoded, so
 * an escaped space cannot split a field. Table order is kept throughout, because the search for
 * the mount that holds a path relies on it to tell the upper mount of a stack from the lower. The
 * lookups work on a table or mount the caller passes in, not on a fresh read.
 */
#include "platform/MountTable.h"

#include "common/SafeFile.h"
#include "platform/LinuxSystem.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace tavro::platform::MountTable {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::optional<int> number(QByteArrayView text) {
    bool ok = false;
    const int value = QByteArray(text.data(), text.size()).toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

std::optional<Mount> parseLine(QByteArrayView line) {
    std::vector<QByteArrayView> fields;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= line.size(); ++i) {
        // The step at i == line.size() closes the last field, which has no space after it. Runs of
        // spaces yield no empty fields.
        if (i == line.size() || line[i] == ' ') {
            if (i > start)
                fields.push_back(line.sliced(start, i - start));
            start = i + 1;
        }
    }
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    if (fields.size() < 9)
        return std::nullopt;
    qsizetype separator = -1;
    // The number of optional fields varies, so what follows is found from the "-". In "40 25 8:1 /
    // /mnt rw shared:1 - ext4 /dev/sda1 rw" the separator is field 7, the type 8, the source 9 and
    // the super options 10. Without optional fields it is field 6, hence the minimum of nine
    // fields.
    for (qsizetype i = 6; i < qsizetype(fields.size()); ++i) {
        if (fields[i] == "-") {
            separator = i;
            break;
        }
    }
    if (separator < 0 || separator + 2 >= qsizetype(fields.size()))
        return std::nullopt;
    Mount mount;
    const auto id = number(fields[0]);
    const auto parent = number(fields[1]);
    const qsizetype colon = fields[2].indexOf(':');
    if (!id || !parent || colon < 0)
        return std::nullopt;
    const auto major = number(fields[2].first(colon));
    const auto minor = number(fields[2].sliced(colon + 1));
    // number() accepts a minus sign, so negatives are rejected here before the casts to unsigned
    // would turn them into huge numbers.
    if (!major || !minor || *major < 0 || *minor < 0)
        return std::nullopt;
    mount.id = *id;
    mount.parentID = *parent;
    mount.major = unsigned(*major);
    mount.minor = unsigned(*minor);
    mount.root = decodeField(fields[3]);
    mount.mountPoint = decodeField(fields[4]);
    mount.options = decodeField(fields[5]);
    mount.fsType = decodeField(fields[separator + 1]);
    mount.source = decodeField(fields[separator + 2]);
    if (separator + 3 < qsizetype(fields.size()))
        mount.superOptions = decodeField(fields[separator + 3]);
    if (!mount.mountPoint.startsWith(QLatin1Char('/')))
        return std::nullopt;
    return mount;
}

bool contains(const QString &mountPoint, const QString &path) {
    if (mountPoint == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    // The character after the prefix must be a slash, so "/mnt/cd" holds "/mnt/cd/a" but not
    // "/mnt/cdrom". Equality is tested first; a path that passes startsWith is therefore longer
    // and at() stays in range.
    return path == mountPoint || (path.startsWith(mountPoint) && path.at(mountPoint.size()) == QLatin1Char('/'));
}

} // namespace

QString decodeField(QByteArrayView field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space. Three octal digits reach 511
            // (\777); what does not fit a byte is kept as written.
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    // Converted only once all bytes are collected, since one UTF-8 character may come from several
    // escapes.
    return QString::fromUtf8(out);
}

std::vector<Mount> parse(const QByteArray &text) {
    std::vector<Mount> mounts;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        if (auto mount = parseLine(QByteArrayView(text).sliced(start, end - start)))
            mounts.push_back(std::move(*mount));
        start = end + 1;
    }
    return mounts;
}

std::vector<Mount> read() {
    QFile file(system().mountInfo);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A proc file reports no size; read until the end, with a generous cap.
    return parse(file.read(64 * 1024 * 1024));
}

std::optional<Mount> holding(const std::vector<Mount> &table, const QString &path) {
    QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = SafeFile::canonicalPath(path);
    // Every candidate is an ancestor of the same path or the path itself, so the longer mount
    // point is the deeper one: for "/mnt/cd/a", "/mnt/cd" (7) beats "/mnt" (4) and "/" (1).
    const Mount *best = nullptr;
    for (const auto &mount : table) {
        if (!contains(mount.mountPoint, resolved))
            continue;
        // Deeper mount points win; at the same mount point the later (upper) mount wins.
        if (!best || mount.mountPoint.size() >= best->mountPoint.size())
            best = &mount;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

std::optional<unsigned> fuseUser(const Mount &mount) {
    for (const QString &option : mount.superOptions.split(QLatin1Char(','))) {
        if (!option.startsWith(QLatin1String("user_id=")))
            continue;
        bool ok = false;
        const unsigned user = option.mid(8).toUInt(&ok);
        // The first user_id option decides; an unreadable number counts as no user.
        return ok ? std::optional(user) : std::nullopt;
    }
    return std::nullopt;
}

bool isOwnFuseMount(const Mount &mount) {
    const auto user = fuseUser(mount);
    // A mount that names no user, such as an ordinary disk, also counts as own.
    return !user || *user == unsigned(::geteuid());
}

} // namespace tavro::platform::MountTable
