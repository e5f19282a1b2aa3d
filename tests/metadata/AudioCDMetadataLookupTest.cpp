/*
 * Runs AudioCDMetadata::lookup against a loopback HTTP server or a scripted download and checks
 * its result, cache file, attempts and waits. Harness bundles the server, a temporary cache folder
 * and recording hooks; a test adjusts its fields, queues replies and then calls run(), which reads
 * those fields at that moment. The waits are normally logged instead of slept, so the retry tables
 * compare exact seconds without taking that long. The later tests turn to transport errors,
 * cancellation and the RipperMusicBrainz gate, with real sleeping where timing itself is checked.
 */
#include "metadata/AudioCDMetadata.h"

#include "common/Services.h"
#include "metadata/RipperMusicBrainz.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <variant>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;
using Reply = LoopbackHttpServer::Reply;

namespace {

const QString discID = QStringLiteral("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-");
// Passed to each lookup as the disc's layout. Its three entries fit the three tracks discReply()
// writes by default; a reply with four tracks does not fit and counts as no answer.
const std::vector<int> layout{1, 2, 3};
// Compared byte for byte with the request target, so the order of the parameters matters too.
const QByteArray lookupQuery = "?inc=recordings+artist-credits+release-groups+labels&fmt=json";

// A disc-ID reply with one release whose only medium has tracks 1 to `tracks`.
QByteArray discReply(const QString &title, int tracks = 3) {
    QByteArray songs;
    for (int p = 1; p <= tracks; ++p)
        songs += (p > 1 ? "," : "") + QStringLiteral(R"({"position":%1,"title":"Song %1"})").arg(p).toUtf8();
    // The three-argument arg() fills all places in one pass, so a percent sign followed by a digit
    // inside the title or songs is not taken for another place.
    return QStringLiteral(R"({"releases":[{"id":"6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d","title":"%1",)"
                          R"("artist-credit":[{"name":"Harbour Lights"}],"media":[{"position":1,"format":"CD",)"
                          R"("discs":[{"id":"%2"}],"tracks":[%3]}]}]})")
        .arg(title, discID, QString::fromUtf8(songs))
        .toUtf8();
}

// A null retryAfter leaves the header out, which is a different case from sending "0".
Reply withRetryAfter(int status, const char *retryAfter) {
    Reply reply = Reply::json("{}", status);
    if (retryAfter)
        reply.headers.emplace_back("Retry-After", retryAfter);
    return reply;
}

// A free coroutine taking a pointer, not a coroutine lambda with captures: parameters are copied
// into the coroutine frame, while captures stay in the closure and could be gone when the body
// runs. The log itself must outlive the task.
Task<void> recordAttempt(std::vector<int> *log, int attempt) {
    log->push_back(attempt);
    co_return;
}

// Stands in for the wait between attempts: it logs the duration in seconds (2500 ms becomes 2.5)
// and finishes without waiting. The token is checked first, so a cancelled wait is not logged.
Task<void> recordSleep(std::vector<double> *log, std::chrono::nanoseconds duration, CancellationToken token) {
    token.check();
    log->push_back(std::chrono::duration<double>(duration).count());
    co_return;
}

// Download outcomes played in order: a transport failure or a response.
using Outcome = std::variant<URLError::Kind, HttpResponse>;
// Counts the call before playing its outcome, so failed downloads count as well. front() needs a
// non-empty deque: a script must hold at least as many outcomes as the lookup makes calls.
Task<HttpResponse> scripted(std::deque<Outcome> *script, int *calls, CancellationToken token) {
    token.check();
    ++*calls;
    Outcome next = script->front();
    script->pop_front();
    if (auto kind = std::get_if<URLError::Kind>(&next))
        throw URLError(*kind);
    co_return std::get<HttpResponse>(next);
}

// The hooks made in start() point into this object, so it has to stay alive and in place until the
// lookup has ended.
struct Harness {
    LoopbackHttpServer server;
    TempDir temp;
    std::shared_ptr<HttpClient> client = std::make_shared<NetworkHttpClient>();
    std::vector<int> attempts;
    std::vector<double> sleeps;
    // When true, start() passes sleepFor and `sleeps` stays empty.
    bool realSleep = false;
    // Uses `temp`, which must therefore be declared earlier: members are initialised in order of
    // declaration. Without a value, nothing is cached.
    std::optional<QString> directory = temp.file(QStringLiteral("Caches/Tavro CD Ripper/CD Metadata"));
    // Seconds to wait before asking again after a missing answer; without a value a missing answer
    // is final.
    std::optional<double> retryMissingAfter = 2.5;
    AudioCDMetadata::Download download;

