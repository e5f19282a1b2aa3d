#pragma once
// One edition: a CD medium of a MusicBrainz release, already matched to the inserted disc's
// track layout. Built by the edition matcher; everyone else only reads it.
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <optional>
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
};

} // namespace tavro
