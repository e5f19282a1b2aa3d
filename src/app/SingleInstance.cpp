#include "app/SingleInstance.h"

#include "app/StartupNotification.h"

#include "common/AppPaths.h"
#include "common/Digest.h"
#include "common/SafeFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavro {

namespace {

const QByteArray request = "activate";
const QByteArray answer = "ok\n";
// Longer lines are no request of ours. Room for a request with an ID longer than a valid one, so
// that a start whose ID is dropped still gets its window.
constexpr qint64 longestLine = 512;
static_assert(longestLine > StartupNotification::longestId + 16);

// The startup ID of a request line (empty when it has none or an invalid one); none when the line
// is no request.
std::optional<QByteArray> requestedId(const QByteArray &line) {
    if (!line.endsWith('\n') || !line.startsWith(request))
        return std::nullopt;
    const QByteArray rest = line.sliced(request.size(), line.size() - request.size() - 1);
    if (rest.isEmpty())
        return QByteArray();
    if (!rest.startsWith(' '))
        return std::nullopt;
    const QByteArray id = rest.sliced(1);
    return StartupNotification::isValidId(id) ? id : QByteArray();
}

int milliseconds(const QDeadlineTimer &deadline, int most) {
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, most));
}

// Whether a socket can be bound at `path`: the address holds the path and its terminating zero.
bool fitsSocketAddress(const QString &path) {
    return std::size_t(QFile::encodeName(path).size()) < sizeof(sockaddr_un::sun_path);
}

} // namespace

QString SingleInstance::serverPath(const QString &runtimeFolder, const QString &dataFolder) {
    // Without a runtime folder the name would land at the file system's root.
    if (runtimeFolder.isEmpty())
        return {};
    return runtimeFolder + QStringLiteral("/tavro-cd-ripper-") + Digest::sha256Hex(dataFolder.toUtf8()).left(16);
}

QString SingleInstance::serverPath(const QString &dataFolder) {
    return serverPath(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), dataFolder);
}

QString SingleInstance::fallbackPath(const QString &dataFolder) {
    return dataFolder + QStringLiteral("/.instance");
}

QString SingleInstance::privateFolder(const QString &temporaryFolder) { return AppPaths::privateFolder(temporaryFolder); }

SingleInstance::SingleInstance(QString serverPath, QString fallbackPath, QString privateFolder, QObject *parent)
    : QObject(parent), path_(std::move(serverPath)), fallback_(std::move(fallbackPath)),
      private_(std::move(privateFolder)) {}

void SingleInstance::setStartupId(const QByteArray &id) {
    startupId_ = StartupNotification::isValidId(id) ? id : QByteArray();
}

SingleInstance::~SingleInstance() {
    // The server removes its socket file; the lock file stays (removing it would race with a
    // start that has just opened it), and the lock goes with the descriptor.
    delete server_;
    if (lockDescriptor_ >= 0)
        ::close(lockDescriptor_);
}

SingleInstance::Role SingleInstance::claim(std::chrono::milliseconds patience) {
    const QDeadlineTimer deadline(patience);
    // The runtime folder's lock, else the data folder's, else the private folder's: the first that
    // can be locked or is held. Each with its socket.
    struct Place {
        QString lock;
        QString socket;
    };
    // Names in the private folder are told apart by the data folder.
    const QString key = Digest::sha256Hex((fallback_.isEmpty() ? path_ : fallback_).toUtf8()).left(16);
    const QString own = private_ + QLatin1Char('/') + key;
    std::vector<Place> places;
    if (!path_.isEmpty())
        places.push_back({path_, path_});
    if (!fallback_.isEmpty()) {
        const bool fits = fitsSocketAddress(fallback_);
        places.push_back({fallback_, fits || !privateFolderUsable() ? fallback_ : own + QStringLiteral("-data")});
    }
    Lock lock = Lock::unavailable;
    for (std::size_t i = 0; lock == Lock::unavailable; ++i) {
        if (i == places.size()) {
            if (!privateFolderUsable())
                break;
            places.push_back({own, own});
        }
        lock = tryLock(places[i].lock);
        if (lock != Lock::unavailable) {
            lock_ = places[i].lock;
            path_ = places[i].socket;
        }
    }
    for (;;) {
        switch (lock) {
        case Lock::taken:
            listen();
            return Role::primary;
        case Lock::unavailable:
            // Nothing to tell copies apart by: better to run than to refuse.
            qWarning("Other copies of the application are not detected.");
            return Role::primary;
        case Lock::held:
            break;
        }
        // The running copy may still be on its way to listening.
        if (askRunningCopy(std::chrono::milliseconds(deadline.remainingTime())))
            return Role::forwarded;
        if (deadline.hasExpired())
            return Role::unanswered;
        QThread::msleep(100);
        lock = tryLock(lock_);
    }
}

