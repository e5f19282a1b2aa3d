/*
 * Exercises a gate that spaces out HTTP requests, sending real traffic to a loopback server and
 * checking when each request leaves. A fetch goes from the fixture through the gate to a recording
 * client, which notes the time and passes the request to the network client. The tests then
 * compare those times, or the gate's announced next slot, with clock readings taken around the
 * call. Because a finished request leaves a slot behind in the gate, tests that depend on timing
 * build their own fixture.
 */
#include "metadata/RipperMusicBrainz.h"

#include "common/AppPaths.h"
#include "support/LoopbackHttpServer.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// As a coroutine this takes the URL and token by value, so temporaries such as server.url() or {}
// are kept in its frame while it is suspended. The gate is only pointed to and must outlive the
// task.
Task<HttpResponse> get(RipperMusicBrainz *gate, QUrl url, CancellationToken token) {
    co_return co_await gate->download(HttpRequest(url), token);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Notes when each request is handed to the network: the moments the gate's spacing is about.
class RecordingClient : public HttpClient {
public:
    std::vector<std::chrono::nanoseconds> starts;
    Task<HttpResponse> send(HttpRequest request, CancellationToken token) override {
        // The time is taken before forwarding, so it marks the departure of the request and does
        // not include the time the reply takes.
        starts.push_back(continuousNow());
        return network.send(std::move(request), token);
    }

private:
    NetworkHttpClient network;
};

// Member order matters: the gate is built from the client, so the client must be declared first.
// Destruction runs in reverse, so the gate goes before the client and server. The client is shared
// so that tests can read its start times while the gate uses it.
struct Fixture {
    LoopbackHttpServer server;
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    RipperMusicBrainz gate{client};
    HttpResponse fetch(CancellationToken token = {}) {
        return syncWait(get(&gate, server.url(QStringLiteral("/ws/2/x")), token));
    }
};

} // namespace

TEST(RipperMusicBrainz, UserAgentNamesVersionAndProductPage) {
    EXPECT_EQ(RipperMusicBrainz::userAgent(QStringLiteral("2.3"), QStringLiteral("https://example.org/ripper")),
              QStringLiteral("Tavro-CD-Ripper/2.3 (https://example.org/ripper)"));
    // An empty version falls back to 1, so the product token keeps a version number.
    EXPECT_EQ(RipperMusicBrainz::userAgent(QString(), QStringLiteral("p")), QStringLiteral("Tavro-CD-Ripper/1 (p)"));
    EXPECT_TRUE(RipperMusicBrainz::userAgent().startsWith(QStringLiteral("Tavro-CD-Ripper/") + AppPaths::version() + " ("));
}