    // Points the process-wide Services at this harness's server. The harness built last decides
    // where lookups go, so where a test uses two, the first must be finished before the second is
    // built.
    Harness() {
        Services services = Services::current();
        services.musicBrainzBase = server.base();
        Services::setCurrent(services);
        // The lambda holds its own shared pointer to the client rather than `this`.
        auto c = client;
        download = [c](HttpRequest request, CancellationToken token) { return c->send(std::move(request), token); };
    }

    // Needs `directory` to be set, and names the file for the constant discID, whatever ID was
    // given to run().
    QString cacheFile() const { return *directory + QLatin1Char('/') + discID + QStringLiteral(".json"); }

    Task<std::vector<AudioCDMetadata>> start(std::optional<QString> id, CancellationToken token = {}) {
        auto *attemptLog = &attempts;
        auto *sleepLog = &sleeps;
        AudioCDMetadata::Sleep sleep = [sleepLog](std::chrono::nanoseconds d, CancellationToken t) {
            return recordSleep(sleepLog, d, t);
        };
        if (realSleep)
            sleep = sleepFor;
        return AudioCDMetadata::lookup(
            id, layout, directory, QStringLiteral("Tavro-CD-Ripper/9.9 (https://tavro.test)"), retryMissingAfter,
            [attemptLog](int n, CancellationToken) { return recordAttempt(attemptLog, n); }, download, sleep, token);
    }
    // Blocks until the lookup ends and rethrows its error. Timers set beforehand still fire during
    // the wait, which the cancellation tests rely on.
    std::vector<AudioCDMetadata> run(std::optional<QString> id = discID, CancellationToken token = {}) {
        return syncWait(start(id, token));
    }
    // The "MusicBrainz" status of a failed lookup, or 0.
    int failureStatus() {
        // Catches ServiceError alone; another kind of error passes through and fails the test.
        try {
            run();
        } catch (const ServiceError &error) {
            EXPECT_EQ(error.domain(), QStringLiteral("MusicBrainz"));
            return error.code();
        }
        return 0;
    }
};

// A negative age dates the file in the future: -24h adds 86400 seconds to the current time. The
// ASSERT macros leave just this helper, not the calling test.
void setAge(const QString &file, std::chrono::seconds age) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-age.count()), QFileDevice::FileModificationTime));
}

