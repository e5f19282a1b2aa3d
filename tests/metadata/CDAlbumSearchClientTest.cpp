/*
 * Checks the album search at three depths: the address built from the terms, the decoding of reply
 * bodies into rows, and whole searches run through a client. A scripted client gets its transport
 * and its sleep as functions bound to one Script, so replies come from a queue and waits are
 * written down instead of spent. The Script is held by plain pointer and has to outlive the client
 * and its task. The last test takes the real network path to a loopback server, after pointing the
 * process-wide Services at it.
 */
#include "metadata/CDAlbumSearchClient.h"

#include "common/Services.h"
#include "metadata/AudioCDMetadataDiscLookup.h"
#include "metadata/RipperMusicBrainz.h"
#include "support/LoopbackHttpServer.h"


#include <gtest/gtest.h>

#include <deque>
#include <variant>

using namespace tavro;
using namespace tavro::test;
using Reply = LoopbackHttpServer::Reply;

namespace {

// The length of disc.tracks is what matters here: a client built on this disc searches with it as
// the tracksmedium term, so discWithTracks(2) ends up as "tracksmedium:2". Track numbers start at
// 1, and a count of 0 gives a disc without tracks.
AudioCDDisc discWithTracks(int count) {
    AudioCDDisc disc;
    disc.title = QStringLiteral("AUDIO_CD");
    for (int n = 1; n <= count; ++n) {
        LocalTrack track;
        track.trackNumber = n;
        track.title = QStringLiteral("Track %1").arg(n);
        disc.tracks.push_back(track);
    }
    return disc;
}

// The decoded value of the "query" item, and the encoded query as it goes out.
QString queryText(const QUrl &url) {
    // The split at '&' has to happen on the encoded form. There an ampersand typed by the user is
    // "%26", so the first section is the whole query item; after decoding, "Simon & Garf+unkel"
    // would be cut in two.
    const QString encoded = url.query(QUrl::FullyEncoded);
    const QString item = encoded.section(QLatin1Char('&'), 0, 0);
    // An ASSERT can't stand in a function that returns a value, so a wrong prefix is only recorded
    // and the text is still returned. The 6 in the next step is the length of "query=".
    EXPECT_TRUE(item.startsWith(QStringLiteral("query=")));
    return QUrl::fromPercentEncoding(item.mid(6).toLatin1());
}

// These constants are set up in the order they are written, and oneRow below is built from
// releaseA while the program starts, so the IDs have to stay above it.
const QString releaseA = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString releaseB = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString releaseC = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString releaseD = QStringLiteral("44444444-4444-4444-8444-444444444444");

// One release of a search reply; media is the raw JSON array text.
QString release(const QString &id, const QString &title, const QString &media, const QString &extra = {}) {
    // The four texts go into one arg() call, which fills the places in a single pass, so a percent
    // sign inside media or title is not taken for a place. Nothing is escaped: title must already
    // be valid inside a JSON string, and extra has to begin with its own comma. The two credits
    // join to "Harbour & Lights".
    return QStringLiteral(R"({"id":"%1","title":"%2","artist-credit":[{"name":"Harbour","joinphrase":" & "},)"
                          R"({"name":"Lights"}],"media":%3%4})")
        .arg(id, title, media, extra);
}

QByteArray searchReply(const QStringList &releases) {
    // The order of the list is the order of the reply, which matters to the tests on duplicates
    // and on row order. An empty list gives a valid reply with no releases.
    return (QStringLiteral(R"({"releases":[)") + releases.join(QLatin1Char(',')) + QStringLiteral("]}")).toUtf8();
}

std::vector<QString> titles(const std::vector<AudioCDMetadata::SearchResult> &rows) {
    std::vector<QString> result;
    for (const auto &row : rows)
        result.push_back(row.title);
    return result;
}

// Download outcomes played in order: a transport failure or a reply.
using Outcome = std::variant<URLError::Kind, HttpResponse>;

// A null retryAfter leaves the header out altogether, which is a different case from sending "0":
// the retry table expects a wait of 2.5 s for the first and 1.2 s for the second.
HttpResponse response(int status, const char *retryAfter = nullptr, QByteArray body = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    if (retryAfter)
        r.headers.emplace_back("Retry-After", retryAfter);
    return r;
}

// Both the input and the record of one scripted run. play() takes outcomes from the front and
// appends to requests, while recordSleep() appends to sleeps in seconds, so a test can compare the
// exact course of a search afterwards.
struct Script {
    std::deque<Outcome> outcomes;
    std::vector<HttpRequest> requests;
    std::vector<double> sleeps;
    CancellationToken cancelDuringSleep; // cancelled by the first sleep when set
    // Makes recordSleep() cancel the very token the client handed it, which stands for a caller
    // who gives up while a retry is pending.
    bool cancelOnSleep = false;
};

// The token is checked before anything is recorded, so a request that was cancelled beforehand
// neither counts nor uses up an outcome. The queue must hold an outcome for each send that is
// expected, as front() on an empty deque is undefined.
Task<HttpResponse> play(Script *script, HttpRequest request, CancellationToken token) {
    token.check();
    script->requests.push_back(request);
    Outcome next = script->outcomes.front();
    script->outcomes.pop_front();
    if (auto kind = std::get_if<URLError::Kind>(&next))
        throw URLError(*kind);
    co_return std::get<HttpResponse>(next);
}

// Returns without waiting. The cancel comes after the duration is stored and before the check, so
// the wait still shows in sleeps and then ends with CancellationError, as a real sleep would when
// cancelled halfway.
Task<void> recordSleep(Script *script, std::chrono::nanoseconds duration, CancellationToken token) {
    script->sleeps.push_back(std::chrono::duration<double>(duration).count());
    if (script->cancelOnSleep)
        token.cancel();
    token.check();
    co_return;
}

// Both lambdas copy the pointer, not the Script, so the test reads what the client did from its
// own object. Passing 0 tracks gives a client whose searches have no address to ask.
CDAlbumSearchClient scriptedClient(Script *script, int tracks = 2) {
    return CDAlbumSearchClient(
        discWithTracks(tracks),
        [script](HttpRequest request, CancellationToken token) { return play(script, std::move(request), token); },
        [script](std::chrono::nanoseconds d, CancellationToken token) { return recordSleep(script, d, token); });
}

// The smallest reply that still yields a row: a release with an empty media list is kept, as the
// row tests below show, so a search that ends with this body counts as a success.
const QByteArray oneRow = searchReply({release(releaseA, QStringLiteral("Found"), QStringLiteral("[]"))});

// The error a search ends with, as text ("" when it succeeded).
std::string failureOf(const CDAlbumSearchClient &client, CancellationToken token = {}) {
    // Runs the search to its end on this thread. Only URLError and CancellationError are turned
    // into text; a decoding error passes through and fails the calling test, so it can't be
    // mistaken for one of the expected endings.
    try {
        syncWait(client.search(QStringLiteral("Harbour Lights"), QStringLiteral("Night Ferry"), token));
        return "";
    } catch (const URLError &error) {
        return error.kind() == URLError::Kind::badServerResponse ? "badServerResponse" : "other URL error";
    } catch (const CancellationError &) {
        return "cancelled";
    }
}

} // namespace

