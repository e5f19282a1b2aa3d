#pragma once
// One edition: a CD medium of a MusicBrainz release, already matched to the inserted disc's
// track layout. Built by the edition matcher; everyone else only reads it.
#include "common/Async.h"
#include "common/HttpClient.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace tavro {

struct AudioCDMetadata {
    struct Track {
        int position = 0;  // equals the disc's track number
        QString title;     // as the service gives it
        QString artist;    // the track's own credit, else the edition's artist

        // Texts compare by canonical equivalence.
        friend bool operator==(const Track &a, const Track &b);
    };

    QUuid releaseID;
    QString title;                          // as the service gives it
    QString artist;                         // joined credit, not trimmed
    std::optional<QString> barcode;         // trimmed; absent when blank
    std::vector<Track> tracks;              // ascending position
    std::optional<QUuid> releaseGroupID;
    std::optional<QString> firstReleaseDate; // the service's text, unparsed
    std::optional<QString> editionDate;
    std::optional<QString> country;
    QStringList labels;                     // trimmed, unique, sorted
    QStringList catalogNumbers;             // trimmed, unique, sorted
    int discNumber = 1;                     // medium position, at least 1
    std::optional<int> discCount;           // absent when the medium has no position

    // Cover image addresses, in download order: the release's front cover, then (when the release
    // names a release group) the release group's. Built on Services::current().coverArtBase.
    QList<QUrl> covers() const;
    // The same against a given Cover Art Archive root (ending in a slash).
    QList<QUrl> covers(const QUrl &coverArtBase) const;

    // All thirteen fields; texts by canonical equivalence.
    friend bool operator==(const AudioCDMetadata &a, const AudioCDMetadata &b);

    // ---- Other parts of the metadata subsystem (search rows, lookup, ranking) ----
    struct SearchResult; // one release row of an artist-and-album search, defined with the search client
    // Static operations of other parts are declared below this line.

    // ---- Ranking (AudioCDMetadataRanking.cpp) ----
    // The same editions, most plausible first: an edition of previousReleaseID (the release of this
    // disc's last rip), then one whose title matches the volume name (loosely, see
    // Text::normalizedWords; a volume called "Audio CD" matches nothing), then a single-disc
    // release. A stable sort: editions alike keep the lookup's order. Nothing is dropped or changed.
    static std::vector<AudioCDMetadata> rankedEditions(std::vector<AudioCDMetadata> editions,
                                                       const QString &volumeTitle,
                                                       const std::optional<QUuid> &previousReleaseID);

    // ---- Release search rows (CDAlbumSearchClient.cpp; SearchResult in CDAlbumSearchClient.h) ----
    // The rows of a release-search reply for a disc of trackCount tracks: each release once (its
    // first occurrence decides), only releases that can hold the disc, rows of releases with a CD
    // medium first, each group in reply order. Throws DiscLookup::DecodingError.
    static std::vector<SearchResult> searchResults(const QByteArray &data, qint64 trackCount);

    // ---- Reply model and edition matching (AudioCDMetadataDiscLookup.h) ----
    struct DiscLookup;

    // The editions of a disc-ID reply for the disc's ID and its track numbers (ascending): release by
    // release in reply order, each release's media in reply order. No id, or bytes that do not
    // decode, give none. Never fails.
    static std::vector<AudioCDMetadata> candidates(const QByteArray &data, const std::optional<QString> &id,
                                                   const std::vector<int> &positions);
    // The editions of a release-lookup reply (one release object) whose CD media fit the track
    // numbers, ordered by disc number. Throws DiscLookup::DecodingError.
    static std::vector<AudioCDMetadata> manualEditions(const QByteArray &data, const std::vector<int> &positions);
    // (The editions of one release: DiscLookup::Release::editions.)

    // ---- Disc-ID lookup (AudioCDMetadataLookup.cpp) ----
    // Told each attempt's number (1 to 3) before its request; never fails.
    using AttemptReporter = std::function<Task<void>(int attempt, CancellationToken token)>;
    // Sends one request (through RipperMusicBrainz::shared() in the application).
    using Download = std::function<Task<HttpResponse>(HttpRequest request, CancellationToken token)>;
    // Waits a duration on the continuous clock; CancellationError when cancelled (sleepFor fits).
    using Sleep = std::function<Task<void>(std::chrono::nanoseconds duration, CancellationToken token)>;

    // Transport failures that count as temporary: timed out, cannot find host, cannot connect to host,
    // DNS lookup failed, network connection lost, not connected to the Internet, resource unavailable.
    static const std::set<URLError::Kind> &transientNetworkErrors();

    // The reply cache folder: the user's cache folder + "/Tavro CD Ripper/CD Metadata".
    static QString cacheFolder();

    // Finds the editions of a disc by its MusicBrainz disc ID: from a reply cached in directory within
    // the last 7 days, or by asking the web service (up to three requests, retrying empty answers and
    // transient failures after retryMissingAfter seconds, and 429/502/503/504 after their
    // Retry-After). Returns the matching editions in reply order, possibly none. Throws URLError
    // (transport), ServiceError("MusicBrainz", status) for unusable statuses, or CancellationError.
    // No id: none, without a request. No directory: no cache. No retryMissingAfter: empty answers
    // and transport failures are not retried.
    static Task<std::vector<AudioCDMetadata>> lookup(std::optional<QString> id, std::vector<int> positions,
                                                     std::optional<QString> directory, QString userAgent,
                                                     std::optional<double> retryMissingAfter,
                                                     AttemptReporter onAttempt, Download download, Sleep sleep,
                                                     CancellationToken token);
};

} // namespace tavro
