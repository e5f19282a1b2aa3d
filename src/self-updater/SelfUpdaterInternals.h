#pragma once
// Building blocks of the self-updater that its tests reach directly; not for the application.
#include <QString>

#include <array>
#include <optional>

namespace tavro::TavroSelfUpdater::detail {

// The archive listing (entry names, one a line): throws unsafeArchive when it is empty or an entry
// begins with "/", holds a backslash or carriage return, or has a ".." component.
void validateArchivePaths(const QString &listing);

// Every symbolic link below the application folder must have a relative target and resolve inside
// the folder; otherwise unsafeArchive.
void validateSymlinks(const QString &app);

// The application folder's LSMinimumSystemVersion as three numbers, or nothing when there is no test.
std::optional<std::array<qint64, 3>> minimumSystemVersion(const QString &app);

// Removes a file or folder tree without following links, making folders writable on the way so
// that read-only folders of an archive go too. Errors are ignored.
void removeTree(const QString &path);

// The replacement script (19 lines, no final line feed) waiting for process pid.
QString replacementScript(long long pid, const QString &fourthLine, const QString &relaunch);

// Swaps the staged application folder in at destination through destination + ".tavro-backup".
void replaceManagedApp(const QString &staged, const QString &destination, bool replacing);

} // namespace tavro::TavroSelfUpdater::detail
