/*
 * Turns a volume's readings into the disc value used by the rest of the program, and compares two
 * such values field by field.
 */
#include "model/AudioCDDisc.h"

#include "common/Text.h"
#include "model/InspectorDiscSource.h"

namespace tavro {

AudioCDDisc::AudioCDDisc(const InspectorDiscSource &source) {
    id.volume = source.volume;
    id.tableOfContents = source.digest;
    // Volumes that are not audio CDs skip the blocking device lookup and keep the default drive.
    if (InspectorDiscSource::isAudioCDVolume(source.volume))
        id.drive = AudioCDDrive::identify(source.volume);
    title = source.title;
    tracks.reserve(source.tracks.size());
    for (const auto &track : source.tracks) {
        LocalTrack local;
        local.url = track.url;
        local.title = track.title;
        local.trackNumber = track.number;
        local.duration = track.duration;
        // Each track gets its own copy of the identity, so volume, table of contents and drive
        // must be set before this loop.
        local.audioCD = id;
        tracks.push_back(std::move(local));
    }
    musicBrainzID = source.musicBrainzID;
    allAudioTracksAvailable = source.allAudioTracksAvailable;
    preEmphasizedTracks = source.preEmphasizedTracks;
}

bool AudioCDDisc::operator==(const AudioCDDisc &other) const {
    // A title with a precomposed é equals one spelled as e plus a combining accent.
    return id == other.id && Text::canonicallyEqual(title, other.title) && tracks == other.tracks &&
           musicBrainzID == other.musicBrainzID && allAudioTracksAvailable == other.allAudioTracksAvailable &&
           preEmphasizedTracks == other.preEmphasizedTracks;
}

} // namespace tavro
