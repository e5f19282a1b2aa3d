/*
 * Accepts connections on the loopback address, gathers each one's bytes until a full request is
 * there, records it, and sends back a scripted reply. onConnection gives a socket its entry in
 * pending_, onReadable fills that entry and parses it, and respond picks the reply and sends it,
 * at once or from timers. All of this runs from the event loop of the object's thread, so a test
 * that blocks that thread gets no answer. A connection serves one request, after which its entry
 * is marked answered.
 */
#include "support/LoopbackHttpServer.h"

#include "common/Async.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace tavro::test {

namespace {

const char *reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

} // namespace

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::json(QByteArray body, int status) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::text(QByteArray body, int status) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = std::move(body);
    return reply;
}

// Names match without regard to case, and the first of several equal headers wins. An absent
// header gives nullopt, which differs from a present but empty one.
std::optional<QByteArray> LoopbackHttpServer::Request::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Port 0 lets the system choose a free port, so servers of parallel tests do not collide; port()
// tells which one it became.
LoopbackHttpServer::LoopbackHttpServer() {
    fallback_.status = 404;
    connect(&server_, &QTcpServer::newConnection, this, &LoopbackHttpServer::onConnection);
    if (!server_.listen(QHostAddress::LocalHost, 0))
        qFatal("loopback server cannot listen: %s", qPrintable(server_.errorString()));
}

LoopbackHttpServer::~LoopbackHttpServer() { server_.close(); }

quint16 LoopbackHttpServer::port() const { return server_.serverPort(); }

QUrl LoopbackHttpServer::base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }

// The parts are joined as text before QUrl parses them, so pathAndQuery has to begin with a slash;
// otherwise it would run into the port number.
QUrl LoopbackHttpServer::url(const QString &pathAndQuery) const {
    return QUrl(base().toString() + pathAndQuery);
}

void LoopbackHttpServer::enqueue(Reply reply) { queue_.append(std::move(reply)); }

void LoopbackHttpServer::setHandler(std::function<Reply(const Request &)> handler) { handler_ = std::move(handler); }

void LoopbackHttpServer::setFallback(Reply reply) { fallback_ = std::move(reply); }

void LoopbackHttpServer::onConnection() {
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        ++connections_;
        // The socket starts out as a child of the QTcpServer; from here on it belongs to this
        // object.
        socket->setParent(this);
        pending_.insert(socket, {});
        // The hash is keyed by the raw pointer, so the entry has to go when the socket does.
        connect(socket, &QObject::destroyed, this, [this, socket] { pending_.remove(socket); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came before readyRead was connected raise no further signal, so they are
        // handled here.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void LoopbackHttpServer::onReadable(QTcpSocket *socket) {
    auto found = pending_.find(socket);
    // Whatever a client sends after its first complete request is ignored.
    if (found == pending_.end() || found->answered)
        return;
    Pending *pending = &*found;
    pending->buffer += socket->readAll();
    // The blank line ends the head. Until it arrives the bytes stay in the buffer and the next
    // readyRead tries again.
    const qsizetype headEnd = pending->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;

    Request request;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    // value() gives an empty array for a missing part, so a short request line yields an empty
    // method or target.
    const QList<QByteArray> lines = pending->buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qint64 contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        QByteArray name = line.left(colon).trimmed();
        QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
        request.headers.emplace_back(name, value);
    }
    // The blank line itself takes four bytes: with headEnd at 50 and a Content-Length of 10, the
    // request is complete once 64 bytes are buffered.
    const qsizetype bodyStart = headEnd + 4;
    if (pending->buffer.size() - bodyStart < contentLength)
        return; // wait for the rest of the body
    request.body = pending->buffer.mid(bodyStart, contentLength);
    request.receivedAt = continuousNow();
    // Set before respond runs, so that further data on this socket cannot record or answer the
    // request twice.
    pending->answered = true;
    requests_.append(request);
    respond(socket, request);
}

void LoopbackHttpServer::respond(QTcpSocket *socket, const Request &request) {
    Reply reply;
    if (!queue_.isEmpty())
        reply = queue_.takeFirst();
    else if (handler_)
        reply = handler_(request);
    else
        reply = fallback_;

    // The reply may go out after a delay, when the client may have hung up and the socket been
    // deleted; the guard then reads null. The lambda holds its own copy of the reply for the same
    // reason.
    QPointer<QTcpSocket> guard(socket);
    auto send = [guard, reply] {
        if (!guard)
            return;
        QTcpSocket *s = guard;
        if (reply.dropConnection) {
            s->abort();
            s->deleteLater();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
        // A Content-Length among the reply's own headers wins over contentLength and the body's
        // size. With a negative contentLength none is sent, and the client finds the end of the
        // body by the connection closing.
        bool hasLength = false;
        for (const auto &[name, value] : reply.headers) {
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                hasLength = true;
            head += name + ": " + value + "\r\n";
        }
        if (!hasLength) {
            const qint64 length = reply.contentLength.value_or(reply.body.size());
            if (length >= 0)
                head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        s->write(head);
        // Trickling is tested first, so stallAfterBytes has no effect when both are set. The timer
        // is a child of the socket and ends with it; the first piece goes out after one interval.
        if (reply.trickleEvery.count() > 0) {
            auto *timer = new QTimer(s);
            auto sent = std::make_shared<qint64>(0);
            // A piece of at least one byte makes sure that the count advances and the timer ends.
            const qint64 piece = std::max<qint64>(reply.trickleBytes, 1);
            QObject::connect(timer, &QTimer::timeout, s, [guard, timer, sent, piece, body = reply.body] {
                if (!guard)
                    return;
                guard->write(body.mid(*sent, piece));
                *sent += piece;
                // A body of 5 bytes in pieces of 2 goes out as 2, 2 and 1, and the count of 6 ends
                // it. An empty body closes on the first tick.
                if (*sent >= body.size()) {
                    timer->stop();
                    guard->disconnectFromHost();
                }
            });
            timer->start(reply.trickleEvery);
            return;
        }
        if (!reply.stallAfterBytes) {
            s->write(reply.body);
            // disconnectFromHost lets the bytes already written go out before it closes.
            s->disconnectFromHost();
            return;
        }
        const qint64 first = std::min<qint64>(*reply.stallAfterBytes, reply.body.size());
        s->write(reply.body.left(first));
        // Pushes the head and the first part towards the client before the stall begins.
        s->flush();
        if (reply.stallFor.count() < 0)
            return; // stall until the client gives up
        const QByteArray rest = reply.body.mid(first);
        QTimer::singleShot(reply.stallFor, s, [guard, rest] {
            if (!guard)
                return;
            guard->write(rest);
            guard->disconnectFromHost();
        });
    };
    if (reply.delay.count() > 0)
        QTimer::singleShot(reply.delay, socket, send);
    else
        send();
}

} // namespace tavro::test
