#include "app/RipperDelegate.h"

#include "app/PageKit.h"
#include "common/Text.h"
#include "platform/AudioCDMounter.h"
#include "platform/MountWatcher.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace tavro {

namespace {

int runMessageBox(const RipperDelegate::Alert &alert) {
    QMessageBox box(QApplication::activeWindow());
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    pages::fitToTitle(box);
    std::vector<QAbstractButton *> buttons;
    for (const QString &title : alert.buttons)
        buttons.push_back(box.addButton(Text::literalMnemonicText(title), QMessageBox::AcceptRole));
    if (!buttons.empty())
        box.setDefaultButton(static_cast<QPushButton *>(buttons.front()));
    box.exec();
    for (size_t index = 0; index < buttons.size(); ++index)
        if (box.clickedButton() == buttons[index])
            return int(index);
    return -1;
}

} // namespace

RipperDelegate::Platform RipperDelegate::Platform::standard() {
    Platform platform;
    platform.makeMountWatcher = [] { return new platform::MountWatcher(); };
    platform.makeMounter = [] { return new platform::AudioCDMounter(); };
    platform.runAlert = runMessageBox;
    platform.terminate = [] { QCoreApplication::exit(0); };
    return platform;
}

RipperDelegate::Alert RipperDelegate::quitAlert() {
    return Alert{QStringLiteral("Cancel the rip and quit?"),
                 QStringLiteral("The app will clean up the unfinished rip before quitting."),
                 {QStringLiteral("Keep Ripping"), QStringLiteral("Cancel Rip and Quit")}};
}

RipperDelegate::RipperDelegate(QObject *parent) : RipperDelegate(Platform::standard(), parent) {}

RipperDelegate::RipperDelegate(Platform platform, QObject *parent)
    : QObject(parent), platform_(std::move(platform)) {}

RipperDelegate::~RipperDelegate() = default;

void RipperDelegate::monitorDiscs(RipLibrary *library) {
    if (!mountObservers_.empty())
        return;
    library_ = library;
    watcher_ = platform_.makeMountWatcher ? platform_.makeMountWatcher() : nullptr;
    if (!watcher_)
        return;
    watcher_->setParent(this);
    // Mounts first, then unmounts; both arrive on the GUI thread.
    mountObservers_.push_back(connect(watcher_, &platform::MountWatcher::mounted, this,
                                      [this](const platform::Mount &) { volumeChanged(false, {}); }));
    mountObservers_.push_back(connect(watcher_, &platform::MountWatcher::unmounted, this,
                                      [this](const platform::Mount &mount) { volumeChanged(true, mount.mountPoint); }));

    // Audio CDs are mounted by us; their mounts then reach the watcher like any other.
    mounter_ = platform_.makeMounter ? platform_.makeMounter() : nullptr;
    if (mounter_) {
        mounter_->setParent(this);
        QPointer<RipLibrary> weak = library;
        connect(mounter_, &platform::AudioCDMounter::mountFailed, this,
                [weak](const QString &devicePath, const QString &message) {
                    if (!weak)
                        return;
                    QString text = QStringLiteral("The CD in %1 could not be read.").arg(devicePath);
                    if (!message.trimmed().isEmpty())
                        text += QLatin1Char(' ') + message.trimmed();
                    weak->setIssue(text);
                });
        // Every rescan ("Refresh Discs" among them) has the drives looked at too, so that a disc
        // whose file system program died is mounted again without waiting for the next poll.
        connect(library, &RipLibrary::scanIDChanged, mounter_, &platform::AudioCDMounter::requestCheck);
        mounter_->start();
    }
}

void RipperDelegate::volumeChanged(bool unmounted, const QString &volume) {
    std::optional<QString> unmountedVolume;
    if (unmounted && !volume.isEmpty())
        unmountedVolume = volume;
    QPointer<RipperDelegate> self = this;
    QPointer<RipLibrary> library = library_;
    TaskHandle<>::start([self, library, unmountedVolume](CancellationToken) {
        return handleVolumeChange(self, library, unmountedVolume);
    });
}

Task<void> RipperDelegate::handleVolumeChange(QPointer<RipperDelegate> self, QPointer<RipLibrary> library,
                                              std::optional<QString> unmountedVolume) {
    if (unmountedVolume && library)
        library->volumeDidUnmount(*unmountedVolume);
    if (library) {
        auto refresh = library->refresh();
        co_await refresh;
    }
    if (self)
        emit self->volumeChangeHandled();
}

RipperDelegate::TerminateReply RipperDelegate::applicationShouldTerminate() {
    RipLibrary *library = library_.data();
    if (!library || !library->ripping())
        return TerminateReply::terminateNow;
    const auto &progress = library->progress();
    const bool saving = progress && progress->phase == AudioCDRip::Progress::Phase::saving;
    if (!library->lastOutput() && !saving) {
        const int answer = platform_.runAlert ? platform_.runAlert(quitAlert()) : -1;
        if (answer != 1)
            return TerminateReply::terminateCancel;
    }
    QPointer<RipperDelegate> self = this;
    QPointer<RipLibrary> weak = library;
    terminationPending_ = true;
    TaskHandle<>::start([self, weak](CancellationToken) { return deferredQuit(self, weak); });
    return TerminateReply::terminateLater;
}

Task<void> RipperDelegate::deferredQuit(QPointer<RipperDelegate> self, QPointer<RipLibrary> library) {
    if (library) {
        library->cancel();
        const RipLibrary::OptionalTask operation = library->operation();
        if (operation && operation->isValid()) {
            auto finished = operation->finished();
            co_await finished;
        }
    }
    if (self)
        self->replyToApplicationShouldTerminate(true);
}

void RipperDelegate::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!terminationPending_)
        return;
    terminationPending_ = false;
    if (shouldTerminate)
        terminate();
}

void RipperDelegate::requestTermination() {
    // The application waits for a deferred reply; further requests change nothing meanwhile.
    if (terminationPending_ || terminated_)
        return;
    if (applicationShouldTerminate() == TerminateReply::terminateNow)
        terminate();
}

void RipperDelegate::terminate() {
    if (terminated_)
        return;
    terminated_ = true;
    applicationWillTerminate();
    if (platform_.terminate)
        platform_.terminate();
}

void RipperDelegate::applicationWillTerminate() {
    for (const auto &observer : mountObservers_)
        disconnect(observer);
}

} // namespace tavro
