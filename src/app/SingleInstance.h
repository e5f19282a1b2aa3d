#pragma once
// One running copy of the application per user and data folder. Two copies on one data folder
// would overwrite each other's rip history and both rip an inserted disc automatically, so a
// second start asks the running copy to bring its window to the front and leaves.
//
// The running copy holds an flock on "<socket>.lock" (the kernel drops it when the process dies,
// so a crashed copy never blocks the next start) and listens on a local socket in the user's
// runtime folder, named after a hash of the data folder's path: copies with other data folders
// (a demo with its own XDG folders) do not meet. A socket file that a crashed copy left behind is
// removed by the copy that holds the lock.
//
// The request is one line "activate\n"; the running copy answers "ok\n" once it has passed the
// request on (activationRequested).
#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

namespace tavro {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,    // this is the one running copy (also when no lock or socket could be had)
        forwarded,  // another copy runs and was asked to come to the front
        unanswered, // another copy holds the lock but did not answer in time
    };

    // The socket's path: "<runtime folder>/tavro-cd-ripper-<16 hex digits>", the digits the start
    // of the SHA-256 of the data folder's path.
    static QString serverPath(const QString &runtimeFolder, const QString &dataFolder);
    // The same in the user's runtime folder (XDG_RUNTIME_DIR).
    static QString serverPath(const QString &dataFolder);

    explicit SingleInstance(QString serverPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the running copy, or asks the running one to come to the front; blocks for at most
    // `patience` (meant to run before the event loop).
    Role claim(std::chrono::milliseconds patience = std::chrono::seconds(10));

    const QString &path() const { return path_; }

signals:
    // Another start asked this copy to bring its window to the front.
    void activationRequested();

private:
    enum class Lock { taken, held, unavailable };
    Lock tryLock();
    void listen();
    void serve();
    bool askRunningCopy(std::chrono::milliseconds wait);

    QString path_;
    int lockDescriptor_ = -1;
    QLocalServer *server_ = nullptr;
};

} // namespace tavro
