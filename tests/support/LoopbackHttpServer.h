#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (port 0), for tests of web clients. It lives on the thread
// that creates it and serves from that thread's event loop (syncWait runs one).
//
//   LoopbackHttpServer server;
//   server.enqueue({.status = 503, .headers = {{"Retry-After", "5"}}});
//   server.enqueue(LoopbackHttpServer::Reply::json(body));
//   QUrl url = server.url("/ws/2/discid/abc?fmt=json");
//
// Each request takes the next queued reply; when the queue is empty, the handler (if set) answers,
// else the fallback (404 with an empty body). Every connection is closed after its reply.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QTcpSocket;

namespace tavro::test {

class LoopbackHttpServer : public QObject {
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    struct Reply {
        int status = 200;
        Headers headers;
        QByteArray body;
        // Wait before anything is sent.
        std::chrono::milliseconds delay{0};
        // Send the head and this many body bytes, then stall for `stallFor` (forever when negative)
        // before the rest.
        std::optional<qint64> stallAfterBytes;
        std::chrono::milliseconds stallFor{-1};
        // Send the body `trickleBytes` at a time, one piece every `trickleEvery` (zero: all at once),
        // so that data keeps moving while the whole takes long.
        std::chrono::milliseconds trickleEvery{0};
        qint64 trickleBytes = 1;
        // Content-Length to announce instead of the body's size (none when omitted: -1).
        std::optional<qint64> contentLength;
        // Close the connection at once without answering.
        bool dropConnection = false;

        static Reply json(QByteArray body, int status = 200);
        static Reply text(QByteArray body, int status = 200);
    };

    struct Request {
        QByteArray method;
        QByteArray target; // path and query, as sent
        Headers headers;
        QByteArray body;
        std::chrono::nanoseconds receivedAt{}; // continuousNow() when the request was complete

        std::optional<QByteArray> header(QByteArrayView name) const;
        QUrl url() const { return QUrl(QString::fromLatin1(target)); }
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer() override;

    quint16 port() const;
    // http://127.0.0.1:<port> followed by pathAndQuery.
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;
    QUrl base() const; // http://127.0.0.1:<port> (no trailing slash)

    void enqueue(Reply reply);
    void setHandler(std::function<Reply(const Request &)> handler);
    void setFallback(Reply reply);

    const QList<Request> &requests() const { return requests_; }
    int requestCount() const { return int(requests_.size()); }
    // Connections accepted so far (a refused or dropped request still counts).
    int connectionCount() const { return connections_; }

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Request &request);

    struct Pending {
        QByteArray buffer;
        bool answered = false;
    };

    QTcpServer server_;
    QHash<QTcpSocket *, Pending> pending_;
    QList<Reply> queue_;
    std::function<Reply(const Request &)> handler_;
    Reply fallback_;
    QList<Request> requests_;
    int connections_ = 0;
};

} // namespace tavro::test
