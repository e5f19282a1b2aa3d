#pragma once
// Where the application keeps its files, and its user defaults. Both can be injected (tests).
//  - dataFolder(): "<GenericDataLocation>/Tavro CD Ripper" (the application data folder)
//  - cachesFolder(): GenericCacheLocation (callers append "Tavro CD Ripper/...")
//  - temporaryFolder(): QDir::tempPath()
//  - musicFolder(): MusicLocation
//  - privateFolder(temporaryFolder()): "<temporary folder>/tavro-cd-ripper-<user ID>"
//  - userDefaults(): QSettings of organisation "Tavro", application "Tavro CD Ripper"
#include <QSettings>
#include <QString>

#include <memory>

namespace tavro::AppPaths {

QString applicationName(); // "Tavro CD Ripper"
QString version();         // the build's version, e.g. "0.1.0"

QString dataFolder();
QString cachesFolder();
QString temporaryFolder();
QString musicFolder();
// The user's private folder in a temporary folder: "<temporary folder>/tavro-cd-ripper-<user ID>",
// for what the runtime folder would hold where there is none (see SafeFile::makePrivateFolder).
QString privateFolder(const QString &temporaryFolder);

// Overrides for tests; an empty string restores the default.
void setDataFolder(const QString &path);
void setCachesFolder(const QString &path);
void setTemporaryFolder(const QString &path);
void setMusicFolder(const QString &path);

// The process's user defaults. setUserDefaults replaces them (a QSettings on a temporary file).
std::shared_ptr<QSettings> userDefaults();
void setUserDefaults(std::shared_ptr<QSettings> settings);

} // namespace tavro::AppPaths
