/*
 * Fetches a product's release description and turns it into a release that has passed every check
 * here, or throws. fetch builds the feed address, sends one size-limited request and passes the
 * body to decode. decode first reads the JSON members, where a problem is a DecodingError, and
 * then tests the values against each other and the configured download host, where a problem is
 * invalidRelease. The helpers above them each test one property and share no state.
 */
#include "update/PublicAppRelease.h"

#include "common/Errors.h"

#include "common/HttpClient.h"
#include "common/Services.h"
#include "self-updater/TavroSelfUpdater.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <chrono>
#include <limits>

namespace tavro {

namespace {

// A feed document is a few hundred bytes; anything this large is no feed answer.
constexpr qint64 maxFeedBody = 63999;
constexpr auto feedTimeout = std::chrono::seconds(20);

// Missing and null members share one message; the other kinds leave the switch for the general one
// at the end.
QString decodingMessage(PublicAppRelease::DecodingError::Kind kind) {
    using Kind = PublicAppRelease::DecodingError::Kind;
    switch (kind) {
    case Kind::keyNotFound:
    case Kind::valueNotFound:
        return QStringLiteral("The release description couldn’t be read because part of it is missing.");
    case Kind::dataCorrupted:
    case Kind::typeMismatch:
        break;
    }
    return QStringLiteral("The release description couldn’t be read because it isn’t in the correct format.");
}

using Kind = PublicAppRelease::DecodingError::Kind;

// Null is tested before the type because a JSON null isn't a string either and would otherwise be
// reported as typeMismatch.
QString requiredString(const QJsonObject &object, const QString &key) {
    const auto found = object.constFind(key);
    if (found == object.constEnd())
        throw PublicAppRelease::DecodingError(Kind::keyNotFound, key);
    if (found->isNull())
        throw PublicAppRelease::DecodingError(Kind::valueNotFound, key);
    if (!found->isString())
        throw PublicAppRelease::DecodingError(Kind::typeMismatch, key);
    return found->toString();
}

// An absent member and a null one both mean no value, but a number or an object in its place is
// still an error.
std::optional<QString> optionalString(const QJsonObject &object, const QString &key) {
    const auto found = object.constFind(key);
    if (found == object.constEnd() || found->isNull())
        return std::nullopt;
    if (!found->isString())
        throw PublicAppRelease::DecodingError(Kind::typeMismatch, key);
    return found->toString();
}

// The host exactly as the address writes it. QUrl lower-cases hosts, but the download host must
// match as written, so it is read from the text itself.
QString hostAsWritten(const QString &address) {
    // Takes the text between "://" and the next "/", "?" or "#", then strips the user part and the
    // port: "u@Host:81" gives "Host". Text without "://" gives an empty host.
    const qsizetype schemeEnd = address.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return {};
    const qsizetype start = schemeEnd + 3;
    qsizetype end = start;
    while (end < address.size() && address[end] != QLatin1Char('/') && address[end] != QLatin1Char('?') &&
           address[end] != QLatin1Char('#'))
        ++end;
    QString authority = address.mid(start, end - start);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority = authority.mid(at + 1);
    // An IPv6 host contains colons itself, so it must be cut at its closing bracket before the
    // port search below. If that bracket is missing, indexOf gives -1 and the result is empty.
    if (authority.startsWith(QLatin1Char('[')))
        return authority.left(authority.indexOf(QLatin1Char(']')) + 1);
    const qsizetype colon = authority.indexOf(QLatin1Char(':'));
    return colon < 0 ? authority : authority.left(colon);
}

bool isHexDigit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

// The length is counted in UTF-8 bytes; since the loop admits ASCII digits and letters alone,
// accepted text is also exactly 64 characters.
bool isChecksumText(const QString &text) {
    if (text.toUtf8().size() != 64)
        return false;
    for (const QChar c : text) {
        if (!isHexDigit(c.unicode()))
            return false;
    }
    return true;
}

// The archive must lie in the release's own folder. "." and ".." segments would let an address
// that starts with the folder reach any other path on the host, so they are refused too.
bool isInReleaseFolder(const QString &path, const QString &product, const QString &version) {
    // The closing slash makes the version match as a whole segment: a release 1.2 can't point into
    // the folder of 1.20.
    const QString folder = QStringLiteral("/utilities/") + product + QLatin1Char('/') + version + QLatin1Char('/');
    if (!path.startsWith(folder))
        return false;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

// The length test refuses a file called just ".zip". The suffix must be in lower case.
bool isZipName(const QString &path) {
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.size() > 4 && name.endsWith(QLatin1String(".zip"), Qt::CaseSensitive);
}

} // namespace

PublicAppRelease::DecodingError::DecodingError(Kind kind, QString key)
    : UserFacingError(decodingMessage(kind)), kind_(kind), key_(std::move(key)) {}

std::optional<PublicAppRelease::VersionParts> PublicAppRelease::versionParts(const QString &text) {
    // Empty pieces are kept so that "1..2", "1." and an empty text are refused below instead of
    // being read as shorter versions.
    const QStringList pieces = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (pieces.size() > 4)
        return std::nullopt;
    VersionParts parts{0, 0, 0, 0};
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString &piece = pieces[i];
        if (piece.isEmpty())
            return std::nullopt;
        qint64 value = 0;
        // The range test admits ASCII digits alone; QChar::isDigit would also accept digits of
        // other scripts, for which subtracting '0' gives a wrong value.
        for (const QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            const int digit = c.unicode() - '0';
            // Tests before multiplying, since signed overflow is undefined. The largest qint64
            // ends in 5807: with 922337203685477580 read so far, a 7 still fits, while an 8 lowers
            // the limit to 922337203685477579 and is refused.
            if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        parts[size_t(i)] = value;
    }
    return parts;
}

PublicAppRelease PublicAppRelease::decode(const QByteArray &body, const QString &product) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw DecodingError(Kind::dataCorrupted, {});
    if (!document.isObject())
        throw DecodingError(Kind::typeMismatch, {});
    const QJsonObject object = document.object();