// The terms are trimmed, cut to 180 user-perceived characters and only then escaped. The order
// shows in the case of 190 quotes: 180 remain, and each becomes two characters, 360 in all.
// Cutting after escaping would leave 90 quotes, and could split a backslash from the quote it
// protects. Within the escaping, backslashes go first, or the ones added before quotes would be
// doubled and the quote would end the phrase.
TEST(CDAlbumSearchClient, SearchAddressEscapesAndCutsTheTerms) {
    const QString grapheme = QStringLiteral("e\u0301"); // one user-perceived character, two code points
    const struct {
        const char *name;
        QString artist;
        QString album;
        qint64 tracks;
        std::optional<QString> query; // the decoded query value; nothing: no address
    } cases[] = {
        {"the documented example", QStringLiteral("Artist One"), QStringLiteral("Album \"Two\""), 12,
         QStringLiteral(R"(artist:"Artist One" AND release:"Album \"Two\"" AND tracksmedium:12)")},
        {"blanks and line breaks trimmed", QStringLiteral(" \n\tArtist\u00a0"), QStringLiteral("\u2003Album \r\n"), 3,
         QStringLiteral(R"(artist:"Artist" AND release:"Album" AND tracksmedium:3)")},
        {"backslash doubled before quotes are escaped", QStringLiteral(R"(A\B)"), QStringLiteral(R"(\")"), 1,
         QStringLiteral(R"(artist:"A\\B" AND release:"\\\"" AND tracksmedium:1)")},
        {"user text with URL delimiters", QStringLiteral("Simon & Garf+unkel"), QStringLiteral("a=b#c?d/e"), 9,
         QStringLiteral(R"(artist:"Simon & Garf+unkel" AND release:"a=b#c?d/e" AND tracksmedium:9)")},
        {"200 letters cut to 180", QString(200, QLatin1Char('x')), QStringLiteral("B"), 2,
         QStringLiteral("artist:\"") + QString(180, QLatin1Char('x')) +
             QStringLiteral(R"(" AND release:"B" AND tracksmedium:2)")},
        {"180 quotes sent as 360 characters", QString(190, QLatin1Char('"')), QStringLiteral("B"), 2,
         QStringLiteral("artist:\"") + QStringLiteral("\\\"").repeated(180) +
             QStringLiteral(R"(" AND release:"B" AND tracksmedium:2)")},
        {"combining marks count with their letter", grapheme.repeated(200), QStringLiteral("B"), 2,
         QStringLiteral("artist:\"") + grapheme.repeated(180) + QStringLiteral(R"(" AND release:"B" AND tracksmedium:2)")},
        {"blank artist", QStringLiteral(" \n "), QStringLiteral("Album"), 5, std::nullopt},
        {"empty album", QStringLiteral("Artist"), QString(), 5, std::nullopt},
        {"no tracks", QStringLiteral("Artist"), QStringLiteral("Album"), 0, std::nullopt},
        {"negative track count", QStringLiteral("Artist"), QStringLiteral("Album"), -1, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QUrl> url = CDAlbumSearchClient::searchURL(c.artist, c.album, c.tracks);
        // Asserted, because the lines below dereference both optionals. Cases without a query end
        // at the continue.
        ASSERT_EQ(url.has_value(), c.query.has_value());
        if (!url)
            continue;
        EXPECT_EQ(queryText(*url), *c.query);
        const QString encoded = url->toString(QUrl::FullyEncoded);
        // The prefix is read from the current Services rather than written out, so this holds for
        // whichever base address is set when the test runs.
        EXPECT_TRUE(encoded.startsWith(Services::current().musicBrainzBase.toString() + QStringLiteral("/ws/2/release/?query=")));
        EXPECT_TRUE(encoded.endsWith(QStringLiteral("&fmt=json&limit=50")));
        const QString query = url->query(QUrl::FullyEncoded);
        // A literal '+' is read as a space by many servers, and QUrl leaves it alone by itself, so
        // a plus in a term has to leave as "%2B" and a space as "%20". The two ampersands counted
        // below are the separators before fmt and limit; a third would mean that user text had
        // broken out of its item.
        EXPECT_FALSE(query.contains(QLatin1Char('+')));
        EXPECT_FALSE(query.contains(QLatin1Char(' ')));
        EXPECT_EQ(query.count(QLatin1Char('&')), 2);
    }
    const QString plus = CDAlbumSearchClient::searchURL(QStringLiteral("A+B C"), QStringLiteral("D"), 1)->query(QUrl::FullyEncoded);
    EXPECT_TRUE(plus.contains(QStringLiteral("A%2BB%20C")));
}

// The reply is ordered so that each rule changes the outcome. "Reissue" stands third but comes out
// first because it has a CD medium with 2 tracks, and the remaining rows follow in reply order.
TEST(CDAlbumSearchClient, RowsAreDeduplicatedFilteredAndCDFirst) {
    const QByteArray body = searchReply({
        // No "track-count" and no format: matches, but only among the other rows.
        release(releaseA, QStringLiteral("Unformatted"), QStringLiteral(R"([{"position":1}])")),
        // Only a vinyl of the right length and a CD of another length: not listed.
        release(releaseB, QStringLiteral("Vinyl"),
                QStringLiteral(R"([{"format":"12\" Vinyl","track-count":2},{"format":"CD","track-count":9}])")),
        // The first occurrence decides: listed as a CD row.
        release(releaseC, QStringLiteral("Reissue"),
                QStringLiteral(R"([{"format":"Enhanced CD","track-count":2},{"format":"CD","track-count":2},)"
                               R"({"format":"CD","track-count":2},{"format":"Cassette","track-count":2},)"
                               R"({"format":"DVD","track-count":7}])"),
                QStringLiteral(R"(,"date":"1999-04","country":"GB","disambiguation":" remaster ",)"
                               R"("label-info":[{"catalog-number":" CAT 2 "},{"catalog-number":"CAT 1"},)"
                               R"({"catalog-number":"CAT 2"},{"catalog-number":"  "}])")),
        release(releaseC, QStringLiteral("Reissue again"), QStringLiteral("[]")),
        // No media at all: listed among the other rows.
        release(releaseD, QStringLiteral("Empty"), QStringLiteral("[]")),
    });
    // The 2 is the track count of the inserted disc. A medium without a "track-count" is not ruled
    // out by it, while the CD with 9 tracks is.
    const auto rows = AudioCDMetadata::searchResults(body, 2);
    ASSERT_EQ(titles(rows), (std::vector<QString>{QStringLiteral("Reissue"), QStringLiteral("Unformatted"),
                                                  QStringLiteral("Empty")}));

    // The expected row shows how the lists are built from fitting media only: the DVD with 7
    // tracks adds no format, the two "CD" media give one entry, and "CD" sorts before "Cassette"
    // because a capital D compares lower than a small a. Catalog numbers are trimmed, made unique
    // and sorted, and the blank one is dropped, whereas the disambiguation keeps its blanks.
    AudioCDMetadata::SearchResult reissue;
    reissue.id = QUuid::fromString(releaseC);
    reissue.title = QStringLiteral("Reissue");
    reissue.artist = QStringLiteral("Harbour & Lights");
    reissue.date = QStringLiteral("1999-04");
    reissue.country = QStringLiteral("GB");
    reissue.disambiguation = QStringLiteral(" remaster ");
    reissue.catalogNumbers = {QStringLiteral("CAT 1"), QStringLiteral("CAT 2")};
    reissue.formats = {QStringLiteral("CD"), QStringLiteral("Cassette"), QStringLiteral("Enhanced CD")};
    EXPECT_EQ(rows[0], reissue);

    // A medium without a format adds nothing to the list rather than an empty entry, and a missing
    // date stays unset instead of becoming an empty text.
    EXPECT_TRUE(rows[1].formats.isEmpty());
    EXPECT_FALSE(rows[1].date.has_value());
    EXPECT_TRUE(rows[2].formats.isEmpty());
    EXPECT_TRUE(rows[2].catalogNumbers.isEmpty());
}

// "Hybrid SACD" and "cd-r" both count as CDs, so the match looks for the letters anywhere and in
// either case. "Digital Media" names a format that isn't a CD and is left out, unlike a medium
// that names no format at all.
TEST(CDAlbumSearchClient, FormatsAreMatchedWithoutRegardToCase) {
    const QByteArray body = searchReply({
        release(releaseA, QStringLiteral("Hybrid"), QStringLiteral(R"([{"format":"Hybrid SACD","track-count":2}])")),
        release(releaseB, QStringLiteral("Lower"), QStringLiteral(R"([{"format":"cd-r"}])")),
        release(releaseC, QStringLiteral("Digital"), QStringLiteral(R"([{"format":"Digital Media"}])")),
    });
    EXPECT_EQ(titles(AudioCDMetadata::searchResults(body, 2)),
              (std::vector<QString>{QStringLiteral("Hybrid"), QStringLiteral("Lower")}));
}

TEST(CDAlbumSearchClient, OneBadReleaseSpoilsTheSearch) {
    // This release has no "title". The decoder throws for the whole body instead of skipping the
    // entry, so callers see an error and not a list that is silently short.
    const QByteArray body = R"({"releases":[{"id":"11111111-1111-4111-8111-111111111111","artist-credit":[],"media":[]}]})";
    EXPECT_THROW(AudioCDMetadata::searchResults(body, 2), AudioCDMetadata::DiscLookup::DecodingError);
    EXPECT_THROW(AudioCDMetadata::searchResults("not json", 2), AudioCDMetadata::DiscLookup::DecodingError);

    // The same body through a client: the reply has status 200, so the transport is content and
    // the decoding error has to reach the caller of search() unchanged.
    Script script;
    script.outcomes = {response(200, nullptr, body)};
    EXPECT_THROW(syncWait(scriptedClient(&script).search(QStringLiteral("A"), QStringLiteral("B"), {})),
                 AudioCDMetadata::DiscLookup::DecodingError);
}

// The search server writes a credit's own "name" only where it differs from the artist's; the
// artist's name stands for it otherwise.
TEST(CDAlbumSearchClient, SearchReplyCreditsWithoutOwnNameTakeTheArtistsName) {
    // Modelled on a full search reply, with many keys the rows don't use, to show that extra keys
    // do no harm. In the first release, the first credit's own "H. Lights" wins over its artist's
    // "Harbour Lights", and the second credit falls back to "The Gulls", giving "H. Lights & The
    // Gulls". The second release has a credit with neither a name of its own nor a join phrase.
    const QByteArray body = R"json({"created":"2026-12-01T10:00:00.000Z","count":2,"offset":0,"releases":[
      {"id":"11111111-1111-4111-8111-111111111111","score":100,"status-id":"4e304316-386d-3409-af2e-78857eec5cfe",
       "count":1,"title":"Night Ferry","status":"Official",
       "text-representation":{"language":"eng","script":"Latn"},
       "artist-credit":[
         {"name":"H. Lights","joinphrase":" & ",
          "artist":{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","name":"Harbour Lights","sort-name":"Lights, Harbour"}},
         {"artist":{"id":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb","name":"The Gulls","sort-name":"Gulls, The",
                    "disambiguation":"coastal band"}}],
       "release-group":{"id":"cccccccc-cccc-4ccc-8ccc-cccccccccccc","type-id":"f529b476-6e62-324f-b0aa-1f3e33d313fc",
                        "primary-type":"Album"},
       "date":"1999-04-02","country":"GB",
       "release-events":[{"date":"1999-04-02","area":{"id":"8a754a16-0027-3a29-b6d7-2b40ea0481ed","name":"United Kingdom"}}],
       "label-info":[{"catalog-number":"TIDE 7","label":{"id":"dddddddd-dddd-4ddd-8ddd-dddddddddddd","name":"Tide"}}],
       "track-count":2,"media":[{"format":"CD","disc-count":1,"track-count":2}]},
      {"id":"22222222-2222-4222-8222-222222222222","score":90,"title":"Night Ferry (Live)",
       "artist-credit":[{"artist":{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","name":"Harbour Lights","sort-name":"Lights, Harbour"}}],
       "track-count":2,"media":[{"format":"CD","disc-count":0,"track-count":2}]}]})json";

    Script script;
    script.outcomes = {response(200, nullptr, body)};
    const auto rows =
        syncWait(scriptedClient(&script).search(QStringLiteral("Harbour Lights"), QStringLiteral("Night Ferry"), {}));
    ASSERT_EQ(titles(rows), (std::vector<QString>{QStringLiteral("Night Ferry"), QStringLiteral("Night Ferry (Live)")}));
    EXPECT_EQ(rows[0].artist, QStringLiteral("H. Lights & The Gulls"));
    EXPECT_EQ(rows[0].catalogNumbers, QStringList{QStringLiteral("TIDE 7")});
    EXPECT_EQ(rows[0].formats, QStringList{QStringLiteral("CD")});
    EXPECT_EQ(rows[1].artist, QStringLiteral("Harbour Lights"));

    // A credit with neither its own name nor an artist's name still spoils the reply.
    for (const char *credit : {R"({"joinphrase":""})", R"({"artist":{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"}})",
                               R"({"name":null,"artist":{"name":7}})"}) {
        SCOPED_TRACE(credit);
        // Everything around the credit is valid, title included, so a failure can only come from
        // the credit itself. The third one also shows that a number in place of the artist's name
        // isn't converted to text.
        const QByteArray bad = QByteArray(R"({"releases":[{"id":"11111111-1111-4111-8111-111111111111","title":"T",)") +
                               R"("artist-credit":[)" + credit + R"(],"media":[]}]})";
        EXPECT_THROW(AudioCDMetadata::searchResults(bad, 2), AudioCDMetadata::DiscLookup::DecodingError);
    }
}

// Statuses 429, 502, 503 and 504 are tried again, up to three requests in all. Retry-After sets
// the wait: 5 waits 5 s, 0 and 0.5 are raised to 1.2 s, and a missing value or a date gives 2.5 s.
// A wait of 30 s or a negative one ends the search at once with the server's failure. Cases that
// fail list just as many replies as requests, so a surplus request would run the queue dry.
TEST(CDAlbumSearchClient, RetriesOverloadStatusesWithinLimits) {
    const struct {
        const char *name;
        std::vector<Outcome> replies;
        int requests;
        std::vector<double> sleeps;
        std::string failure;
    } cases[] = {
        {"503 with Retry-After 5", {response(503, "5"), response(200, nullptr, oneRow)}, 2, {5.0}, ""},
        {"429 with Retry-After 0.5 waits the shortest wait", {response(429, "0.5"), response(200, nullptr, oneRow)}, 2, {1.2}, ""},
        {"502 without Retry-After", {response(502), response(200, nullptr, oneRow)}, 2, {2.5}, ""},
        {"504 with a date", {response(504, "Wed, 21 Oct 2015 07:28:00 GMT"), response(200, nullptr, oneRow)}, 2, {2.5}, ""},
        {"Retry-After 0 still waits the shortest wait", {response(503, "0"), response(200, nullptr, oneRow)}, 2, {1.2}, ""},
        {"Retry-After 12 is waited for", {response(503, "12"), response(200, nullptr, oneRow)}, 2, {12.0}, ""},
        {"Retry-After 30 is not", {response(503, "30")}, 1, {}, "badServerResponse"},
        {"negative Retry-After", {response(429, "-1")}, 1, {}, "badServerResponse"},
        {"three 503 replies", {response(503), response(503), response(503)}, 3, {2.5, 2.5}, "badServerResponse"},
        {"404 is not retried", {response(404)}, 1, {}, "badServerResponse"},
        {"500 is not retried", {response(500, "1")}, 1, {}, "badServerResponse"},
        {"a transport failure is not retried", {URLError::Kind::timedOut}, 1, {}, "other URL error"},
        {"a reply that is no HTTP", {response(0)}, 1, {}, "badServerResponse"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        // Copied, since play() empties the queue while the table is const.
        script.outcomes.assign(c.replies.begin(), c.replies.end());
        EXPECT_EQ(failureOf(scriptedClient(&script)), c.failure);
        EXPECT_EQ(int(script.requests.size()), c.requests);
        // Compared as whole lists, so the number of waits counts as well as their length: three
        // failed replies have two waits between them and none after the last.
        EXPECT_EQ(script.sleeps, c.sleeps);
    }
}

// Covers the two moments at which a cancel can come: during the wait before a retry, and while a
// request is under way.
TEST(CDAlbumSearchClient, CancellationEndsARetryWaitAndDropsALateReply) {
    Script waiting;
    waiting.outcomes = {response(503, "5"), response(200, nullptr, oneRow)};
    waiting.cancelOnSleep = true;
    EXPECT_EQ(failureOf(scriptedClient(&waiting)), "cancelled");
    // The second outcome would have succeeded, so a client that went on after the cancelled wait
    // would show up here as a second request.
    EXPECT_EQ(waiting.requests.size(), 1u);

    // A reply that arrives after the caller gave up is not used.
    CancellationToken token;
    Script late;
    auto *script = &late;
    // Built by hand because this transport must ignore the token it is given. It cancels its own
    // copy, which shares its state with the token passed to search(), and then lets play() finish
    // with a fresh one. The send therefore returns a good reply, and the result is "cancelled"
    // only if the client looks at the token again after the send.
    CDAlbumSearchClient client(
        discWithTracks(2),
        [script, token](HttpRequest request, CancellationToken) {
            token.cancel();
            script->outcomes.push_back(response(200, nullptr, oneRow));
            return play(script, std::move(request), CancellationToken()); // the send itself completes
        },
        [script](std::chrono::nanoseconds d, CancellationToken t) { return recordSleep(script, d, t); });
    EXPECT_EQ(failureOf(client, token), "cancelled");
}

// Terms that give no address are not an error: search() ends normally with an empty list. Neither
// Script has an outcome, since nothing may be sent.
TEST(CDAlbumSearchClient, BlankTermsGiveNoRowsAndNoRequest) {
    Script script;
    const auto rows = syncWait(scriptedClient(&script).search(QStringLiteral(" \n"), QStringLiteral("Album"), {}));
    EXPECT_TRUE(rows.empty());
    Script noTracks;
    EXPECT_TRUE(syncWait(scriptedClient(&noTracks, 0).search(QStringLiteral("A"), QStringLiteral("B"), {})).empty());
    EXPECT_TRUE(script.requests.empty());
    EXPECT_TRUE(noTracks.requests.empty());
}

// Through the process's gate and the network client to a loopback server: what goes on the wire.
TEST(CDAlbumSearchClient, SearchAndReleaseLookupOnTheWire) {
    LoopbackHttpServer server;
    // A changed copy is installed as the process-wide setting. This has to come before the first
    // request, because the addresses are built from the current Services.
    Services services = Services::current();
    services.musicBrainzBase = server.base();
    Services::setCurrent(services);

    server.enqueue(Reply::json(searchReply({release(releaseB, QStringLiteral("Night Ferry"),
                                                    QStringLiteral(R"([{"format":"CD","track-count":2}])"))})));
    // A two-CD release whose second disc comes first, plus a DVD with the same layout.
    const QString songs = QStringLiteral(R"([{"position":2,"title":"Two"},{"position":1,"title":"One"}])");
    // The song list fills all three places. The DVD has the same two tracks as the CDs, so only
    // its format can keep it out, and the CDs are listed as 2 then 1 to show that editions come
    // back in disc order.
    const QByteArray releaseReply =
        release(releaseB, QStringLiteral("Night Ferry"),
                QStringLiteral(R"([{"position":2,"format":"CD","tracks":%1},{"position":3,"format":"DVD","tracks":%1},)"
                               R"({"position":1,"format":"CD","tracks":%1}])")
                    .arg(songs))
            .toUtf8();
    server.enqueue(Reply::json(releaseReply));
    server.enqueue(Reply::json(releaseReply)); // asked for another release: nothing fits

    const CDAlbumSearchClient client(discWithTracks(2));
    const auto rows = syncWait(client.search(QStringLiteral(" Harbour+Lights "), QStringLiteral("Night Ferry"), {}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, QUuid::fromString(releaseB));

    // The ID is parsed from upper case, yet the request path checked below has it in lower case:
    // QUuid holds the value and not its spelling.
    const auto editions = syncWait(client.editions(QUuid::fromString(releaseB.toUpper()), {}));
    ASSERT_EQ(editions.size(), 2u);
    EXPECT_EQ(editions[0].discNumber, 1);
    EXPECT_EQ(editions[1].discNumber, 2);
    EXPECT_EQ(editions[0].tracks[0].title, QStringLiteral("One"));
    EXPECT_TRUE(syncWait(client.editions(QUuid::fromString(releaseA), {})).empty());

    // Asserted before the requests are indexed. It also shows that each of the three calls made a
    // single request.
    ASSERT_EQ(server.requestCount(), 3);
    const auto &search = server.requests()[0];
    EXPECT_EQ(search.method, "GET");
    // The whole target is compared as sent: the artist's blanks are gone, its plus is "%2B", and
    // colons and quotes are escaped too. The plus signs in the lookup's inc list below are
    // separators and stay as they are.
    EXPECT_EQ(search.target, "/ws/2/release/?query=artist%3A%22Harbour%2BLights%22%20AND%20release%3A%22Night%20Ferry"
                             "%22%20AND%20tracksmedium%3A2&fmt=json&limit=50");
    EXPECT_EQ(search.header("User-Agent"), RipperMusicBrainz::userAgent().toUtf8());
    EXPECT_EQ(server.requests()[1].target,
              "/ws/2/release/" + releaseB.toUtf8() + "?inc=recordings+artist-credits+release-groups+labels&fmt=json");
    EXPECT_EQ(server.requests()[1].header("User-Agent"), RipperMusicBrainz::userAgent().toUtf8());
    // The gate spaces the starts.
    EXPECT_GE(server.requests()[1].receivedAt - search.receivedAt, std::chrono::milliseconds(1150));
}