// A missing file and an empty one both give an empty array.
QByteArray contents(const QString &file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(AudioCDMetadataLookup, AsksTheServiceAndCachesTheRawReply) {
    Harness h;
    const QByteArray body = discReply(QStringLiteral("Night Ferry"));
    h.server.enqueue(Reply::json(body));
    const auto editions = h.run();
    ASSERT_EQ(editions.size(), 1u);
    EXPECT_EQ(editions[0].title, QStringLiteral("Night Ferry"));
    EXPECT_EQ(editions[0].tracks.size(), 3u);

    ASSERT_EQ(h.server.requestCount(), 1);
    const auto &request = h.server.requests()[0];
    EXPECT_EQ(request.target, "/ws/2/discid/" + discID.toUtf8() + lookupQuery);
    EXPECT_EQ(request.header("User-Agent"), QByteArray("Tavro-CD-Ripper/9.9 (https://tavro.test)"));
    EXPECT_EQ(h.attempts, std::vector<int>{1});
    EXPECT_TRUE(h.sleeps.empty());
    EXPECT_EQ(contents(h.cacheFile()), body); // folders created on the way, bytes as received
}

// Together the ages place the limit between six and eight days, and a date in the future still
// counts as fresh. A recent file is passed over too if its track count does not fit the layout or
// it cannot be parsed.
TEST(AudioCDMetadataLookup, FreshCacheAnswersWithoutARequest) {
    const struct {
        const char *name;
        std::chrono::seconds age;
        QByteArray cached;
        bool answeredFromCache;
    } cases[] = {
        {"six days old", 6 * 24h, discReply(QStringLiteral("Cached")), true},
        {"dated tomorrow", -24h, discReply(QStringLiteral("Cached")), true},
        {"eight days old", 8 * 24h, discReply(QStringLiteral("Cached")), false},
        {"another layout", 1h, discReply(QStringLiteral("Cached"), 4), false},
        {"damaged", 1h, "{\"releases\":[", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        QDir().mkpath(*h.directory);
        h.temp.write(QStringLiteral("Caches/Tavro CD Ripper/CD Metadata/") + discID + ".json", c.cached);
        // Has to come after the write, which sets the modification time to now.
        setAge(h.cacheFile(), c.age);
        const QByteArray fresh = discReply(QStringLiteral("Fresh"));
        // Queued even where the cache should answer; the request count of 0 then shows that it was
        // left untouched.
        h.server.enqueue(Reply::json(fresh));

        const auto editions = h.run();
        ASSERT_EQ(editions.size(), 1u);
        EXPECT_EQ(editions[0].title, c.answeredFromCache ? QStringLiteral("Cached") : QStringLiteral("Fresh"));
        EXPECT_EQ(h.server.requestCount(), c.answeredFromCache ? 0 : 1);
        EXPECT_EQ(h.attempts.size(), c.answeredFromCache ? 0u : 1u);
        // A rejected cache file is replaced by the new reply, while an accepted one keeps its
        // bytes.
        EXPECT_EQ(contents(h.cacheFile()), c.answeredFromCache ? c.cached : fresh);
    }
}

TEST(AudioCDMetadataLookup, WithoutDirectoryOrIdNothingIsCachedOrAsked) {
    Harness h;
    h.directory.reset();
    // A fallback answers any number of requests, so the final count of 1 proves that the two
    // lookups without a usable ID sent nothing.
    h.server.setFallback(Reply::json(discReply(QStringLiteral("Night Ferry"))));
    EXPECT_EQ(h.run().size(), 1u);
    EXPECT_TRUE(QDir(h.temp.path()).isEmpty());

    EXPECT_TRUE(h.run(std::nullopt).empty());
    EXPECT_TRUE(h.run(QStringLiteral("not a valid path")).empty());
    EXPECT_EQ(h.server.requestCount(), 1);
    EXPECT_EQ(h.attempts.size(), 1u);
}

TEST(AudioCDMetadataLookup, CacheWriteFailureIsIgnored) {
    Harness h;
    // The cache path is now an existing file, so no folder can be created there; the lookup must
    // still return its edition.
    h.directory = h.temp.write(QStringLiteral("a file, not a folder"), "x");
    h.server.enqueue(Reply::json(discReply(QStringLiteral("Night Ferry"))));
    EXPECT_EQ(h.run().size(), 1u);

    // A disc ID that would lead out of the cache folder is never used as a file name.
    Harness escape;
    escape.server.setFallback(Reply::json(discReply(QStringLiteral("Night Ferry"))));
    // Joined to the folder path, this ID would name "CD Metadata/../escape.json", which is the
    // escape.json one level up that the next check looks for.
    escape.run(QStringLiteral("../escape"));
    EXPECT_FALSE(QFile::exists(escape.temp.file(QStringLiteral("Caches/Tavro CD Ripper/escape.json"))));
}

// A 404, a reply without a fitting medium and an undecodable body are all handled as "not found
// yet": up to three attempts with the set wait between them, then an empty result instead of an
// error.
TEST(AudioCDMetadataLookup, MissingAnswersAreRetriedAfterTheSetWait) {
    const struct {
        const char *name;
        std::vector<Reply> replies;
        std::optional<double> retryMissingAfter;
        size_t editions;
        std::vector<double> sleeps;
    } cases[] = {
        {"unknown disc", {Reply::json("{}", 404), Reply::json("{}", 404), Reply::json("{}", 404)}, 2.5, 0, {2.5, 2.5}},
        {"no fitting medium",
         {Reply::json(discReply("A", 4)), Reply::json(discReply("A", 4)), Reply::json(discReply("A", 4))}, 2.5, 0, {2.5, 2.5}},
        {"undecodable", {Reply::json("<html>"), Reply::json(discReply("A"))}, 2.5, 1, {2.5}},
        {"found on the second try", {Reply::json("{}", 404), Reply::json(discReply("A"))}, 2.5, 1, {2.5}},
        {"no retries", {Reply::json("{}", 404), Reply::json(discReply("A"))}, std::nullopt, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.retryMissingAfter = c.retryMissingAfter;
        for (const auto &reply : c.replies)
            h.server.enqueue(reply);
        EXPECT_EQ(h.run().size(), c.editions);
        EXPECT_EQ(h.sleeps, c.sleeps);
        // Waits lie between requests, so two waits mean three requests. For "no retries" this
        // gives 1, and the second queued reply stays unused.
        EXPECT_EQ(h.server.requestCount(), int(c.sleeps.size() + 1));
        // Attempts are numbered from 1 without gaps: two waits expect {1, 2, 3}.
        std::vector<int> attempts(c.sleeps.size() + 1);
        std::iota(attempts.begin(), attempts.end(), 1);
        EXPECT_EQ(h.attempts, attempts);
        // An empty result leaves no file, so a later lookup asks the service again.
        EXPECT_EQ(QFile::exists(h.cacheFile()), c.editions > 0);
    }
}

TEST(AudioCDMetadataLookup, OverloadStatusesWaitForTheServerOrFail) {
    const Reply found = Reply::json(discReply("A"));
    const struct {
        const char *name;
        std::vector<Reply> replies;
        std::optional<double> retryMissingAfter;
        std::vector<double> sleeps;
        int failure; // "MusicBrainz" status, 0 for success
    } cases[] = {
        {"503 asks for 5 s", {withRetryAfter(503, "5"), found}, 2.5, {5}, 0},
        {"503 asks for 30 s", {withRetryAfter(503, "30"), found}, 2.5, {}, 503},
        {"503 asks for 12 s", {withRetryAfter(503, "12"), found}, 2.5, {12}, 0},
        {"503 asks for less than the set wait", {withRetryAfter(503, "1"), found}, 2.5, {2.5}, 0},
        {"503 with a negative delay", {withRetryAfter(503, "-1"), found}, 2.5, {}, 503},
        {"429 without Retry-After", {withRetryAfter(429, nullptr), found}, 2.5, {2.5}, 0},
        {"429 without Retry-After or set wait",
         {withRetryAfter(429, nullptr), withRetryAfter(429, nullptr), withRetryAfter(429, nullptr)}, std::nullopt, {2, 4}, 429},
        {"504 asks for no wait", {withRetryAfter(504, "0"), found}, std::nullopt, {2}, 0},
        {"502 with a date", {withRetryAfter(502, "Wed, 21 Oct 2015 07:28:00 GMT"), found}, 2.5, {2.5}, 0},
        {"500", {withRetryAfter(500, "1"), found}, 2.5, {}, 500},
        {"403", {withRetryAfter(403, nullptr), found}, 2.5, {}, 403},
        {"overloaded three times", {withRetryAfter(503, "1"), withRetryAfter(503, "1"), withRetryAfter(503, "1")}, 2.5,
         {2.5, 2.5}, 503},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.retryMissingAfter = c.retryMissingAfter;
        for (const auto &reply : c.replies)
            h.server.enqueue(reply);
        EXPECT_EQ(h.failureStatus(), c.failure);
        EXPECT_EQ(h.sleeps, c.sleeps);
        EXPECT_EQ(h.server.requestCount(), int(c.sleeps.size() + 1));
    }
}

// Time-outs, unknown hosts and lost connections are retried up to three calls, but only with a set
// wait; unlike a 429, they have no default pause. The last failure is thrown on, not turned into
// an empty result.
TEST(AudioCDMetadataLookup, TransientTransportFailuresAreRetried) {
    HttpResponse found;
    found.status = 200;
    found.body = discReply("A");
    HttpResponse notHttp; // status 0: an answer that is not an HTTP response
    using K = URLError::Kind;
    const struct {
        const char *name;
        std::deque<Outcome> script;
        std::optional<double> retryMissingAfter;
        int calls;
        std::optional<K> failure;
    } cases[] = {
        {"time-out twice, then found", {K::timedOut, K::timedOut, found}, 2.5, 3, std::nullopt},
        {"time-out three times", {K::timedOut, K::timedOut, K::timedOut}, 2.5, 3, K::timedOut},
        {"time-out without a set wait", {K::timedOut, found}, std::nullopt, 1, K::timedOut},
        {"host not found, then found", {K::cannotFindHost, found}, 2.5, 2, std::nullopt},
        {"connection lost, then found", {K::networkConnectionLost, found}, 2.5, 2, std::nullopt},
        {"not transient", {K::secureConnectionFailed, found}, 2.5, 1, K::secureConnectionFailed},
        {"not an HTTP response", {notHttp, found}, 2.5, 1, K::badServerResponse},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.retryMissingAfter = c.retryMissingAfter;
        // A copy, because scripted() removes outcomes and the case table is const.
        std::deque<Outcome> script = c.script;
        int calls = 0;
        // Refers to locals of this loop pass, which is sound because run() ends before they go out
        // of scope.
        h.download = [&script, &calls](HttpRequest, CancellationToken token) { return scripted(&script, &calls, token); };
        std::optional<K> failure;
        try {
            EXPECT_EQ(h.run().size(), 1u);
        } catch (const URLError &error) {
            failure = error.kind();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(int(h.attempts.size()), c.calls);
    }
}

TEST(AudioCDMetadataLookup, CancellationEndsTheLookupAndCachesNothing) {
    {
        SCOPED_TRACE("during the request");
        Harness h;
        Reply stalled = Reply::json(discReply("A"));
        // Keeps the reply unfinished, so the request is still under way when the timer cancels it
        // after 100 ms.
        stalled.stallAfterBytes = 10;
        h.server.enqueue(stalled);
        CancellationToken token;
        // The timer cancels its own copy of the token; copies share one state, so the lookup sees
        // it.
        QTimer::singleShot(100ms, [token] { token.cancel(); });
        EXPECT_THROW(h.run(discID, token), CancellationError);
        EXPECT_EQ(h.server.requestCount(), 1);
        EXPECT_FALSE(QFile::exists(h.cacheFile()));
    }
    {
        SCOPED_TRACE("during the wait between attempts");
        Harness h;
        h.realSleep = true;
        h.server.setFallback(Reply::json("{}", 404));
        CancellationToken token;
        QTimer::singleShot(300ms, [token] { token.cancel(); });
        const auto start = continuousNow();
        EXPECT_THROW(h.run(discID, token), CancellationError);
        // The full wait would be 2.5 seconds, so ending in under 2 shows that the cancellation cut
        // it short.
        EXPECT_LT(continuousNow() - start, 2s);
        EXPECT_EQ(h.server.requestCount(), 1);
    }
    {
        SCOPED_TRACE("before anything");
        Harness h;
        CancellationToken token;
        token.cancel();
        EXPECT_THROW(h.run(discID, token), CancellationError);
        // Not even a connection is opened when the token is cancelled beforehand.
        EXPECT_EQ(h.server.connectionCount(), 0);
    }
}

// Runs with real waits, so it takes about five seconds. The gate must add no requests of its own
// and must not shorten the spacing between attempts.
TEST(AudioCDMetadataLookup, ThroughTheGateAnUnknownDiscIsAskedThreeTimes) {
    Harness h;
    h.realSleep = true;
    RipperMusicBrainz gate(h.client);
    auto *g = &gate;
    h.download = [g](HttpRequest request, CancellationToken token) { return g->download(std::move(request), token); };
    h.server.setFallback(Reply::json("{}", 404));
    EXPECT_TRUE(h.run().empty());
    ASSERT_EQ(h.server.requestCount(), 3);
    EXPECT_EQ(h.attempts, (std::vector<int>{1, 2, 3}));
    const auto &seen = h.server.requests();
    // Allows 100 ms of tolerance on the 2.5 second wait, as the times are taken when the server
    // receives each request.
    EXPECT_GE(seen[1].receivedAt - seen[0].receivedAt, 2400ms);
    EXPECT_GE(seen[2].receivedAt - seen[1].receivedAt, 2400ms);
    EXPECT_FALSE(QFile::exists(h.cacheFile()));
}
