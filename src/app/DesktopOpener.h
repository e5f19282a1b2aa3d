#pragma once
// Opens an album folder or a report on the desktop, and never fails silently: each way that does
// not work hands over to the next, and when none works the user gets a short alert with the path.
//
//   folder: the file manager with the folder selected (org.freedesktop.FileManager1 on the session
//           bus), else the folder opened with the desktop's default program, else the alert.
//   file:   the file opened with its default program, else the file manager with the file
//           selected, else the alert.
//
// Each way is a replaceable step, so tests can make any of them fail.
#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

namespace tavro {

struct DesktopOpener {
    using Done = std::function<void(bool shown)>;

    // Asks the file manager to show the item selected; `done` (called once, maybe later) gets false
    // when there is no session bus, no file manager on it, or it refused.
    std::function<void(QString path, Done done)> showInFileManager;
    // Opens a URL with the desktop's default program; false when that could not be started.
    std::function<bool(QUrl url)> openWithDefault;
    // Tells the user it did not work; returns at once.
    std::function<void(QString message, QString informativeText)> alert;

    // The session bus, QDesktopServices and a message box over the active window.
    static DesktopOpener standard();

    void revealFolder(QString folder) const;
    void openFile(QString file) const;

    // The file-manager step over a given bus (the standard one uses the session bus).
    static void showItemOverDBus(QDBusConnection bus, QString path, Done done);
};

} // namespace tavro
