#include "app/DesktopOpener.h"

#include "app/PageKit.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

namespace tavro {

namespace {

// A file manager started on demand by the bus may take a few seconds to answer.
constexpr int showItemsTimeoutMilliseconds = 10000;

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

QString nameOf(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QDir::toNativeSeparators(path) : name;
}

} // namespace

DesktopOpener DesktopOpener::standard() {
    DesktopOpener opener;
    opener.showInFileManager = [](QString path, Done done) {
        showItemOverDBus(QDBusConnection::sessionBus(), std::move(path), std::move(done));
    };
    opener.openWithDefault = [](QUrl url) { return QDesktopServices::openUrl(url); };
    opener.alert = showAlert;
    return opener;
}

void DesktopOpener::showItemOverDBus(QDBusConnection bus, QString path, Done done) {
    if (!bus.isConnected()) {
        done(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded())} << QString();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, showItemsTimeoutMilliseconds));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, done] {
        watcher->deleteLater();
        done(!watcher->isError());
    });
}

void DesktopOpener::revealFolder(QString folder) const {
    const DesktopOpener self = *this;
    showInFileManager(folder, [self, folder](bool shown) {
        if (shown || self.openWithDefault(QUrl::fromLocalFile(folder)))
            return;
        self.alert(QStringLiteral("“%1” couldn’t be shown.").arg(nameOf(folder)),
                   QStringLiteral("Neither a file manager nor a program for folders could be started. "
                                  "The folder is:\n%1")
                       .arg(QDir::toNativeSeparators(folder)));
    });
}

void DesktopOpener::openFile(QString file) const {
    if (openWithDefault(QUrl::fromLocalFile(file)))
        return;
    const DesktopOpener self = *this;
    showInFileManager(file, [self, file](bool shown) {
        if (shown)
            return;
        self.alert(QStringLiteral("“%1” couldn’t be opened.").arg(nameOf(file)),
                   QStringLiteral("Neither a program for this file nor a file manager could be started. "
                                  "The file is:\n%1")
                       .arg(QDir::toNativeSeparators(file)));
    });
}

} // namespace tavro
