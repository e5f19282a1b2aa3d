/*
 * Tries up to two ways of showing an item, one after the other, and ends in a message box when
 * both answer false. The three public entry points differ in the order of the steps, the item each
 * step gets and the wording of the alert; inTurn chains the steps through their Done callbacks.
 * The standard steps are a D-Bus call and an xdg-open process, whose watcher and process objects
 * delete themselves once they end. Nothing here blocks, so later answers need a running event
 * loop.
 */
#include "app/DesktopOpener.h"

#include "app/PageKit.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace tavro {

namespace {

// A file manager started on demand by the bus may take a few seconds to answer.
constexpr int showItemsTimeoutMilliseconds = 10000;

// The box frees itself when closed, and open() returns without waiting for the user. With no
// active window the parent is null and the box stands alone.
void showAlert(QString message, QString informativeText) {
    auto *box = new QMessageBox(QApplication::activeWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(message);
    box->setInformativeText(informativeText);
    // The path can be copied from it.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setStandardButtons(QMessageBox::Ok);
    pages::fitToTitle(*box);
    box->open();
}

// A path that ends in a slash has an empty file name: "/music/album" gives "album", but
// "/music/album/" gives the whole path, so the alert's title is not left without a name.
QString nameOf(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QDir::toNativeSeparators(path) : name;
}

using Step = std::function<void(DesktopOpener::Done)>;

// The second way only when the first did not show the item, and `otherwise` when neither did.
void inTurn(Step first, Step second, std::function<void()> otherwise) {
    // Relies on each step calling its callback once: a second false from the first step would run
    // the second step again. The callbacks own what they need, because an answer may come long
    // after inTurn has returned.
    first([second = std::move(second), otherwise = std::move(otherwise)](bool shown) {
        if (shown)
            return;
        second([otherwise](bool shown) {
            if (!shown)
                otherwise();
        });
    });
}

} // namespace

DesktopOpener DesktopOpener::standard(std::chrono::milliseconds grace) {
    DesktopOpener opener;
    opener.showInFileManager = [](QString path, Done done) {
        showItemOverDBus(QDBusConnection::sessionBus(), std::move(path), std::move(done));
    };
    opener.openWithDefault = [grace](QUrl url, Done done) { openWithXdgOpen(std::move(url), std::move(done), grace); };
    opener.alert = showAlert;
    return opener;
}

void DesktopOpener::showItemOverDBus(QDBusConnection bus, QString path, Done done) {
    // Without a connection the answer is given before this function returns, so callers must be
    // ready for `done` to run inside the call.
    if (!bus.isConnected()) {
        done(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded())} << QString();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, showItemsTimeoutMilliseconds));
    // The watcher has no parent, so it must be freed here; deleteLater keeps it valid for the
    // isError() check below. An error reply, a missing service and a timeout all count as not
    // shown.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, done] {
        watcher->deleteLater();
        done(!watcher->isError());
    });
}

void DesktopOpener::openWithXdgOpen(QUrl url, Done done, std::chrono::milliseconds grace) {
    // Not parented and never killed: quitting the application must not close what xdg-open keeps
    // running. It deletes itself once xdg-open ends.
    auto *process = new QProcess;
    process->setProgram(QStringLiteral("xdg-open"));
    // A path rather than a file URL: every version of xdg-open takes it unchanged.
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : QString::fromUtf8(url.toEncoded())});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Shared, because `answer` is copied into three handlers: with a plain bool each copy would
    // keep its own flag and `done` could run twice.
    auto answered = std::make_shared<bool>(false);
    auto answer = [answered, done = std::move(done)](bool shown) {
        if (*answered)
            return;
        *answered = true;
        done(shown);
    };
    // As a child of the process the timer is deleted with it. With a grace of 4000 ms, an exit
    // with code 3 after 200 ms answers false; a process still running at 4000 ms answers true, and
    // its later exit code changes nothing.
    auto *grant = new QTimer(process);
    grant->setSingleShot(true);
    QObject::connect(grant, &QTimer::timeout, process, [answer] { answer(true); });
    QObject::connect(process, &QProcess::finished, process, [process, answer](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        answer(status == QProcess::NormalExit && code == 0);
    });
    // QProcess emits no finished signal when the program could not be started, so this case has to
    // free the process and answer by itself.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, answer](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return; // a crash also ends in finished
        process->deleteLater();
        answer(false);
    });
    grant->start(grace);
    // The handlers must be connected before this, since a failure to start can be reported from
    // within the call.
    process->start();
}

void DesktopOpener::revealFolder(QString folder) const {
    // The steps hold a copy of the opener, so it may be destroyed before they answer. A step that
    // is reached must be set: calling an empty std::function throws.
    const DesktopOpener self = *this;
    inTurn([self, folder](Done done) { self.showInFileManager(folder, std::move(done)); },
           [self, folder](Done done) { self.openWithDefault(QUrl::fromLocalFile(folder), std::move(done)); },
           [self, folder] {
               self.alert(QStringLiteral("“%1” couldn’t be shown.").arg(nameOf(folder)),
                          QStringLiteral("Neither a file manager nor a program for folders could be started. "
                                         "The folder is:\n%1")
                              .arg(QDir::toNativeSeparators(folder)));
           });
}

void DesktopOpener::revealFile(QString file) const {
    // For "/music/rip.log" the second step gets "/music", while the first step and the alert's
    // title keep the file itself.
    const DesktopOpener self = *this;
    // The default program would open the file itself: it gets the folder.
    const QString folder = QFileInfo(file).path();
    inTurn([self, file](Done done) { self.showInFileManager(file, std::move(done)); },
           [self, folder](Done done) { self.openWithDefault(QUrl::fromLocalFile(folder), std::move(done)); },
           [self, file, folder] {
               self.alert(QStringLiteral("“%1” couldn’t be shown.").arg(nameOf(file)),
                          QStringLiteral("Neither a file manager nor a program for folders could be started. "
                                         "The file is in the folder:\n%1")
                              .arg(QDir::toNativeSeparators(folder)));
           });
}

void DesktopOpener::openFile(QString file) const {
    const DesktopOpener self = *this;
    // Here the default program comes first, so the file manager is asked only after xdg-open has
    // failed within the grace period.
    inTurn([self, file](Done done) { self.openWithDefault(QUrl::fromLocalFile(file), std::move(done)); },
           [self, file](Done done) { self.showInFileManager(file, std::move(done)); },
           [self, file] {
               self.alert(QStringLiteral("“%1” couldn’t be opened.").arg(nameOf(file)),
                          QStringLiteral("Neither a program for this file nor a file manager could be started. "
                                         "The file is:\n%1")
                              .arg(QDir::toNativeSeparators(file)));
           });
}

} // namespace tavro