    PublicAppRelease release;
    release.version = requiredString(object, QStringLiteral("version"));
    const QString address = requiredString(object, QStringLiteral("url"));
    // Strict mode reports malformed addresses as invalid instead of repairing them, so the text
    // checked further down is the address that was published.
    release.url = QUrl(address, QUrl::StrictMode);
    if (address.isEmpty() || !release.url.isValid())
        throw DecodingError(Kind::dataCorrupted, QStringLiteral("url"));
    release.notes = optionalString(object, QStringLiteral("notes"));
    release.sha256 = requiredString(object, QStringLiteral("sha256"));

    // The path is decoded before the folder test so that a segment written as "%2e%2e" is seen as
    // "..".
    const QString path = release.url.path(QUrl::FullyDecoded);
    // The version has to parse before it becomes part of the folder name, so it can hold nothing
    // but digits and dots there and can't add path segments. The host comparison is case-sensitive
    // on the published text. Whichever test fails, the caller gets the same invalidRelease error.
    const bool valid = versionParts(release.version).has_value() &&
                       TavroSelfUpdater::isTrustedReleaseURL(release.url) &&
                       !release.url.host().isEmpty() &&
                       hostAsWritten(address) == Services::current().downloadHost &&
                       isInReleaseFolder(path, product, release.version) && isZipName(path) &&
                       isChecksumText(release.sha256);
    if (!valid)
        throw TavroManagedInstallError(TavroManagedInstallError::invalidRelease);
    return release;
}

Task<PublicAppRelease> PublicAppRelease::fetch(QString product, CancellationToken token) {
    const Services services = Services::current();
    // A build without a release feed has no address to ask, and no stand-in host is made up.
    if (services.releaseFeedHost.isEmpty())
        throw UserFacingError(QStringLiteral("This build doesn’t check for updates."));
    QUrl address;
    address.setScheme(services.releaseFeedScheme);
    // setAuthority accepts a host with a port, which setHost would not.
    address.setAuthority(services.releaseFeedHost, QUrl::StrictMode);
    address.setPath(QLatin1Char('/') + product + QStringLiteral("/latest.json"));

    HttpRequest request(address);
    request.setHeader("Accept", "application/json");
    request.timeout = feedTimeout;
    request.maxBodySize = maxFeedBody;

    const std::shared_ptr<HttpClient> client = HttpClient::shared();
    // Stays empty when the body was too large, which is why tooLarge is tested first in the
    // condition below: the later tests dereference the response.
    std::optional<HttpResponse> response;
    bool tooLarge = false;
    try {
        auto sending = client->send(request, token);
        response = co_await sending;
    } catch (const URLError &error) {
        // The client stops reading past the cap; an oversized body is a refused answer, not a
        // transport failure.
        if (error.kind() != URLError::Kind::dataLengthExceedsMaximum)
            throw;
        tooLarge = true;
    }
    // Comparing the final address with the requested one refuses an answer that came through a
    // redirect, even with status 200.
    if (tooLarge || response->status != 200 || response->url != address || response->body.size() > maxFeedBody)
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::download);
    co_return decode(response->body, product);
}

} // namespace tavro
