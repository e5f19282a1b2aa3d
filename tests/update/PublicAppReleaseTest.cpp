/*
 * Exercises release parsing, version comparison, address checks and the feed download, the last
 * against a loopback server with no outside network. JSON bodies, built by a helper or written by
 * hand, go either straight to decode or through the server to fetch, which decodes what it
 * receives. Both paths depend on the process-wide Services settings, so a Hosts object has to
 * exist before either is called and outlive the call. Errors fall into separate types for
 * transport, refused answers, undecodable documents and unacceptable releases, and the tests pin
 * which one surfaces.
 */
#include "update/PublicAppRelease.h"

#include "common/HttpClient.h"
#include "common/Services.h"
#include "self-updater/TavroSelfUpdater.h"
#include "support/LoopbackHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// Exactly 64 hexadecimal digits, with letters among them, so that toUpper() gives a different
// string and the capital-letter cases really test something.
const QString sha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// The path carries both the product and the version, so this address is valid only together with
// version 1.4.0 and product cd-ripper. Changing one means changing the others.
const QString archive = QStringLiteral("https://downloads.tavro.example/utilities/cd-ripper/1.4.0/Tavro-CD-Ripper.zip");

// Without notes the key is left out altogether, not written as null. The null form is written by
// hand in the decoding test.
QByteArray feed(const QString &version, const QString &url, const QString &checksum = sha,
                const std::optional<QString> &notes = std::nullopt) {
    QJsonObject object{{QStringLiteral("version"), version},
                       {QStringLiteral("url"), url},
                       {QStringLiteral("sha256"), checksum}};
    if (notes)
        object.insert(QStringLiteral("notes"), *notes);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The message of the error fn throws, checking that it is an E.
template <typename E>
QString failureOf(const std::function<void()> &fn) {
    // An error of another type is recorded as a failure and yields an empty string, so a caller
    // comparing with a real message fails too, and the log shows what was thrown instead.
    // Something not derived from std::exception passes through.
    try {
        fn();
    } catch (const E &error) {
        return describe(error);
    } catch (const std::exception &other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

const QString invalidRelease = QStringLiteral("The release URL or checksum is not valid.");
const QString downloadFailed = QStringLiteral("The update could not be downloaded.");

LoopbackHttpServer::Reply reply(int status, LoopbackHttpServer::Headers headers = {}) {
    LoopbackHttpServer::Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    return reply;
}

// The maker's hosts as these tests expect them, and the release feed on a loopback server; the
// previous settings come back afterwards.
class Hosts {
public:
    // Members are built in declaration order, so the server already exists when the body asks for
    // its port. On the way out the destructor body runs before the members go, so the old settings
    // are back before the server disappears.
    Hosts() : saved_(Services::current()) {
        // Starts from a copy of the current settings, so fields not assigned here keep their
        // values.
        Services services = saved_;
        services.downloadHost = QStringLiteral("downloads.tavro.example");
        // Lists more hosts than the download host on purpose: a release on cdn.tavro.example must
        // be refused even though that host is in this list.
        services.trustedDownloadHosts = {QStringLiteral("tavro.example"), QStringLiteral("downloads.tavro.example"),
                                         QStringLiteral("cdn.tavro.example"), QStringLiteral("updates.tavro.example")};
        // Affects only how the feed is fetched. The archive address inside a release must still be
        // https, as the validation cases check.
        services.releaseFeedScheme = QStringLiteral("http");
        services.releaseFeedHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        Services::setCurrent(services);
    }
    ~Hosts() { Services::setCurrent(saved_); }

    LoopbackHttpServer server;

private:
    Services saved_;
};

} // namespace

TEST(PublicAppRelease, VersionParts) {
    using Parts = PublicAppRelease::VersionParts;
    // One to four parts are accepted and missing ones become zero, so "1.2" gives 1, 2, 0, 0. Each
    // part must fit a signed 64-bit integer: 9223372036854775807 passes and one more gives no
    // value instead of wrapping round. The last two rows hold characters Unicode counts as digits,
    // which a check with QChar::isDigit would let through.
    const struct {
        const char *text;
        std::optional<Parts> parts;
    } cases[] = {
        {"1.2.3.4", Parts{1, 2, 3, 4}},
        {"1.2", Parts{1, 2, 0, 0}},
        {"2", Parts{2, 0, 0, 0}},
        {"007.0", Parts{7, 0, 0, 0}},
        {"9223372036854775807", Parts{INT64_MAX, 0, 0, 0}},
        {"1.2.3.4.5", std::nullopt},
        {"", std::nullopt},
        {"1..2", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {"a1.2", std::nullopt},
        {"1.2-beta", std::nullopt},
        {"+1.2", std::nullopt},
        {"-1", std::nullopt},
        {" 1.2", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"\u0661.\u0662", std::nullopt}, // Arabic-Indic digits
        {"\uFF11.2", std::nullopt},      // full-width digit
    };
    for (const auto &c : cases)
        EXPECT_EQ(PublicAppRelease::versionParts(QString::fromUtf8(c.text)), c.parts) << c.text;
}

TEST(PublicAppRelease, NewerVersionTest) {
    // Parts compare as numbers: 1.10 is newer than 1.9 because 10 exceeds 9, where a text
    // comparison would say the opposite. 1.2 and 1.2.0 are equal after padding with zeros, so
    // neither counts as an update.
    const struct {
        const char *installed;
        const char *release;
        bool newer;
    } cases[] = {
        {"1.2", "1.2.0", false}, {"1.9", "1.10", true}, {"1.9.9.9", "2", true},
        {"2", "1.9.9.9", false}, {"1.2.3", "1.2.3.1", true}, {"1.10", "1.9", false},
    };
    for (const auto &c : cases) {
        const auto installed = PublicAppRelease::versionParts(QString::fromUtf8(c.installed));
        const auto release = PublicAppRelease::versionParts(QString::fromUtf8(c.release));
        // Stops the test before the next line dereferences an empty optional.
        ASSERT_TRUE(installed && release);
        // The release is the first argument and the installed version the second, the reverse of
        // the table's column order. Swapping them would turn updates into downgrades.
        EXPECT_EQ(PublicAppRelease::isNewer(*release, *installed), c.newer) << c.installed << " -> " << c.release;
    }
}

TEST(PublicAppRelease, DecodesAValidRelease) {
    Hosts hosts;
    // The raw strings end inside an open JSON quote, which the next piece closes after the
    // inserted value. The extra "channel" key shows that unknown keys are ignored.
    const QByteArray body =
        R"({"version":"1.4.0","url":")" + archive.toUtf8() +
        R"(","notes":"Faster ripping.","sha256":")" + sha.toUpper().toUtf8() + R"(","channel":"stable"})";
    const PublicAppRelease release = PublicAppRelease::decode(body, QStringLiteral("cd-ripper"));
    EXPECT_EQ(release.version, QStringLiteral("1.4.0"));
    EXPECT_EQ(release.url, QUrl(archive));
    EXPECT_EQ(release.notes, QStringLiteral("Faster ripping."));
    EXPECT_EQ(release.sha256, sha.toUpper()); // kept in the case it was published in

    // The empty entry leaves the key out and the other sets it to null; both must give no notes,
    // not an empty text.
    for (const QByteArray &notes : {QByteArray(), QByteArray(R"("notes":null,)")}) {
        const QByteArray document = "{" + notes + R"("version":"1.4.0","url":")" + archive.toUtf8() +
                                    R"(","sha256":")" + sha.toUtf8() + R"("})";
        EXPECT_EQ(PublicAppRelease::decode(document, QStringLiteral("cd-ripper")).notes, std::nullopt) << document.data();
    }
}

