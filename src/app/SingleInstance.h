#pragma once
// One running copy of the application per user and data folder. Two copies on one data folder
// would overwrite each other's rip history and both rip an inserted disc automatically, so a
// second start asks the running copy to bring its window to the front and leaves.
//
// The running copy holds an flock on "<socket>.lock" (the kernel drops it when the process dies,
// so a crashed copy never blocks the next start) and listens on a local socket in the user's
// runtime folder, named after a hash of the data folder's path: copies with other data folders
// (a demo with its own XDG folders) do not meet. A socket file that a crashed copy left behind is
// removed by the copy that holds the lock. Where the runtime folder cannot hold the lock (there is
// none, or the lock file cannot be opened or locked, such as one left by another user), the lock
// and the socket go into the data folder itself ("<data folder>/.instance"). Two corners are left
// to a private folder of the user's in the temporary folder (made 0700, used only while it is a
// folder of the user's that nobody else may enter): the socket, when the data folder's path is too
// long for a socket's address, and lock and socket both, when the data folder cannot hold the lock
// either (read-only). Names there are short, so the socket's address always fits.
//
// The request is one line, "activate\n", or "activate <startup ID>\n" with the launcher's startup
// ID, which the running copy needs to end the launcher's start-up feedback; an ID that is not a
// valid one is dropped on both sides and the request still served. The running copy answers
// "ok\n" once it has passed the request on (activationRequested). Other local programs can connect too: a connection that sends
// no request in time is closed, only a few are served at once, and a listener that stopped (its
// socket file removed, or closed by Qt after an accept failed for lack of descriptors) is opened
// again.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

#include <sys/types.h>

class QLocalServer;
class QTimer;

namespace tavro {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,    // this is the one running copy (also when no lock or socket could be had)
        forwarded,  // another copy runs and was asked to come to the front
        unanswered, // another copy holds the lock but did not answer in time
    };

    struct Limits {
        // A connection is closed this long after it was accepted, request or not.
        std::chrono::milliseconds idle{3000};
        // Connections served at once; more are closed as soon as they are accepted.
        int connections = 8;
        // How often the listener is checked (and opened again when it stopped).
        std::chrono::milliseconds check{1000};
    };

    // The socket's path: "<runtime folder>/tavro-cd-ripper-<16 hex digits>", the digits the start
    // of the SHA-256 of the data folder's path; empty without a runtime folder.
    static QString serverPath(const QString &runtimeFolder, const QString &dataFolder);
    // The same in the user's runtime folder (XDG_RUNTIME_DIR, else Qt's own).
    static QString serverPath(const QString &dataFolder);
    // Where lock and socket go when the runtime folder cannot hold the lock: "<data folder>/.instance".
    static QString fallbackPath(const QString &dataFolder);
    // The user's private folder: "<temporary folder>/tavro-cd-ripper-<user ID>".
    static QString privateFolder(const QString &temporaryFolder);

    // `serverPath` may be empty (no runtime folder); `fallbackPath` is tried when it cannot be
    // locked; its folder is made when missing. `privateFolder` (made when missing) serves where
    // the fallback cannot, as described above.
    explicit SingleInstance(QString serverPath, QString fallbackPath = {}, QString privateFolder = {},
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    // Before claim().
    void setLimits(const Limits &limits) { limits_ = limits; }
    // Before claim(): the startup ID passed on to the running copy (dropped unless valid).
    void setStartupId(const QByteArray &id);

    // Becomes the running copy, or asks the running one to come to the front; blocks for at most
    // `patience` (meant to run before the event loop).
    Role claim(std::chrono::milliseconds patience = std::chrono::seconds(10));

    // The socket in use (the fallback's or the private folder's once claim() fell back to it).
    const QString &path() const { return path_; }

signals:
    // Another start asked this copy to bring its window to the front; `startupId` is its
    // launcher's (a valid one) or empty.
    void activationRequested(const QByteArray &startupId);

private:
    enum class Lock { taken, held, unavailable };
    Lock tryLock(const QString &path);
    bool privateFolderUsable();
    void listen();
    void watch();
    void serve();
    bool askRunningCopy(std::chrono::milliseconds wait);

    QString path_;
    QString lock_; // the lock file's path without ".lock"
    QString fallback_;
    QString private_;
    QByteArray startupId_;
    std::optional<bool> privateUsable_;
    Limits limits_;
    int lockDescriptor_ = -1;
    QLocalServer *server_ = nullptr;
    QTimer *watch_ = nullptr;
    int served_ = 0; // connections open now
    bool listenFailed_ = false; // warned about it already
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
};

} // namespace tavro
