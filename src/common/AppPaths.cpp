/*
 * Resolves the folders and the settings object from an override when one is set, else from the
 * platform's standard locations. Setters store canonical paths and getters read them, so both take
 * the one mutex that guards these statics. Standard locations are looked up afresh on each call,
 * while the settings object is created once and kept.
 */
#include "common/AppPaths.h"

#include "common/SafeFile.h"
#include "common/Version.h"

#include <QDir>
#include <QStandardPaths>

#include <mutex>

#include <unistd.h>

namespace tavro::AppPaths {

namespace {
std::mutex mutex;
QString dataOverride, cachesOverride, temporaryOverride, musicOverride;
std::shared_ptr<QSettings> defaults;

// The caller holds the mutex, which is not recursive, so this must not lock it.
QString pick(const QString &override, QStandardPaths::StandardLocation location) {
    if (!override.isEmpty())
        return override;
    return SafeFile::canonicalPath(QStandardPaths::writableLocation(location));
}
} // namespace

QString applicationName() { return QStringLiteral("Tavro CD Ripper"); }
QString version() { return QStringLiteral(TAVRO_VERSION); }

QString dataFolder() {
    std::lock_guard lock(mutex);
    if (!dataOverride.isEmpty())
        return dataOverride;
    // The application name is added only to the standard location: an override of /tmp/x is
    // returned as /tmp/x.
    return pick({}, QStandardPaths::GenericDataLocation) + QLatin1Char('/') + applicationName();
}

QString cachesFolder() {
    std::lock_guard lock(mutex);
    return pick(cachesOverride, QStandardPaths::GenericCacheLocation);
}

QString temporaryFolder() {
    std::lock_guard lock(mutex);
    return temporaryOverride.isEmpty() ? SafeFile::canonicalPath(QDir::tempPath()) : temporaryOverride;
}

// Only builds the path. The effective user ID keeps users of one temporary folder apart: ID 1000
// under /tmp gives /tmp/tavro-cd-ripper-1000.
QString privateFolder(const QString &temporaryFolder) {
    return temporaryFolder + QStringLiteral("/tavro-cd-ripper-") + QString::number(::geteuid());
}

QString musicFolder() {
    std::lock_guard lock(mutex);
    return pick(musicOverride, QStandardPaths::MusicLocation);
}

// Empty stays empty, because the getters take emptiness as no override.
static QString normalized(const QString &path) { return path.isEmpty() ? QString() : SafeFile::canonicalPath(path); }

void setDataFolder(const QString &path) {
    std::lock_guard lock(mutex);
    dataOverride = normalized(path);
}
void setCachesFolder(const QString &path) {
    std::lock_guard lock(mutex);
    cachesOverride = normalized(path);
}
void setTemporaryFolder(const QString &path) {
    std::lock_guard lock(mutex);
    temporaryOverride = normalized(path);
}
void setMusicFolder(const QString &path) {
    std::lock_guard lock(mutex);
    musicOverride = normalized(path);
}

std::shared_ptr<QSettings> userDefaults() {
    std::lock_guard lock(mutex);
    if (!defaults)
        defaults = std::make_shared<QSettings>(QStringLiteral("Tavro"), applicationName());
    return defaults;
}

// Callers holding the earlier object keep it alive; null makes the next userDefaults() create the
// standard one.
void setUserDefaults(std::shared_ptr<QSettings> settings) {
    std::lock_guard lock(mutex);
    defaults = std::move(settings);
}

} // namespace tavro::AppPaths