TEST(PublicAppRelease, DocumentsThatAreNoReleaseFailToDecode) {
    Hosts hosts;
    using Kind = PublicAppRelease::DecodingError::Kind;
    const QByteArray url = archive.toUtf8();
    const QByteArray checksum = sha.toUtf8();
    // The kind tells the causes apart: broken or empty JSON and an unusable address are
    // dataCorrupted, a missing required key is keyNotFound, null in its place is valueNotFound,
    // and a value of the wrong type is typeMismatch. Notes may be absent, but a number there is
    // still an error.
    const struct {
        QByteArray body;
        Kind kind;
    } cases[] = {
        {"{\"version\":", Kind::dataCorrupted},
        {"", Kind::dataCorrupted},
        {"[1,2]", Kind::typeMismatch},
        {R"({"url":")" + url + R"(","sha256":")" + checksum + R"("})", Kind::keyNotFound},
        {R"({"version":"1.4.0","sha256":")" + checksum + R"("})", Kind::keyNotFound},
        {R"({"version":"1.4.0","url":")" + url + R"("})", Kind::keyNotFound},
        {R"({"version":null,"url":")" + url + R"(","sha256":")" + checksum + R"("})", Kind::valueNotFound},
        {R"({"version":1.4,"url":")" + url + R"(","sha256":")" + checksum + R"("})", Kind::typeMismatch},
        {R"({"version":"1.4.0","url":")" + url + R"(","sha256":")" + checksum + R"(","notes":7})", Kind::typeMismatch},
        {R"({"version":"1.4.0","url":"https://exa mple/x.zip","sha256":")" + checksum + R"("})", Kind::dataCorrupted},
        {R"({"version":"1.4.0","url":"","sha256":")" + checksum + R"("})", Kind::dataCorrupted},
    };
    for (const auto &c : cases) {
        // Caught by hand because failureOf returns only the message, and the kind is needed here.
        try {
            PublicAppRelease::decode(c.body, QStringLiteral("cd-ripper"));
            ADD_FAILURE() << "decoded: " << c.body.data();
        } catch (const PublicAppRelease::DecodingError &error) {
            EXPECT_EQ(error.kind(), c.kind) << c.body.data();
            EXPECT_FALSE(describe(error).isEmpty());
        }
    }
}

TEST(PublicAppRelease, ValidatesVersionAddressAndChecksum) {
    Hosts hosts;
    // Stops before the version folder, so each case can pair its version with a matching or a
    // differing folder.
    const QString base = QStringLiteral("https://downloads.tavro.example/utilities/cd-ripper/");
    // Each refused row departs from a valid release in one respect. The five-part version, for
    // example, sits in a folder of the same name, so only the version can be the reason. The two
    // climbing addresses begin with the right folder, yet resolve to /utilities/other/1.4.0/a.zip
    // and /utilities/cd-ripper/1.3.0/a.zip, so comparing the start of the text is not enough.
    const struct {
        const char *name;
        QString version;
        QString url;
        QString checksum;
        bool valid;
    } cases[] = {
        {"plain", "1.4.0", archive, sha, true},
        {"four-part version", "1.2.3.4", base + "1.2.3.4/a.zip", sha, true},
        {"port 443 written out", "1.4.0", "https://downloads.tavro.example:443/utilities/cd-ripper/1.4.0/a.zip", sha, true},
        {"sub-folder of the release folder", "1.4.0", base + "1.4.0/linux/x86_64/a.zip", sha, true},
        {"checksum in capitals", "1.4.0", archive, sha.toUpper(), true},
        {"five-part version", "1.2.3.4.5", base + "1.2.3.4.5/a.zip", sha, false},
        {"beta suffix", "1.4.0-beta", base + "1.4.0-beta/a.zip", sha, false},
        {"http", "1.4.0", "http://downloads.tavro.example/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"other port", "1.4.0", "https://downloads.tavro.example:8443/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"user name", "1.4.0", "https://me@downloads.tavro.example/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"password", "1.4.0", "https://me:pw@downloads.tavro.example/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"other trusted host", "1.4.0", "https://cdn.tavro.example/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"download host in capitals", "1.4.0", "https://DOWNLOADS.tavro.example/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"host merely ending in the domain", "1.4.0", "https://x.downloads.tavro.example/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"untrusted host", "1.4.0", "https://downloads.example.org/utilities/cd-ripper/1.4.0/a.zip", sha, false},
        {"another version's folder", "1.4.0", base + "1.4.1/a.zip", sha, false},
        {"another product's folder", "1.4.0", "https://downloads.tavro.example/utilities/other/1.4.0/a.zip", sha, false},
        {"climbs out of the folder", "1.4.0", base + "1.4.0/../../other/1.4.0/a.zip", sha, false},
        {"climbs out, encoded", "1.4.0", base + "1.4.0/%2E%2E/1.3.0/a.zip", sha, false},
        {"ZIP in capitals", "1.4.0", base + "1.4.0/a.ZIP", sha, false},
        {"not a zip", "1.4.0", base + "1.4.0/a.tar.gz", sha, false},
        {"the folder itself", "1.4.0", base + "1.4.0/", sha, false},
        {"63 digits", "1.4.0", archive, sha.left(63), false},
        {"65 digits", "1.4.0", archive, sha + "0", false},
        {"a g", "1.4.0", archive, "g" + sha.mid(1), false},
        {"full-width digits", "1.4.0", archive, QString(64, QChar(0xFF11)), false},
    };
    for (const auto &c : cases) {
        const QByteArray body = feed(c.version, c.url, c.checksum);
        if (c.valid) {
            EXPECT_NO_THROW(PublicAppRelease::decode(body, QStringLiteral("cd-ripper"))) << c.name;
        } else {
            // These documents are well-formed, so the refusal must be a TavroManagedInstallError
            // and not a DecodingError, with the same message whichever field is at fault.
            EXPECT_EQ(failureOf<TavroManagedInstallError>([&] { PublicAppRelease::decode(body, QStringLiteral("cd-ripper")); }),
                      invalidRelease)
                << c.name;
        }
    }
}

TEST(PublicAppRelease, FetchAsksTheProductsFeed) {
    Hosts feedServer;
    feedServer.server.enqueue(LoopbackHttpServer::Reply::json(feed("1.4.0", archive, sha, QStringLiteral("Notes"))));
    const PublicAppRelease release = syncWait(PublicAppRelease::fetch(QStringLiteral("cd-ripper"), {}));
    EXPECT_EQ(release, (PublicAppRelease{QStringLiteral("1.4.0"), QUrl(archive), QStringLiteral("Notes"), sha}));

    // Must hold before first() is called, which needs a non-empty list.
    ASSERT_EQ(feedServer.server.requestCount(), 1);
    const auto &request = feedServer.server.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/cd-ripper/latest.json");
    EXPECT_EQ(request.header("Accept"), QByteArray("application/json"));
}

TEST(PublicAppRelease, FetchRefusesAnswersThatAreNotTheFeeds) {
    Hosts feedServer;
    auto &server = feedServer.server;
    const QByteArray valid = feed("1.4.0", archive);
    // Each case queues a single reply, which the first request uses up; the request that follows
    // the redirect is answered here.
    server.setHandler([&](const LoopbackHttpServer::Request &request) {
        if (request.target == "/moved/latest.json")
            return LoopbackHttpServer::Reply::json(valid);
        return reply(404);
    });

    // Apart from the 304 and the redirect, the bodies hold a valid release, so only the status or
    // the size can cause the refusal. Even 201 is not accepted. The padding is trailing spaces,
    // which JSON allows, and brings the body to exactly 64,000 bytes, the smallest size refused
    // here.
    const struct {
        const char *name;
        LoopbackHttpServer::Reply reply;
    } cases[] = {
        {"304", reply(304)},
        {"404", LoopbackHttpServer::Reply::json(valid, 404)},
        {"500", LoopbackHttpServer::Reply::json(valid, 500)},
        {"201", LoopbackHttpServer::Reply::json(valid, 201)},
        {"redirect to a valid answer",
         reply(302, {{"Location", server.url(QStringLiteral("/moved/latest.json")).toEncoded()}})},
        {"64,000 bytes", LoopbackHttpServer::Reply::json(valid + QByteArray(64000 - valid.size(), ' '))},
        {"far too large", LoopbackHttpServer::Reply::json(valid + QByteArray(1'000'000, ' '))},
    };
    for (const auto &c : cases) {
        server.enqueue(c.reply);
        EXPECT_EQ(failureOf<TavroSelfUpdaterError>([] { syncWait(PublicAppRelease::fetch(QStringLiteral("cd-ripper"), {})); }),
                  downloadFailed)
            << c.name;
    }

    // The redirect was followed, and its valid answer refused all the same.
    bool followed = false;
    // The server's log covers all the cases above, so the whole of it is searched.
    for (const auto &request : server.requests())
        followed = followed || request.target == "/moved/latest.json";
    EXPECT_TRUE(followed);

    // The largest accepted body.
    server.enqueue(LoopbackHttpServer::Reply::json(valid + QByteArray(63999 - valid.size(), ' ')));
    // At 63,999 bytes, one below the refused size, the padded document decodes normally, which
    // also shows that the padding itself does no harm.
    EXPECT_EQ(syncWait(PublicAppRelease::fetch(QStringLiteral("cd-ripper"), {})).version, QStringLiteral("1.4.0"));
}

TEST(PublicAppRelease, FetchPassesTransportAndDecodingErrorsThrough) {
    Hosts feedServer;
    auto &server = feedServer.server;
    // Reads the settings when called, not when defined, so the same lambda serves before and after
    // the feed host is changed.
    const auto fetch = [] { syncWait(PublicAppRelease::fetch(QStringLiteral("cd-ripper"), {})); };

    // Nobody listens on the feed's port.
    {
        // Listening without naming a port lets the system pick a free one; closing the socket then
        // leaves a port where connections are refused.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        Services services = Services::current();
        // The port has to be read before close(), since serverPort() returns 0 once the server no
        // longer listens.
        services.releaseFeedHost = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        Services::setCurrent(services);
        try {
            fetch();
            ADD_FAILURE() << "fetched without a server";
        } catch (const URLError &error) {
            EXPECT_EQ(error.kind(), URLError::Kind::cannotConnectToHost);
        }
        // Hosts restores the settings only when the test ends, so the loopback feed has to be put
        // back here for the remaining steps.
        services.releaseFeedHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        Services::setCurrent(services);
    }

    // Lacks the address and checksum, so the error comes from decoding and must not be turned into
    // the general download message.
    server.enqueue(LoopbackHttpServer::Reply::json("{\"version\":\"1.4.0\"}"));
    EXPECT_FALSE(failureOf<PublicAppRelease::DecodingError>(fetch).isEmpty());

    // Decodes without trouble but names a host other than the download host, so fetch has to apply
    // the same release checks as a direct decode.
    server.enqueue(LoopbackHttpServer::Reply::json(feed("1.4.0", QStringLiteral("https://cdn.tavro.example/utilities/cd-ripper/1.4.0/a.zip"))));
    EXPECT_EQ(failureOf<TavroManagedInstallError>(fetch), invalidRelease);

    // A cancelled fetch ends in the cancellation, however long the feed takes.
    LoopbackHttpServer::Reply slow = LoopbackHttpServer::Reply::json(feed("1.4.0", archive));
    // Far longer than the 50 ms before cancelling, so the reply cannot arrive first.
    slow.delay = 10s;
    server.enqueue(slow);
    CancellationToken token;
    // The lambda cancels its own copy of the token, so the test relies on copies sharing one
    // state. The timer fires only while this thread handles Qt events, which therefore has to
    // happen during syncWait.
    QTimer::singleShot(50ms, [token] { token.cancel(); });
    EXPECT_THROW(syncWait(PublicAppRelease::fetch(QStringLiteral("cd-ripper"), token)), CancellationError);
}
