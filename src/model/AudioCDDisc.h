#pragma once
// An inserted audio CD as listed to the user.
#include "model/AudioCDIdentity.h"
#include "model/LocalTrack.h"

#include <QString>

#include <optional>
#include <set>
#include <vector>

namespace tavro {

struct InspectorDiscSource;

struct AudioCDDisc {
    AudioCDIdentity id;
    QString title; // the volume's name
    std::vector<LocalTrack> tracks; // ascending track number
    std::optional<QString> musicBrainzID;
    bool allAudioTracksAvailable = false;
    std::set<qint64> preEmphasizedTracks;

    AudioCDDisc() = default;
    // Builds the disc from a freshly read volume: identifies the drive when the volume is an
    // audio-CD volume, fills each track with the defaults (empty artist, disc number 1, nothing
    // chosen). Never fails; blocks (device lookup), so it runs on the disc queue.
    explicit AudioCDDisc(const InspectorDiscSource &source);

    // Titles by canonical equivalence; tracks in order; pre-emphasis as sets.
    bool operator==(const AudioCDDisc &other) const;
};

} // namespace tavro
