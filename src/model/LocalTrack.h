#pragma once
// One track of an inserted disc, with the tags the user edits (title, artist, discNumber,
// musicBrainzReleaseID, catalogNumbers, releaseYear); url, trackNumber, duration and audioCD are
// fixed when the disc is listed.
#include "model/AudioCDIdentity.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace tavro {

struct LocalTrack {
    // The track file on the mounted volume, a canonical absolute path.
    QString url;
    QString title;
    QString artist; // may be empty
    int trackNumber = 0; // 1 to 99, the track's identity within its disc
    int discNumber = 1;
    double duration = 0; // seconds
    std::optional<AudioCDIdentity> audioCD;
    std::optional<QUuid> musicBrainzReleaseID;
    std::optional<QStringList> catalogNumbers;
    std::optional<int> releaseYear;

    int id() const { return trackNumber; }

    // All ten fields; texts by canonical equivalence, catalogue numbers element by element.
    bool operator==(const LocalTrack &other) const;
};

} // namespace tavro
