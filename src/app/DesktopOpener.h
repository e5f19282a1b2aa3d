#pragma once
// Opens an album folder or a report on the desktop, and never fails silently: each way that does
// not work hands over to the next, and when none works the user gets a short alert with the path.
//
//   folder: the file manager with the folder selected (org.freedesktop.FileManager1 on the session
//           bus), else the folder opened with the desktop's default program, else the alert.
//   file:   the file opened with its default program, else the file manager with the file
//           selected, else the alert.
//   file shown, not opened (a file kept aside): the file manager with the file selected, else the
//           folder that holds it opened with the desktop's default program, else the alert.
//
// The default program is whatever xdg-open starts. Starting xdg-open proves nothing: without a
// session or a program for the item it exits with an error at once. So it is judged by how it
// ends: an error exit within a grace period is a failure, a clean exit or a run still going after
// the grace period (a program that xdg-open keeps in the foreground) counts as shown.
//
// Each way is a replaceable step, so tests can make any of them fail.
#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

namespace tavro {

struct DesktopOpener {
    using Done = std::function<void(bool shown)>;

    // Asks the file manager to show the item selected; `done` (called once, maybe later) gets false
    // when there is no session bus, no file manager on it, or it refused.
    std::function<void(QString path, Done done)> showInFileManager;
    // Opens a URL with the desktop's default program; `done` (called once, maybe later) gets false
    // when no program took it.
    std::function<void(QUrl url, Done done)> openWithDefault;
    // Tells the user it did not work; returns at once.
    std::function<void(QString message, QString informativeText)> alert;

    static constexpr std::chrono::milliseconds defaultGrace{4000};

    // The session bus, xdg-open and a message box over the active window.
    static DesktopOpener standard(std::chrono::milliseconds grace = defaultGrace);

    void revealFolder(QString folder) const;
    void openFile(QString file) const;
    void revealFile(QString file) const;

    // The file-manager step over a given bus (the standard one uses the session bus).
    static void showItemOverDBus(QDBusConnection bus, QString path, Done done);
    // The default-program step: xdg-open, as PATH finds it, with the item. Never blocks; xdg-open
    // is left running after the grace period and outlives the application if need be.
    static void openWithXdgOpen(QUrl url, Done done, std::chrono::milliseconds grace = defaultGrace);
};

} // namespace tavro
