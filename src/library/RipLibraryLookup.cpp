// Edition lookup and disc details: the MusicBrainz lookup of the current disc, the edition shown
// in the details, the edition taken from the album search, and the two questions the window asks.
#include "library/RipLibrary.h"

#include "common/Text.h"
#include "metadata/RipperMusicBrainz.h"

#include <algorithm>
#include <exception>

namespace tavro {

// Every awaited task is held in a named variable first (see the coroutine rules in Async.h).

namespace {

const QString lookupFailed =
    QStringLiteral("MusicBrainz lookup is temporarily unavailable. Try again or enter the CD details yourself.");
const QString notRecognized = QStringLiteral(
    "MusicBrainz didn’t recognize this CD. Search by artist and album or enter the details yourself.");

constexpr double retryMissingAfter = 2.5; // seconds

bool isCurrent(const RipLibrary *library, const AudioCDIdentity &identity) {
    return library->disc() && library->disc()->id == identity;
}

// Told each request's number before it goes out; only the lookup of the disc still shown says so.
Task<void> reportAttempt(RipLibrary *library, AudioCDIdentity identity, int attempt, CancellationToken token) {
    if (!token.isCancelled() && isCurrent(library, identity))
        library->setLookupAttempt(attempt);
    co_return;
}

// The end of a lookup that was not cancelled.
void endLookup(RipLibrary *library) {
    library->setLookupAttempt(std::nullopt);
    library->setMetadataTask(std::nullopt);
    library->considerAutoRip();
}

// The lookup task of one disc. `uneditedAtStart`: the details were still the disc's own when the
// lookup began; an edition is applied only when they still are at the end.
Task<void> runLookup(RipLibrary *library, AudioCDDisc disc, bool uneditedAtStart,
                     RipLibrary::LookupServices services, CancellationToken token) {
    std::vector<int> positions;
    positions.reserve(disc.tracks.size());
    for (const LocalTrack &track : disc.tracks)
        positions.push_back(track.trackNumber);

    const AudioCDIdentity identity = disc.id;
    AudioCDMetadata::AttemptReporter onAttempt = [library, identity](int attempt, CancellationToken attemptToken) {
        return reportAttempt(library, identity, attempt, attemptToken);
    };

    std::vector<AudioCDMetadata> found;
    std::exception_ptr failure;
    try {
        Task<std::vector<AudioCDMetadata>> looking =
            AudioCDMetadata::lookup(disc.musicBrainzID, positions, services.cacheDirectory,
                                    RipperMusicBrainz::userAgent(), retryMissingAfter, onAttempt, services.download,
                                    services.sleep, token);
        found = co_await looking;
    } catch (...) {
        failure = std::current_exception();
    }

    if (token.isCancelled())
        co_return;
    if (failure) {
        library->setIssue(lookupFailed);
        endLookup(library);
        co_return;
    }
    if (!isCurrent(library, identity)) {
        endLookup(library);
        co_return;
    }

    const std::optional<AudioCDRipRecord> previous = library->previousRip();
    std::vector<AudioCDMetadata> ranked = AudioCDMetadata::rankedEditions(
        std::move(found), disc.title, previous ? previous->releaseID : std::nullopt);
    if (ranked.empty()) {
        if (!library->manuallyMatchedEdition())
            library->setEditions({});
        library->setMessage(notRecognized);
        endLookup(library);
        co_return;
    }

    const QUuid best = ranked.front().releaseID;
    const RipLibrary::Editions &current = library->editions();
    const auto shown = std::find_if(current.begin(), current.end(), [library](const AudioCDMetadata &edition) {
        return library->editionID() && edition.releaseID == *library->editionID();
    });
    if (library->manuallyMatchedEdition() && shown != current.end()) {
        // The edition the user found by hand stays first, without a second copy of its release.
        RipLibrary::Editions editions{*shown};
        for (AudioCDMetadata &edition : ranked)
            if (edition.releaseID != shown->releaseID)
                editions.push_back(std::move(edition));
        library->setEditions(std::move(editions));
    } else {
        library->setEditions(std::move(ranked));
    }

    // Details the user changed meanwhile are never overwritten.
    if (uneditedAtStart && library->hasUneditedDiscDetails())
        library->applyEdition(best);
    endLookup(library);
}

Task<HttpResponse> throughGate(HttpRequest request, CancellationToken token) {
    return RipperMusicBrainz::shared().download(std::move(request), std::move(token));
}

} // namespace

RipLibrary::LookupServices RipLibrary::defaultLookupServices() {
    LookupServices services;
    services.download = &throughGate;
    services.sleep = &sleepFor;
    services.cacheDirectory = AudioCDMetadata::cacheFolder();
    return services;
}

void RipLibrary::setLookupServices(LookupServices services) { lookupServices_ = std::move(services); }

void RipLibrary::lookup() {
    if (busy_ || lookupAttempt_ || !disc_ || !disc_->musicBrainzID)
        return;
    setLookupAttempt(1);
    setIssue(std::nullopt);
    setMessage(std::nullopt);
    const bool unedited = hasUneditedDiscDetails();
    auto body = [this, disc = *disc_, unedited, services = lookupServices_](CancellationToken token) {
        return runLookup(this, disc, unedited, services, token);
    };
    TaskHandle<> task = TaskHandle<>::start(body);
    // A lookup that needed no suspension has already ended (and cleared its own state).
    if (!task.isFinished())
        setMetadataTask(task);
}

void RipLibrary::applyEdition(std::optional<QUuid> releaseID) {
    if (busy_ || !disc_)
        return;
    setEditionID(releaseID);
    setMessage(std::nullopt);

    std::optional<AudioCDMetadata> edition;
    if (releaseID) {
        const auto found = std::find_if(editions_.begin(), editions_.end(),
                                        [&](const AudioCDMetadata &e) { return e.releaseID == *releaseID; });
        if (found != editions_.end())
            edition = *found;
    }
    const AudioCDDisc current = *disc_;
    setAlbum(edition ? edition->title : current.title);
    setArtist(edition ? edition->artist : QString());
    setDiscNumber(edition ? edition->discNumber : 1);
    setTracks(edition ? editionTracks(current.tracks, *edition) : current.tracks);

    replaceArtwork(std::nullopt);
    if (!edition)
        return;
    setLoadingArtwork(true);
    auto body = [this, chosen = *edition, id = *releaseID](CancellationToken token) {
        return downloadArtwork(chosen, id, token);
    };
    TaskHandle<> task = TaskHandle<>::start(body);
    if (!task.isFinished())
        setArtworkTask(task);
}

bool RipLibrary::useManualEdition(AudioCDMetadata edition, AudioCDIdentity disc) {
    if (!canSearchAlbum())
        return false;
    if (!disc_ || disc_->id != disc)
        return false;
    if (!mountedDiscs_.contains(disc))
        return false;
    const std::vector<LocalTrack> &discTracks = disc_->tracks;
    const bool sameLayout = std::equal(
        edition.tracks.begin(), edition.tracks.end(), discTracks.begin(), discTracks.end(),
        [](const AudioCDMetadata::Track &track, const LocalTrack &local) { return track.position == local.trackNumber; });
    if (!sameLayout)
        return false;
    const QUuid releaseID = edition.releaseID;
    setManuallyMatchedEdition(true);
    setEditions({std::move(edition)});
    setIssue(std::nullopt);
    applyEdition(releaseID);
    return true;
}

bool RipLibrary::canSearchAlbum() const {
    return disc_ && !busy_ && !scanning_ && !lookupAttempt_ && (editions_.empty() || manuallyMatchedEdition_);
}

bool RipLibrary::hasUneditedDiscDetails() const {
    return disc_ && !editionID_ && Text::canonicallyEqual(album_, disc_->title) && artist_.isEmpty() &&
           discNumber_ == 1 && tracks_ == disc_->tracks && !artwork_;
}

} // namespace tavro
