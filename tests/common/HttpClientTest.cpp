/*
 * Runs NetworkHttpClient against LoopbackHttpServer and checks each exchange from both ends: the
 * response or error that the caller gets, and the requests and connections that the server
 * counted. A test queues a reply before it sends the request meant to consume it, so the order of
 * enqueue and fetch matters. Requests go through fetch, which blocks in syncWait; failureKind
 * wraps it where a URLError is expected and reduces the error to its kind.
 */
#include "common/HttpClient.h"

#include "support/LoopbackHttpServer.h"

#include <QScopeGuard>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// The client lives for one call only, so nothing held in the client object passes from one request
// to the next.
HttpResponse fetch(HttpRequest request, CancellationToken token = {}) {
    NetworkHttpClient client;
    return syncWait(client.send(std::move(request), token));
}

// Relies on syncWait rethrowing what the request failed with. An exception that is not a URLError
// passes through and fails the calling test.
URLError::Kind failureKind(HttpRequest request, CancellationToken token = {}) {
    try {
        fetch(std::move(request), token);
    } catch (const URLError &error) {
        return error.kind();
    }
    // FAIL() returns without a value and cannot be used here, so the failure is recorded and a
    // kind that the tests do not expect is returned.
    ADD_FAILURE() << "request did not fail";
    return URLError::Kind::unknown;
}

} // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsEveryStatus) {
    LoopbackHttpServer server;
    // Error statuses are ordinary responses: fetch must return 404 or 503 with body and headers,
    // not throw.
    for (int status : {200, 404, 500, 503}) {
        LoopbackHttpServer::Reply reply = LoopbackHttpServer::Reply::json("{\"n\":" + QByteArray::number(status) + "}", status);
        reply.headers.emplace_back("Retry-After", "7");
        server.enqueue(reply);
        HttpRequest request(server.url(QStringLiteral("/ws/2/x?inc=a+b&fmt=json")));
        // Header names ignore case, so the second call replaces the first value. The server must
        // see only "Tavro-Test/1".
        request.setHeader("User-Agent", "first");
        request.setHeader("user-agent", "Tavro-Test/1");
        const HttpResponse response = fetch(request);
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "{\"n\":" + QByteArray::number(status) + "}");
        EXPECT_EQ(response.header("retry-after"), QByteArray("7"));
        EXPECT_EQ(response.header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(response.url, request.url);
    }
    // Fatal on a mismatch, which also keeps last() below from running on an empty list.
    ASSERT_EQ(server.requestCount(), 4);
    const auto &seen = server.requests().last();
    EXPECT_EQ(seen.method, "GET");
    // The "+" must arrive as written; turned into "%2B" or a space it would be another query.
    EXPECT_EQ(seen.target, "/ws/2/x?inc=a+b&fmt=json");
    EXPECT_EQ(seen.header("User-Agent"), QByteArray("Tavro-Test/1"));

    server.enqueue(LoopbackHttpServer::Reply::text("ok"));
    HttpRequest post(server.url(QStringLiteral("/submit")));
    post.method = "POST";
    post.body = "payload";
    post.setHeader("Content-Type", "text/plain");
    EXPECT_EQ(fetch(post).body, "ok");
    EXPECT_EQ(server.requests().last().method, "POST");
    EXPECT_EQ(server.requests().last().body, "payload");
}

