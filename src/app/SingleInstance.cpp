#include "app/SingleInstance.h"

#include "common/Digest.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tavro {

namespace {

const QByteArray request = "activate\n";
const QByteArray answer = "ok\n";
// Longer lines are no request of ours.
constexpr qint64 longestLine = 64;

int milliseconds(const QDeadlineTimer &deadline, int most) {
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, most));
}

} // namespace

QString SingleInstance::serverPath(const QString &runtimeFolder, const QString &dataFolder) {
    return runtimeFolder + QStringLiteral("/tavro-cd-ripper-") + Digest::sha256Hex(dataFolder.toUtf8()).left(16);
}

QString SingleInstance::serverPath(const QString &dataFolder) {
    return serverPath(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), dataFolder);
}

SingleInstance::SingleInstance(QString serverPath, QObject *parent) : QObject(parent), path_(std::move(serverPath)) {}

SingleInstance::~SingleInstance() {
    // The server removes its socket file; the lock file stays (removing it would race with a
    // start that has just opened it), and the lock goes with the descriptor.
    delete server_;
    if (lockDescriptor_ >= 0)
        ::close(lockDescriptor_);
}

SingleInstance::Role SingleInstance::claim(std::chrono::milliseconds patience) {
    const QDeadlineTimer deadline(patience);
    for (;;) {
        switch (tryLock()) {
        case Lock::taken:
            listen();
            return Role::primary;
        case Lock::unavailable:
            // Nothing to tell copies apart by: better to run than to refuse.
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
    }
}

SingleInstance::Lock SingleInstance::tryLock() {
    if (lockDescriptor_ < 0) {
        const QByteArray file = QFile::encodeName(path_ + QStringLiteral(".lock"));
        // Close-on-exec: a program the application starts must not keep the lock alive.
        lockDescriptor_ = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockDescriptor_ < 0) {
            qWarning("Can't open %s: %s; other copies of the application are not detected.", file.constData(),
                     strerror(errno));
            return Lock::unavailable;
        }
    }
    if (::flock(lockDescriptor_, LOCK_EX | LOCK_NB) == 0)
        return Lock::taken;
    if (errno == EWOULDBLOCK || errno == EINTR)
        return Lock::held;
    qWarning("Can't lock %s.lock: %s; other copies of the application are not detected.",
             QFile::encodeName(path_).constData(), strerror(errno));
    return Lock::unavailable;
}

void SingleInstance::listen() {
    // A socket file without a listener is what a crashed copy leaves; only the lock holder gets here.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
    if (!server_->listen(path_))
        qWarning("Can't listen on %s: %s", QFile::encodeName(path_).constData(),
                 server_->errorString().toLocal8Bit().constData());
}

void SingleInstance::serve() {
    while (QLocalSocket *connection = server_->nextPendingConnection()) {
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
            if (!connection->canReadLine()) {
                if (connection->bytesAvailable() > longestLine)
                    connection->abort();
                return;
            }
            const QByteArray line = connection->readLine(longestLine + 1);
            if (line == request) {
                emit activationRequested();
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
    socket.write(request);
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