bool SingleInstance::privateFolderUsable() {
    if (!privateUsable_) {
        // Anyone may create folders in the temporary folder: one that someone else made, or made
        // open to others, or a link, could let them answer for this copy or remove its socket.
        const std::optional<QString> problem = SafeFile::makePrivateFolder(private_);
        privateUsable_ = !problem;
        if (problem && !private_.isEmpty())
            qWarning("Can't use %s: it %s", QFile::encodeName(private_).constData(), problem->toLocal8Bit().constData());
    }
    return *privateUsable_;
}

SingleInstance::Lock SingleInstance::tryLock(const QString &path) {
    const QByteArray file = QFile::encodeName(path + QStringLiteral(".lock"));
    if (lockDescriptor_ < 0) {
        QDir().mkpath(QFileInfo(path).path());
        // Close-on-exec: a program the application starts must not keep the lock alive.
        lockDescriptor_ = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockDescriptor_ < 0) {
            qWarning("Can't open %s: %s", file.constData(), strerror(errno));
            return Lock::unavailable;
        }
    }
    if (::flock(lockDescriptor_, LOCK_EX | LOCK_NB) == 0)
        return Lock::taken;
    if (errno == EWOULDBLOCK || errno == EINTR)
        return Lock::held;
    qWarning("Can't lock %s: %s", file.constData(), strerror(errno));
    ::close(lockDescriptor_);
    lockDescriptor_ = -1;
    return Lock::unavailable;
}

void SingleInstance::listen() {
    // Closing the old server removes its socket file, if it still has one.
    delete server_;
    // A socket file without a listener is what a crashed copy leaves; only the lock holder gets here.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(limits_.connections);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
    struct stat file {};
    if (server_->listen(path_) && ::lstat(QFile::encodeName(path_).constData(), &file) == 0) {
        socketDevice_ = file.st_dev;
        socketInode_ = file.st_ino;
        listenFailed_ = false;
    } else if (!listenFailed_) {
        listenFailed_ = true;
        qWarning("Can't listen on %s: %s", QFile::encodeName(path_).constData(),
                 server_->errorString().toLocal8Bit().constData());
    }
    if (!watch_) {
        watch_ = new QTimer(this);
        connect(watch_, &QTimer::timeout, this, &SingleInstance::watch);
        watch_->start(limits_.check);
    }
}

void SingleInstance::watch() {
    // Qt closes a server whose accept failed (out of descriptors), and a clean-up of the runtime
    // folder may remove the socket file: either way no later start could reach this copy.
    struct stat file {};
    const bool listening = server_ && server_->isListening() &&
                           ::lstat(QFile::encodeName(path_).constData(), &file) == 0 &&
                           file.st_dev == socketDevice_ && file.st_ino == socketInode_;
    if (!listening)
        listen();
}

void SingleInstance::serve() {
    while (QLocalSocket *connection = server_->nextPendingConnection()) {
        if (served_ >= limits_.connections) {
            connection->abort();
            connection->deleteLater();
            continue;
        }
        ++served_;
        connect(connection, &QObject::destroyed, this, [this] { --served_; });
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        // A start sends its request at once; a connection that lingers is not one.
        QTimer::singleShot(limits_.idle, connection, [connection] {
            connection->abort();
            connection->deleteLater();
        });
        connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
            if (!connection->canReadLine()) {
                if (connection->bytesAvailable() > longestLine)
                    connection->abort();
                return;
            }
            const QByteArray line = connection->readLine(longestLine + 1);
            if (const std::optional<QByteArray> id = requestedId(line)) {
                emit activationRequested(*id);
                connection->write(answer);
            }
            connection->disconnectFromServer();
        });
    }
}

bool SingleInstance::askRunningCopy(std::chrono::milliseconds wait) {
    const QDeadlineTimer deadline(wait);
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(milliseconds(deadline, 1000)))
        return false;
    // Connected: the running copy answers once its event loop runs; one request only, so that a
    // slow copy is not raised twice.
    socket.write(startupId_.isEmpty() ? request + '\n' : request + ' ' + startupId_ + '\n');
    if (!socket.waitForBytesWritten(milliseconds(deadline, 60000)))
        return false;
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= longestLine) {
        if (!socket.waitForReadyRead(milliseconds(deadline, 60000)) && socket.bytesAvailable() == 0)
            return false;
        reply += socket.readAll();
    }
    return reply == answer;
}

} // namespace tavro
