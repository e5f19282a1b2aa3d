#pragma once
// The application delegate: turns volume mounts and unmounts into rescans of the rip library,
// decides whether the application may quit while a rip runs (asking the user when the rip would be
// lost), and stops watching volumes when the application terminates.
//
// Linux has no workspace notifications and mounts no audio CD by itself: the delegate follows the
// mount table with platform::MountWatcher and has platform::AudioCDMounter mount inserted audio CDs
// (so their mounts show up as volume notifications like any other). Both are made through
// Platform, which tests replace; tests also replace the quit alert and the final termination.
//
// Qt has no deferred termination of its own: requestTermination() plays the platform's part. It
// asks applicationShouldTerminate and, for "now" or once a deferred quit task replies yes, calls
// applicationWillTerminate and then Platform::terminate.
#include "library/RipLibrary.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace tavro {

namespace platform {
class MountWatcher;
class AudioCDMounter;
} // namespace platform

class RipperDelegate : public QObject {
    Q_OBJECT

public:
    enum class TerminateReply { terminateNow, terminateCancel, terminateLater };

    // One modal alert: message, informative text and button titles. The first is the default
    // button and the one that Escape and closing the alert choose.
    struct Alert {
        QString messageText;
        QString informativeText;
        QStringList buttons;
        bool operator==(const Alert &) const = default;
    };

    struct Platform {
        // The source of volume notifications; owned by the delegate once made.
        std::function<platform::MountWatcher *()> makeMountWatcher;
        // Mounts inserted audio CDs; may return nullptr (no mounting). Owned by the delegate.
        std::function<platform::AudioCDMounter *()> makeMounter;
        // Runs the alert modally; the index of the chosen button, or -1 when it was closed.
        std::function<int(const Alert &)> runAlert;
        // Closes the alert that runAlert shows now, which then returns -1; nothing when none is shown.
        std::function<void()> dismissAlert;
        // Ends the process's event loop (called after applicationWillTerminate).
        std::function<void()> terminate;

        // The real ones: the mount-table watcher, the audio-CD mounter, a QMessageBox, exit(0).
        static Platform standard();
    };

    static Alert quitAlert();

    explicit RipperDelegate(QObject *parent = nullptr);
    RipperDelegate(Platform platform, QObject *parent = nullptr);
    ~RipperDelegate() override;

    // Starts watching volume mounts and unmounts for `library`, once; later calls change nothing.
    void monitorDiscs(RipLibrary *library);

    TerminateReply applicationShouldTerminate();
    // Stops watching volumes. The observer list is kept (monitoring does not start again).
    void applicationWillTerminate();
    // Answers a deferred termination: with true the application terminates now.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // A quit request (window closed, Quit command): the decision and, when allowed, termination.
    void requestTermination();

    RipLibrary *library() const { return library_.data(); }
    const std::vector<QMetaObject::Connection> &mountObservers() const { return mountObservers_; }
    bool isMonitoring() const { return !mountObservers_.empty(); }
    // Whether a deferred termination waits for its reply.
    bool isTerminationPending() const { return terminationPending_; }
    bool hasTerminated() const { return terminated_; }
    platform::MountWatcher *mountWatcher() const { return watcher_; }

signals:
    // A volume notification's task has ended (after its rescan); for tests and diagnostics.
    void volumeChangeHandled();

private:
    void volumeChanged(bool unmounted, const QString &volume);
    static Task<void> handleVolumeChange(QPointer<RipperDelegate> self, QPointer<RipLibrary> library,
                                         std::optional<QString> unmountedVolume);
    static Task<void> deferredQuit(QPointer<RipperDelegate> self, QPointer<RipLibrary> library);
    void terminate();
    // Whether quitting now would lose the running rip (the quit alert's question).
    bool ripWouldBeLost() const;

    QPointer<RipLibrary> library_;
    std::vector<QMetaObject::Connection> mountObservers_;
    Platform platform_;
    platform::MountWatcher *watcher_ = nullptr;
    platform::AudioCDMounter *mounter_ = nullptr;
    bool terminationPending_ = false;
    bool terminated_ = false;
};

} // namespace tavro