TEST(HttpClient, BodyCapAbortsTheTransfer) {
    const QByteArray big(5000, 'x');

    struct Case {
        const char *name;
        // An empty optional leaves the real length of 5000 declared, so the excess can be known
        // from the head; with -1 it shows only as the bytes arrive.
        std::optional<qint64> contentLength; // -1: no Content-Length, the body runs to the close
        qint64 cap;
        bool fails;
    } cases[] = {
        {"declared length over the cap", std::nullopt, 4999, true},
        {"undeclared length over the cap", -1, 4999, true},
        {"exactly the cap", std::nullopt, 5000, false},
        {"undeclared, exactly the cap", -1, 5000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own for each case: after an abort the network stack may send the same
        // request once more in the background, and that must not take the next case's reply.
        LoopbackHttpServer server;
        LoopbackHttpServer::Reply reply = LoopbackHttpServer::Reply::text(big);
        reply.contentLength = c.contentLength;
        server.enqueue(reply);
        HttpRequest request(server.url());
        request.maxBodySize = c.cap;
        // The cap is inclusive: 5000 bytes pass a cap of 5000 and fail one of 4999.
        if (c.fails)
            EXPECT_EQ(failureKind(request), URLError::Kind::dataLengthExceedsMaximum);
        else
            EXPECT_EQ(fetch(request).body, big);
    }
}

TEST(HttpClient, IdleTimeOutCountsSilenceNotTotalTime) {
    LoopbackHttpServer server;
    LoopbackHttpServer::Reply silent = LoopbackHttpServer::Reply::text("abcdef");
    silent.stallAfterBytes = 2; // head and two bytes, then nothing
    server.enqueue(silent);
    HttpRequest request(server.url());
    request.timeout = 200ms;
    const auto start = continuousNow();
    EXPECT_EQ(failureKind(request), URLError::Kind::timedOut);
    EXPECT_LT(continuousNow() - start, 3s);

    LoopbackHttpServer::Reply late = LoopbackHttpServer::Reply::text("late");
    // Silence before the head counts as well: 600 ms without an answer is three times the 200 ms
    // allowed.
    late.delay = 600ms;
    server.enqueue(late);
    EXPECT_EQ(failureKind(request), URLError::Kind::timedOut);

    LoopbackHttpServer::Reply pausing = LoopbackHttpServer::Reply::text("abcdef");
    pausing.stallAfterBytes = 3;
    // A pause of 50 ms is well inside the 2 s set below, so the body must arrive whole.
    pausing.stallFor = 50ms;
    server.enqueue(pausing);
    request.timeout = 2s;
    EXPECT_EQ(fetch(request).body, "abcdef");
}

TEST(HttpClient, TotalTimeOutEndsATransferThatKeepsTrickling) {
    LoopbackHttpServer server;
    // One byte every 20 ms: 20 seconds for the whole, never silent for the idle time-out.
    LoopbackHttpServer::Reply trickling = LoopbackHttpServer::Reply::text(QByteArray(1000, 'x'));
    trickling.trickleEvery = 20ms;
    server.enqueue(trickling);
    HttpRequest request(server.url());
    // The idle limit is a hundred times the 20 ms between bytes, so only the total limit can end
    // this transfer.
    request.timeout = 2s;
    request.totalTimeout = 400ms;
    const auto start = continuousNow();
    EXPECT_EQ(failureKind(request), URLError::Kind::timedOut);
    const auto took = continuousNow() - start;
    // The lower bound shows that the transfer was not ended early, the upper one that it did not
    // run its 20 seconds.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);

    // Within the limit the transfer completes, trickling or not.
    LoopbackHttpServer::Reply brief = LoopbackHttpServer::Reply::text("abcdef");
    brief.trickleEvery = 10ms;
    // Six bytes in steps of two need three steps, some 30 ms against a limit of 5 s.
    brief.trickleBytes = 2;
    server.enqueue(brief);
    request.totalTimeout = 5s;
    EXPECT_EQ(fetch(request).body, "abcdef");
    server.enqueue(brief);
    // Without a total limit only the idle limit of 2 s is left, and the same reply must still
    // complete.
    request.totalTimeout.reset();
    EXPECT_EQ(fetch(request).body, "abcdef");
}

TEST(HttpClient, CancellationAbortsBeforeAndDuringTheRequest) {
    LoopbackHttpServer server;
    CancellationToken early;
    early.cancel();
    EXPECT_THROW(fetch(HttpRequest(server.url()), early), CancellationError);
    // A token cancelled beforehand must stop the request before a connection is opened.
    EXPECT_EQ(server.connectionCount(), 0);

    LoopbackHttpServer::Reply stalled = LoopbackHttpServer::Reply::text("abc");
    stalled.stallAfterBytes = 1;
    server.enqueue(stalled);
    CancellationToken token;
    // The timer fires only while this thread handles events, so syncWait has to run them as it
    // waits. The lambda cancels its own copy of the token, which must reach the request through
    // state that the copies share.
    QTimer::singleShot(100ms, [token] { token.cancel(); });
    const auto start = continuousNow();
    EXPECT_THROW(fetch(HttpRequest(server.url()), token), CancellationError);
    EXPECT_LT(continuousNow() - start, 5s);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST(HttpClient, TransportFailuresCarryTheirKind) {
    // A port bound but never listened on refuses connections, and no other test can take it
    // while it stays bound.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    // Closes the socket also when one of the assertions below leaves the test early.
    const auto closeBound = qScopeGuard([bound] { ::close(bound); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one; getsockname then tells which.
    ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const quint16 closedPort = ntohs(address.sin_port);
    LoopbackHttpServer server;
    EXPECT_EQ(failureKind(HttpRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)))),
              URLError::Kind::cannotConnectToHost);

    // The transport resends a request whose connection closed before any answer, so every
    // connection is dropped here.
    LoopbackHttpServer::Reply drop;
    drop.dropConnection = true;
    server.setFallback(drop);
    EXPECT_EQ(failureKind(HttpRequest(server.url())), URLError::Kind::networkConnectionLost);

    LoopbackHttpServer::Reply cut = LoopbackHttpServer::Reply::text("short");
    // Five bytes of a declared hundred: a body that ends early must be an error, not a short
    // success.
    cut.contentLength = 100;
    server.enqueue(cut);
    EXPECT_EQ(failureKind(HttpRequest(server.url())), URLError::Kind::networkConnectionLost);
    // Without a scheme the URL itself is bad; the ftp URL below is well formed but names a scheme
    // that the client does not serve.
    EXPECT_EQ(failureKind(HttpRequest(QUrl(QStringLiteral("relative/path")))), URLError::Kind::badURL);
    EXPECT_EQ(failureKind(HttpRequest(QUrl(QStringLiteral("ftp://127.0.0.1/file")))), URLError::Kind::unsupportedURL);
    EXPECT_STREQ(URLError(URLError::Kind::timedOut).what(), "The request timed out.");
    EXPECT_EQ(ServiceError(QStringLiteral("MusicBrainz"), 503).code(), 503);
}
