// Automatic ripping: when a recognised disc is ripped without the user pressing "Rip CD", and the
// status line that says why it is not.
#include "library/RipLibrary.h"

#include "common/Text.h"
#include "rip/AudioCDRip.h"

#include <algorithm>

namespace tavro {

bool RipLibrary::canRip() const {
    return !busy_ && !scanning_ && !lookupAttempt_ && destination_ && disc_ && disc_->allAudioTracksAvailable &&
           !tracks_.empty() && !Text::trimmed(album_).isEmpty();
}

std::optional<QString> RipLibrary::autoRipStatus() const {
    if (!autoRipEnabled_ || busy_)
        return std::nullopt;
    if (!destination_)
        return QStringLiteral("Choose a folder to enable automatic ripping.");
    if (scanning_ || !readyForAutoRip_ || scanningDestination_)
        return QStringLiteral("Getting ready…");
    if (!disc_)
        return QStringLiteral("Insert an audio CD to start automatically.");
    if (autoRipAttempts_.count(disc_->id))
        return QStringLiteral("Insert the next audio CD.");
    if (lookupAttempt_ || loadingArtwork_)
        return QStringLiteral("Looking up CD details…");
    if (!automaticRequest(*disc_))
        return QStringLiteral("Review the CD details and click Rip CD.");
    return std::nullopt;
}

void RipLibrary::considerAutoRip() {
    if (!autoRipEnabled_ || !readyForAutoRip_ || scanningDestination_ || !canRip() || loadingArtwork_ || !disc_ ||
        !destination_)
        return;
    const AudioCDIdentity identity = disc_->id;
    const bool listed = std::any_of(discs_.begin(), discs_.end(),
                                    [&](const AudioCDDisc &listedDisc) { return listedDisc.id == identity; });
    if (!listed || autoRipAttempts_.count(identity))
        return;
    std::optional<AudioCDRip> plan = automaticRequest(*disc_);
    if (!plan)
        return;
    // No suspension between the tests and the start: beginRip marks the library busy at once.
    beginRip(std::move(*plan), *destination_, true);
}

std::optional<AudioCDRip> RipLibrary::automaticRequest(const AudioCDDisc &disc) const {
    // Only details that are exactly what the lookup showed for its best edition are ripped unasked.
    if (manuallyMatchedEdition_ || editions_.empty())
        return std::nullopt;
    const AudioCDMetadata &first = editions_.front();
    if (!editionID_ || *editionID_ != first.releaseID)
        return std::nullopt;
    if (!Text::canonicallyEqual(album_, first.title) || !Text::canonicallyEqual(artist_, first.artist))
        return std::nullopt;
    if (discNumber_ != first.discNumber)
        return std::nullopt;
    if (tracks_ != editionTracks(disc.tracks, first))
        return std::nullopt;
    // With several editions it is unknown which release this is, so no cover goes with the plan.
    const std::optional<QString> cover = editions_.size() == 1 ? artwork_ : std::nullopt;
    return AudioCDRip::automatic(disc, editions_, cover);
}

std::optional<int> RipLibrary::releaseYear(const AudioCDMetadata &edition) {
    const std::optional<QString> &date = edition.editionDate ? edition.editionDate : edition.firstReleaseDate;
    if (!date)
        return std::nullopt;
    // The first four characters, read as a whole decimal integer with an optional sign.
    const QString prefix = Text::prefixGraphemes(*date, 4);
    qsizetype start = 0;
    if (!prefix.isEmpty() && (prefix.front() == QLatin1Char('+') || prefix.front() == QLatin1Char('-')))
        start = 1;
    if (start == prefix.size())
        return std::nullopt;
    for (qsizetype i = start; i < prefix.size(); ++i)
        if (prefix[i] < QLatin1Char('0') || prefix[i] > QLatin1Char('9'))
            return std::nullopt;
    return prefix.toInt();
}

RipLibrary::Tracks RipLibrary::editionTracks(const Tracks &discTracks, const AudioCDMetadata &edition) {
    const std::optional<int> year = releaseYear(edition);
    Tracks result;
    result.reserve(discTracks.size());
    for (LocalTrack track : discTracks) {
        const auto match =
            std::find_if(edition.tracks.begin(), edition.tracks.end(),
                         [&](const AudioCDMetadata::Track &t) { return t.position == track.trackNumber; });
        if (match != edition.tracks.end()) {
            track.title = match->title;
            track.artist = match->artist;
            track.discNumber = edition.discNumber;
            track.musicBrainzReleaseID = edition.releaseID;
            track.catalogNumbers = edition.catalogNumbers;
            track.releaseYear = year;
        }
        result.push_back(std::move(track));
    }
    return result;
}

} // namespace tavro
