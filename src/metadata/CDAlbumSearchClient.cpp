/*
 * Builds MusicBrainz requests, sends them with retries and turns the replies into search rows or
 * into the editions of one release. A search runs from searchURL through runSearch and load to
 * AudioCDMetadata::searchResults; a chosen release runs through runEditions and load to
 * AudioCDMetadata::manualEditions. The two public operations copy what they need out of the client
 * and hand it to these coroutines, which pass the decoding to onWorker. Because both paths go
 * through load, they share one timeout, one size limit and one retry rule.
 */
#include "metadata/CDAlbumSearchClient.h"

#include "common/Services.h"
#include "common/Text.h"
#include "metadata/AudioCDMetadataDiscLookup.h"
#include "metadata/RipperMusicBrainz.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tavro {

namespace {

constexpr int longestTerm = 180; // user-perceived characters
constexpr auto requestTimeout = std::chrono::seconds(8);
// A release with all its recordings, or 50 search rows; far below this in practice.
constexpr qint64 largestReply = 32LL * 1024 * 1024;

// Two missing texts are equal, while a missing one differs from a present one even if that is
// empty. Past the first test both are present or both missing, so checking a alone is enough
// before either is dereferenced.
bool sameText(const std::optional<QString> &a, const std::optional<QString> &b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || Text::canonicallyEqual(*a, *b);
}

bool sameTexts(const QStringList &a, const QStringList &b) {
    // The form of std::equal that takes both ends also compares the lengths, so lists of different
    // size are unequal and neither is read past its end. Order counts.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const QString &x, const QString &y) { return Text::canonicallyEqual(x, y); });
}

QString preparedTerm(const QString &text) {
    // The cut comes before the escaping, so the limit counts what the user typed and cannot split
    // a backslash from the character it escapes.
    QString term = Text::prefixGraphemes(Text::trimmed(text), longestTerm);
    // Backslashes must be doubled before quotes are escaped. The term a"b becomes a\"b; in the
    // other order the backslash just added would be doubled as well, and the quote would end the
    // phrase in the query.
    term.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    term.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return term;
}

bool isUsableAddress(const QUrl &url) { return url.isValid() && !url.isRelative() && !url.host().isEmpty(); }

// Matches "CD" anywhere in the name and in either case, so "CD-R" and "Enhanced CD" count. A
// missing format gives false here; callers that want to let it pass test for it themselves.
bool isCDFormat(const std::optional<QString> &format) {
    return format && format->contains(QStringLiteral("CD"), Qt::CaseInsensitive);
}

// Code-point order of the canonical (NFC) forms; UTF-16 order would misplace characters above
// U+FFFF against those between U+E000 and U+FFFF.
bool codePointLess(const QString &a, const QString &b) {
    const std::vector<char32_t> x = Text::codePoints(Text::nfc(a));
    const std::vector<char32_t> y = Text::codePoints(Text::nfc(b));
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// The cast drops fractions of a nanosecond; 2.5 seconds become 2,500,000,000 nanoseconds.
std::chrono::nanoseconds secondsToDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// Sends one GET through the gate (or the injected service), retrying 429, 502, 503 and 504 up to
// three requests in all. Returns the body of a 200 reply.
Task<QByteArray> load(QUrl address, AudioCDMetadata::Download download, AudioCDMetadata::Sleep sleep,
                      CancellationToken token) {
    HttpRequest request(address);
    request.timeout = requestTimeout;
    request.maxBodySize = largestReply;
    request.setHeader("User-Agent", RipperMusicBrainz::userAgent().toUtf8());

    for (int attempt = 1;; ++attempt) {
        Task<HttpResponse> sending = download(request, token);
        HttpResponse response = co_await sending;
        // A cancellation that came in while the request ran is thrown here, before the reply is
        // used or a retry is considered.
        token.check();
        if (response.status < 100 || response.status > 999)
            throw URLError(URLError::Kind::badServerResponse);
        if (response.status == 200)
            co_return response.body;

        // The wait the service asks for, or 2.5 seconds when the reply names none that can be
        // read.
        const double delay = retryAfterSeconds(response).value_or(CDAlbumSearchClient::defaultRetryDelay);
        const bool retryable =
            response.status == 429 || response.status == 502 || response.status == 503 || response.status == 504;
        // A retry needs a retryable status, an attempt left and a delay from 0 to 12 seconds. A
        // Retry-After of 0 still waits 1.2 seconds, 5 waits 5, and 20 fails at once instead of
        // being shortened. The third attempt is not followed by another.
        if (retryable && attempt < CDAlbumSearchClient::mostAttempts && delay >= 0 &&
            delay <= CDAlbumSearchClient::longestRetryDelay) {
            Task<void> waiting = sleep(secondsToDuration(std::max(CDAlbumSearchClient::shortestRetryWait, delay)), token);
            co_await waiting;
            continue;
        }
        throw URLError(URLError::Kind::badServerResponse);
    }
}

// Takes its arguments by value because a coroutine may still be running after the caller's
// variables are gone.
Task<std::vector<AudioCDMetadata::SearchResult>> runSearch(std::optional<QUrl> address, qint64 trackCount,
                                                           AudioCDMetadata::Download download,
                                                           AudioCDMetadata::Sleep sleep, CancellationToken token) {
    if (!address)
        co_return {};
    Task<QByteArray> loading = load(*address, download, sleep, token);
    const QByteArray body = co_await loading;
    // The closure owns its copy of the body and the count, so the decoding does not depend on this
    // coroutine's frame.
    auto decode = [body, trackCount] { return AudioCDMetadata::searchResults(body, trackCount); };
    Task<std::vector<AudioCDMetadata::SearchResult>> decoding = onWorker(decode);
    co_return co_await decoding;
}

Task<std::vector<AudioCDMetadata>> runEditions(QUuid releaseID, std::vector<int> positions,
                                               AudioCDMetadata::Download download, AudioCDMetadata::Sleep sleep,
                                               CancellationToken token) {
    // The base address is already encoded and the ID consists of hexadecimal digits and hyphens,
    // so the parts can be joined as text and parsed strictly. The inc list asks for the
    // recordings, credits, release group and labels along with the release.
    const QUrl address(Services::current().musicBrainzBase.toString(QUrl::FullyEncoded) +
                           QStringLiteral("/ws/2/release/") + releaseID.toString(QUuid::WithoutBraces).toLower() +
                           QStringLiteral("?inc=recordings+artist-credits+release-groups+labels&fmt=json"),
                       QUrl::StrictMode);
    if (!isUsableAddress(address))
        throw URLError(URLError::Kind::badURL);
    Task<QByteArray> loading = load(address, download, sleep, token);
    const QByteArray body = co_await loading;
    auto decode = [body, positions] { return AudioCDMetadata::manualEditions(body, positions); };
    Task<std::vector<AudioCDMetadata>> decoding = onWorker(decode);
    std::vector<AudioCDMetadata> editions = co_await decoding;
    // Editions whose release ID is not the requested one are dropped, so a reply about another
    // release yields an empty list and not an error.
    std::erase_if(editions, [&](const AudioCDMetadata &edition) { return edition.releaseID != releaseID; });
    co_return editions;
}

} // namespace

bool operator==(const AudioCDMetadata::SearchResult &a, const AudioCDMetadata::SearchResult &b) {
    return a.id == b.id && Text::canonicallyEqual(a.title, b.title) && Text::canonicallyEqual(a.artist, b.artist) &&
           sameText(a.date, b.date) && sameText(a.country, b.country) &&
           sameText(a.disambiguation, b.disambiguation) && sameTexts(a.catalogNumbers, b.catalogNumbers) &&
           sameTexts(a.formats, b.formats);
}

// Keeps the releases that may hold a CD with trackCount tracks and builds one row for each. Rows
// with a known CD go before the uncertain ones, and within both groups the order of the reply is
// kept.
std::vector<AudioCDMetadata::SearchResult> AudioCDMetadata::searchResults(const QByteArray &data, qint64 trackCount) {
    const DiscLookup reply = DiscLookup::decode(data);
    std::vector<SearchResult> cdRows;
    std::vector<SearchResult> otherRows;
    std::set<QUuid> seen;
    for (const DiscLookup::Release &release : reply.releases) {
        // The first release with a given ID wins; a repeat is skipped even if its details differ.
        if (!seen.insert(release.id).second)
            continue;
        // A medium without a track count is kept, since it cannot be ruled out. For a disc of 12
        // tracks, a release with a 12-track CD and a 20-track DVD keeps the CD alone, so "DVD"
        // does not appear among the row's formats.
        std::vector<const DiscLookup::Medium *> fitting;
        for (const DiscLookup::Medium &medium : release.media)
            if (!medium.trackCount || *medium.trackCount == trackCount)
                fitting.push_back(&medium);
        const bool holdsCD = std::any_of(fitting.begin(), fitting.end(),
                                         [](const DiscLookup::Medium *m) { return isCDFormat(m->format); });
        // Weaker than holdsCD: a fitting medium of unknown format is enough. Such a release is
        // listed, but after those known to hold a CD.
        const bool mayHoldCD = std::any_of(fitting.begin(), fitting.end(), [](const DiscLookup::Medium *m) {
            return !m->format || isCDFormat(m->format);
        });
        // A release that lists no media at all passes, as nothing speaks against it, and lands in
        // otherRows. One whose media all have another track count leaves fitting empty and is
        // skipped.
        if (!release.media.empty() && !mayHoldCD)
            continue;

        SearchResult row;
        row.id = release.id;
        row.title = release.title;
        row.artist = release.artist();
        row.date = release.date;
        row.country = release.country;
        row.disambiguation = release.disambiguation;
        row.catalogNumbers = release.catalogNumbers();
        for (const DiscLookup::Medium *medium : fitting) {
            if (!medium->format)
                continue;
            const bool known = std::any_of(row.formats.begin(), row.formats.end(), [&](const QString &format) {
                return Text::canonicallyEqual(format, *medium->format);
            });
            if (!known)
                row.formats.append(*medium->format);
        }
        // Sorting makes the formats independent of the order of the media in the reply.
        std::stable_sort(row.formats.begin(), row.formats.end(), codePointLess);
        (holdsCD ? cdRows : otherRows).push_back(std::move(row));
    }
    cdRows.insert(cdRows.end(), std::make_move_iterator(otherRows.begin()), std::make_move_iterator(otherRows.end()));
    return cdRows;
}

// Delegates to the other constructor with the shared MusicBrainz service and the real timer, so
// the code below has no separate path for injected services.
CDAlbumSearchClient::CDAlbumSearchClient(AudioCDDisc disc)
    : CDAlbumSearchClient(
          std::move(disc),
          [](HttpRequest request, CancellationToken token) {
              return RipperMusicBrainz::shared().download(std::move(request), token);
          },
          [](std::chrono::nanoseconds duration, CancellationToken token) { return sleepFor(duration, token); }) {}

CDAlbumSearchClient::CDAlbumSearchClient(AudioCDDisc disc, AudioCDMetadata::Download download,
                                         AudioCDMetadata::Sleep sleep)
    : disc(std::move(disc)), download_(std::move(download)), sleep_(std::move(sleep)) {}

std::optional<QUrl> CDAlbumSearchClient::searchURL(const QString &artist, const QString &album, qint64 trackCount) {
    const QString preparedArtist = preparedTerm(artist);
    const QString preparedAlbum = preparedTerm(album);
    // Tested after trimming, so a term of blanks counts as missing. Without this check the query
    // would contain an empty phrase.
    if (preparedArtist.isEmpty() || preparedAlbum.isEmpty() || trackCount <= 0)
        return std::nullopt;
    // The quotes make each term a phrase, which is why preparedTerm escapes quotes inside it. The
    // artist A+B is sent as artist%3A%22A%2BB%22.
    const QString query = QStringLiteral("artist:\"") + preparedArtist + QStringLiteral("\" AND release:\"") +
                          preparedAlbum + QStringLiteral("\" AND tracksmedium:") + QString::number(trackCount);
    // Everything outside the unreserved set is escaped, so "&", "=", "#" stay inside the value and
    // "+" (which the service would read as a blank) goes out as %2B.
    const QByteArray encodedQuery = "query=" + QUrl::toPercentEncoding(query) + "&fmt=json&limit=50";
    const QUrl url(Services::current().musicBrainzBase.toString(QUrl::FullyEncoded) + QStringLiteral("/ws/2/release/?") +
                       QString::fromLatin1(encodedQuery),
                   QUrl::StrictMode);
    if (!isUsableAddress(url))
        return std::nullopt;
    return url;
}

Task<std::vector<AudioCDMetadata::SearchResult>> CDAlbumSearchClient::search(QString artist, QString album,
                                                                            CancellationToken token) const {
    const qint64 trackCount = qint64(disc.tracks.size());
    // This is not a coroutine itself: address, count and both services are copied into runSearch
    // here, so the returned task does not refer to the client. The same count goes into the query
    // and into the filter on the reply.
    return runSearch(searchURL(artist, album, trackCount), trackCount, download_, sleep_, token);
}

Task<std::vector<AudioCDMetadata>> CDAlbumSearchClient::editions(QUuid releaseID, CancellationToken token) const {
    // The track numbers are passed on in the disc's order, not just their count, because a disc
    // need not start at track 1.
    std::vector<int> positions;
    positions.reserve(disc.tracks.size());
    for (const LocalTrack &track : disc.tracks)
        positions.push_back(track.trackNumber);
    return runEditions(releaseID, std::move(positions), download_, sleep_, token);
}

} // namespace tavro