TEST(RipperMusicBrainz, RetryAfterIsReadAsAWholeNumber) {
    // The whole header must parse as one number, so "5s" gives no value although it begins with a
    // digit. Zero and negative numbers are returned as they are; it is the gate that later raises
    // them to its normal spacing.
    const struct {
        const char *header;
        std::optional<double> seconds;
    } cases[] = {
        {"5", 5.0}, {"0.5", 0.5}, {"+2", 2.0}, {"-3", -3.0}, {"1e1", 10.0}, {"0", 0.0},
        {"5s", std::nullopt}, {"", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"nan", std::nullopt}, {"+-1", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        HttpResponse response;
        response.headers.emplace_back("retry-after", c.header);
        EXPECT_EQ(retryAfterSeconds(response), c.seconds);
    }
    // A reply with no such header gives the same empty result as an unreadable one.
    EXPECT_EQ(retryAfterSeconds(HttpResponse()), std::nullopt);
}

TEST(RipperMusicBrainz, StartsAreSpacedEvenWhenRepliesComeFast) {
    Fixture f;
    f.server.setFallback(LoopbackHttpServer::Reply::json("{}"));
    const auto start = continuousNow();
    // All three tasks are created before the first is awaited, so the caller adds no pause of its
    // own between them.
    auto first = get(&f.gate, f.server.url(), {});
    auto second = get(&f.gate, f.server.url(), {});
    auto third = get(&f.gate, f.server.url(), {});
    EXPECT_EQ(syncWait(std::move(first)).status, 200);
    EXPECT_EQ(syncWait(std::move(second)).status, 200);
    EXPECT_EQ(syncWait(std::move(third)).status, 200);
    ASSERT_EQ(f.server.requestCount(), 3);
    const auto &starts = f.client->starts;
    // An assertion that ends the test here keeps the indexing below within bounds.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_LT(starts[0] - start, 1s); // the first request does not wait
    EXPECT_GE(starts[1] - starts[0], 1200ms);
    EXPECT_GE(starts[2] - starts[1], 1200ms);
}

TEST(RipperMusicBrainz, RetryAfterMovesTheNextSlotOnlyFor429And503) {
    // The wait is held between 1.2 and 12 seconds: 30 is cut to 12, and 0.5 is raised to 1.2. A
    // status of 500 ignores its header, and unreadable or infinite values fall back to the normal
    // spacing.
    const struct {
        int status;
        const char *retryAfter;
        double expected; // seconds from the reply to the next slot; 1.2 means the normal spacing
    } cases[] = {
        {503, "30", 12.0}, {503, "5", 5.0}, {429, "3.5", 3.5}, {429, "0.5", 1.2}, {500, "5", 1.2},
        {503, "Wed, 21 Oct 2015 07:28:00 GMT", 1.2}, {503, "0", 1.2}, {429, "-4", 1.2}, {503, "inf", 1.2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter);
        // A new fixture for each case means no slot left by the previous case can delay this one.
        Fixture f;
        LoopbackHttpServer::Reply reply = LoopbackHttpServer::Reply::json("{}", c.status);
        reply.headers.emplace_back("Retry-After", c.retryAfter);
        f.server.enqueue(reply);
        // The gate's own clock reading is not visible, so it is bracketed. If the call runs from 0
        // to 0.02 s with an expected wait of 5, the slot must lie between 4.99 and 5.03 s.
        const auto before = continuousNow();
        EXPECT_EQ(f.fetch().status, c.status); // the reply itself reaches the caller
        const auto after = continuousNow();
        ASSERT_TRUE(f.gate.nextRequest());
        // The slot lies between expected after the send and expected after the reply.
        EXPECT_GE(seconds(*f.gate.nextRequest() - before), c.expected - 0.01);
        EXPECT_LE(seconds(*f.gate.nextRequest() - after), c.expected + 0.01);
    }
}

TEST(RipperMusicBrainz, NextRequestWaitsForRetryAfter) {
    Fixture f;
    LoopbackHttpServer::Reply busy = LoopbackHttpServer::Reply::json("{}", 503);
    // 1.8 is above the normal 1.2 second spacing, so a gap this long shows that the header was
    // obeyed.
    busy.headers.emplace_back("Retry-After", "1.8");
    f.server.enqueue(busy);
    f.server.enqueue(LoopbackHttpServer::Reply::json("{}"));
    f.fetch();
    const auto replied = continuousNow();
    EXPECT_EQ(f.fetch().status, 200);
    ASSERT_EQ(f.client->starts.size(), 2u);
    EXPECT_GE(f.client->starts[1] - replied, 1800ms);
}

TEST(RipperMusicBrainz, CancelledWaiterSendsNothingAndDelaysNoOne) {
    Fixture f;
    f.server.setFallback(LoopbackHttpServer::Reply::json("{}"));
    f.fetch();
    // The slot is about 1.2 seconds after the first request, which leaves the next caller waiting
    // long enough to be cancelled.
    const auto slot = *f.gate.nextRequest();

    CancellationToken token;
    // The timer fires well inside that wait. It holds a copy of the token, and cancelling the copy
    // must reach the waiting request.
    QTimer::singleShot(100ms, [token] { token.cancel(); });
    EXPECT_THROW(f.fetch(token), CancellationError);
    EXPECT_EQ(f.server.requestCount(), 1);
    EXPECT_EQ(*f.gate.nextRequest(), slot);

    f.fetch();
    ASSERT_EQ(f.client->starts.size(), 2u);
    EXPECT_GE(f.client->starts[1], slot);
    // Had the cancelled waiter kept a place, this request would start about 1.2 seconds after the
    // slot and miss the half-second limit.
    EXPECT_LT(seconds(f.client->starts[1] - slot), 0.5);
}

TEST(RipperMusicBrainz, TransportErrorUsesUpTheSlot) {
    Fixture f;
    LoopbackHttpServer::Reply drop;
    drop.dropConnection = true;
    f.server.setFallback(drop);
    const auto before = continuousNow();
    // The exception is caught by hand so that its kind can be checked. Returning normally is
    // reported as a failure.
    try {
        f.fetch();
        ADD_FAILURE() << "no error";
    } catch (const URLError &error) {
        EXPECT_EQ(error.kind(), URLError::Kind::networkConnectionLost);
    }
    ASSERT_TRUE(f.gate.nextRequest());
    // The time was read before the send, so a slot counted from the send cannot come earlier than
    // this bound.
    EXPECT_GE(*f.gate.nextRequest(), before + 1200ms);
}
