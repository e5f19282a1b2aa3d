/*
 * Makes a uniquely named folder under the system's temporary folder and resolves its path on each
 * call, so files written here have canonical paths.
 */
#include "support/TempDir.h"

#include "common/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tavro::test {

TempDir::TempDir() : dir_(QDir::tempPath() + QStringLiteral("/tavro-test-XXXXXX")) {}

QString TempDir::path() const { return SafeFile::canonicalPath(QFileInfo(dir_.path()).canonicalFilePath()); }

QString TempDir::write(const QString &name, const QByteArray &bytes) const {
    const QString full = file(name);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    // A short write counts as a failure too.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(full));
    return full;
}

} // namespace tavro::test
