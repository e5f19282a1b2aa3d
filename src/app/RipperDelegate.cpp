/*
 * Feeds volume changes and quit requests into the rip library: the former start a rescan, the
 * latter are weighed against a running rip. monitorDiscs has to come first, because it stores the
 * library that both paths consult; without one, a quit goes through at once. A quit runs from
 * requestTermination through applicationShouldTerminate, then either straight to terminate or
 * through deferredQuit, which cancels the rip, waits for it and replies. The waiting is done in
 * coroutines that hold QPointers, so the delegate or the library may be destroyed meanwhile.
 */
#include "app/RipperDelegate.h"

#include "app/PageKit.h"
#include "common/Text.h"
#include "platform/AudioCDMounter.h"
#include "platform/MountWatcher.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>

namespace tavro {

namespace {

int runMessageBox(const RipperDelegate::Alert &alert, QPointer<QMessageBox> &shown) {
    QMessageBox box(QApplication::activeWindow());
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    pages::fitToTitle(box);
    std::vector<QAbstractButton *> buttons;
    for (const QString &title : alert.buttons) {
        // The first answer is the safe one: Escape and closing the alert choose it.
        const auto role = buttons.empty() ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
        buttons.push_back(box.addButton(Text::literalMnemonicText(title), role));
    }
    if (!buttons.empty()) {
        box.setDefaultButton(static_cast<QPushButton *>(buttons.front()));
        box.setEscapeButton(buttons.front());
    }
    // exec() runs a nested event loop, so other code can run while the box is open. Publishing the
    // box here is what lets dismissAlert find it; the pointer is cleared before the box leaves
    // scope.
    shown = &box;
    box.exec();
    shown = nullptr;
    // The answer is the position of the clicked button in alert.buttons. A box ended with done(-1)
    // has no clicked button, so the loop finds no match and -1 comes back.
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
    // Both lambdas share this one pointer through the shared_ptr, so dismissAlert still reaches
    // the box that runAlert opened after the Platform has been copied or moved.
    auto shown = std::make_shared<QPointer<QMessageBox>>();
    platform.runAlert = [shown](const Alert &alert) { return runMessageBox(alert, *shown); };
    platform.dismissAlert = [shown] {
        if (*shown)
            (*shown)->done(-1);
    };
    platform.terminate = [] { QCoreApplication::exit(0); };
    return platform;
}

RipperDelegate::Alert RipperDelegate::quitAlert() {
    return Alert{QStringLiteral("Cancel the rip and quit?"),
                 QStringLiteral("Tavro CD Ripper will clean up the unfinished rip before quitting."),
                 {QStringLiteral("Keep Ripping"), QStringLiteral("Cancel Rip and Quit")}};
}

RipperDelegate::RipperDelegate(QObject *parent) : RipperDelegate(Platform::standard(), parent) {}

RipperDelegate::RipperDelegate(Platform platform, QObject *parent)
    : QObject(parent), platform_(std::move(platform)) {}

RipperDelegate::~RipperDelegate() = default;

void RipperDelegate::monitorDiscs(RipLibrary *library) {
    if (!mountObservers_.empty())
        return;
    // Stored before the watcher is made, so the quit decision knows the library even when no
    // watcher is available. In that case the observer list stays empty, and a later call tries
    // again.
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
        // The failure handlers are tied to the mounter's lifetime and not to the library's, hence
        // the guarded pointer.
        QPointer<RipLibrary> weak = library;
        connect(mounter_, &platform::AudioCDMounter::mountFailed, this,
                [weak](const QString &devicePath, const QString &message) {
                    if (!weak)
                        return;
                    QString text = QStringLiteral("The CD in %1 could not be read.").arg(devicePath);
                    // A blank message adds nothing: for /dev/sr0 the text is then just "The CD in
                    // /dev/sr0 could not be read."
                    if (!message.trimmed().isEmpty())
                        text += QLatin1Char(' ') + message.trimmed();
                    weak->setIssue(text);
                });
        connect(mounter_, &platform::AudioCDMounter::noMountFolder, this, [weak](const QString &message) {
            if (weak)
                weak->setIssue(message);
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
    // The lambda passes its captures on as by-value parameters, which the coroutine keeps in its
    // own frame. They stay valid after this function has returned.
    TaskHandle<>::start([self, library, unmountedVolume](CancellationToken) {
        return handleVolumeChange(self, library, unmountedVolume);
    });
}

Task<void> RipperDelegate::handleVolumeChange(QPointer<RipperDelegate> self, QPointer<RipLibrary> library,
                                              std::optional<QString> unmountedVolume) {
    // The library hears of the lost volume before the rescan starts. A mount, or an unmount
    // without a path, leads to the rescan alone.
    if (unmountedVolume && library)
        library->volumeDidUnmount(*unmountedVolume);
    if (library) {
        auto refresh = library->refresh();
        co_await refresh;
    }
    // Checked again because the delegate may have gone while the rescan was awaited. The signal is
    // sent even when there was no library to rescan.
    if (self)
        emit self->volumeChangeHandled();
}

// Gives terminateNow when no rip runs, terminateCancel when the user keeps the rip, and
// terminateLater once deferredQuit has been started. The alert blocks here in a nested event loop,
// so the rip's state can change before it returns.
RipperDelegate::TerminateReply RipperDelegate::applicationShouldTerminate() {
    RipLibrary *library = library_.data();
    if (!library || !library->ripping())
        return TerminateReply::terminateNow;
    if (ripWouldBeLost()) {
        // The question holds only while the rip could be lost. When it ends, is saved or starts
        // saving while the alert is open, the alert goes and the quit is decided again without it.
        bool outlived = false;
        // Context object for the connections below. It is destroyed before outlived, which check
        // captures by reference, so no signal can reach the lambda after this block ends.
        QObject watch;
        const auto check = [this, &outlived] {
            if (outlived || ripWouldBeLost())
                return;
            outlived = true;
            if (platform_.dismissAlert)
                platform_.dismissAlert();
        };
        for (auto signal : {&RipLibrary::rippingChanged, &RipLibrary::lastOutputChanged, &RipLibrary::progressChanged})
            connect(library, signal, &watch, check);
        const int answer = platform_.runAlert ? platform_.runAlert(quitAlert()) : -1;
        // Only -1 counts as "closed by check"; a button the user did press still stands. Deciding
        // again gives terminateNow if the rip has ended, or skips the question and defers the quit
        // if it is now saving.
        if ((outlived && answer == -1) || !library_)
            return applicationShouldTerminate();
        if (answer != 1)
            return TerminateReply::terminateCancel;
    }
    QPointer<RipperDelegate> self = this;
    QPointer<RipLibrary> weak = library;
    // Set before the task starts, since replyToApplicationShouldTerminate ignores a reply while
    // nothing is pending.
    terminationPending_ = true;
    TaskHandle<>::start([self, weak](CancellationToken) { return deferredQuit(self, weak); });
    return TerminateReply::terminateLater;
}

// A rip without progress yet counts as one that would be lost. Once it has an output or has
// reached the saving phase, quitting needs no question.
bool RipperDelegate::ripWouldBeLost() const {
    const RipLibrary *library = library_.data();
    if (!library || !library->ripping() || library->lastOutput())
        return false;
    const auto &progress = library->progress();
    return !progress || progress->phase != AudioCDRip::Progress::Phase::saving;
}

Task<void> RipperDelegate::deferredQuit(QPointer<RipperDelegate> self, QPointer<RipLibrary> library) {
    if (library) {
        library->cancel();
        const RipLibrary::OptionalTask operation = library->operation();
        // Waiting for the operation to finish lets the cancelled rip wind down before the event
        // loop is told to end. With no valid operation the reply follows directly.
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
    // Set first, so a nested call stops at the check above and the platform is asked to end once.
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
