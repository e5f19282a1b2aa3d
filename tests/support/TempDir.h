#pragma once
// A temporary folder for one test, removed at the end; path() is canonical (no trailing slash).
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace tavro::test {

class TempDir {
public:
    TempDir();
    QString path() const;
    QString file(const QString &name) const { return path() + QLatin1Char('/') + name; }
    // Writes bytes to name (creating folders on the way); returns the full path.
    QString write(const QString &name, const QByteArray &bytes) const;

private:
    QTemporaryDir dir_;
};

} // namespace tavro::test
