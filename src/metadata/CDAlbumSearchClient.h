#pragma once
// The network side of the edition search sheet: searches MusicBrainz releases by artist and album
// for one inserted disc, and loads a chosen release as the editions that fit that disc. Every
// request passes through the MusicBrainz request gate; overload replies are retried a little.
// A plain value: copies are independent and it keeps nothing between calls.
#include "common/Async.h"
#include "common/HttpClient.h"
#include "metadata/AudioCDMetadata.h"
#include "model/AudioCDDisc.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <vector>

namespace tavro {

// One row of a release search; the rows of one search have distinct ids.
struct AudioCDMetadata::SearchResult {
    QUuid id;
    QString title;                          // as the service gives it
    QString artist;                         // joined credit, untrimmed
    std::optional<QString> date;            // as given
    std::optional<QString> country;         // as given
    std::optional<QString> disambiguation;  // as given
    QStringList catalogNumbers;             // trimmed, unique, sorted
    QStringList formats;                    // distinct formats of the fitting media, code-point order

    // All fields; texts by canonical equivalence.
    friend bool operator==(const SearchResult &a, const SearchResult &b);
};

class CDAlbumSearchClient {
public:
    // Requests go through RipperMusicBrainz::shared(); retry waits use sleepFor.
    explicit CDAlbumSearchClient(AudioCDDisc disc);
    // The same with the sending and waiting services replaced (tests).
    CDAlbumSearchClient(AudioCDDisc disc, AudioCDMetadata::Download download, AudioCDMetadata::Sleep sleep);

    // The disc the search is for: its number of tracks and their numbers are used.
    AudioCDDisc disc;

    // The release-search address on Services::current().musicBrainzBase: each term trimmed, cut to
    // 180 user-perceived characters, then backslashes doubled and double quotes escaped; the query
    // `artist:"…" AND release:"…" AND tracksmedium:N` fully percent-encoded ("+" as %2B, space
    // as %20), then fmt=json and limit=50. Nothing when a term is blank, trackCount is below 1 or
    // no valid address results.
    static std::optional<QUrl> searchURL(const QString &artist, const QString &album, qint64 trackCount);

    // The releases matching the typed artist and album (untrimmed) that can hold this disc, CD
    // releases first. No address: none, without a request. Throws what the request or the reply's
    // decoding throws (URLError, DiscLookup::DecodingError, CancellationError).
    Task<std::vector<AudioCDMetadata::SearchResult>> search(QString artist, QString album,
                                                           CancellationToken token) const;

    // The editions of a release that fit this disc (CD media whose track numbers equal the disc's),
    // in disc-number order; none when the reply describes another release. Throws like search.
    Task<std::vector<AudioCDMetadata>> editions(QUuid releaseID, CancellationToken token) const;

    // Request limits.
    static constexpr int mostAttempts = 3;
    static constexpr double defaultRetryDelay = 2.5;  // seconds, when Retry-After is missing or unreadable
    static constexpr double longestRetryDelay = 12;   // seconds; a longer Retry-After is not waited for
    static constexpr double shortestRetryWait = 1.2;  // seconds

private:
    AudioCDMetadata::Download download_;
    AudioCDMetadata::Sleep sleep_;
};

} // namespace tavro
