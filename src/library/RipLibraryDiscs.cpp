// Following the mounted audio CDs: rescans, mount IDs, unmount reports and the current disc.
#include "library/RipLibrary.h"

#include "common/BlockingAudioWork.h"
#include "common/SafeFile.h"
#include "model/InspectorDiscSource.h"

namespace tavro {

// Lists the mounted discs in a disc job, then brings the selection, mount IDs and automatic rip
// attempts into line with the result.
Task<void> RipLibrary::refresh() {
    setScanning(true);
    // Taken before the wait so overlapping rescans can be told apart. An outdated one returns
    // without clearing the scanning flag, which then belongs to the newer scan.
    const qint64 scan = raiseScanID();

    auto job = [](BlockingAudioWork::Cancellation &) {
        Discs found;
        for (const InspectorDiscSource &source : InspectorDiscSource::mounted())
            found.emplace_back(source);
        return found;
    };
    std::optional<Discs> found;
    try {
        auto listing = BlockingAudioWork::run(BlockingAudioWork::disc(), CancellationToken(), job);
        found = co_await listing;
    } catch (...) {
        found.reset();
    }

    // A newer rescan began meanwhile: its result counts, not this one.
    if (scanID_ != scan)
        co_return;
    setScanning(false);
    // A failed listing leaves the previous discs, mount IDs and selection untouched.
    if (!found)
        co_return;

    setDiscs(std::move(*found));
    IdentitySet present;
    MountIDs mountIDs;
    for (const AudioCDDisc &disc : discs_) {
        present.insert(disc.id);
        const auto known = mountedDiscs_.find(disc.id);
        // A disc seen before keeps its UUID across rescans. One whose entry volumeDidUnmount
        // erased gets a new UUID, even if its identity is the same.
        mountIDs.emplace(disc.id, known != mountedDiscs_.end() ? known->second : QUuid::createUuid());
    }
    setMountedDiscs(std::move(mountIDs));
    intersectAutoRipAttempts(present);

    if (!busy_) {
        const bool currentPresent = disc_ && present.contains(disc_->id);
        if (!currentPresent)
            select(discs_.empty() ? std::nullopt : std::optional<AudioCDIdentity>(discs_.front().id));
    }
    considerAutoRip();
}

void RipLibrary::volumeDidUnmount(QString volume) {
    const QString path = SafeFile::canonicalPath(volume);
    std::erase_if(mountedDiscs_, [&path](const auto &entry) { return entry.first.volume == path; });
    emit mountedDiscsChanged();
    // With its attempt forgotten, the same disc can pass the test in considerAutoRip again when it
    // is put back.
    std::erase_if(autoRipAttempts_, [&path](const AudioCDIdentity &identity) { return identity.volume == path; });
    emit autoRipAttemptsChanged();
    // A lookup for a disc that is gone would only be dropped later; the rescan handles the rest.
    if (lookupAttempt_ && disc_ && disc_->id.volume == path)
        select(std::nullopt);
}

// Switches the current disc and resets everything tied to the old one; does nothing while busy.
void RipLibrary::select(std::optional<AudioCDIdentity> id) {
    if (busy_)
        return;
    const std::optional<AudioCDIdentity> current = disc_ ? std::optional<AudioCDIdentity>(disc_->id) : std::nullopt;
    // Selecting the current disc again keeps its edited details and artwork.
    if (id == current)
        return;

    if (metadataTask_)
        metadataTask_->cancel();
    setMetadataTask(std::nullopt);
    setLookupAttempt(std::nullopt);
    setEditions({});
    setEditionID(std::nullopt);
    setManuallyMatchedEdition(false);
    // Also cancels a running cover download and deletes the temporary cover file.
    replaceArtwork(std::nullopt);

    OptionalDisc next;
    // An identity no longer in the list leaves next empty, which clears the selection.
    if (id) {
        const auto found = std::find_if(discs_.begin(), discs_.end(), [&id](const AudioCDDisc &disc) { return disc.id == *id; });
        if (found != discs_.end())
            next = *found;
    }
    setDisc(next);
    setAlbum(next ? next->title : QString());
    setArtist(QString());
    setDiscNumber(1);
    setTracks(next ? next->tracks : Tracks());
    setMessage(std::nullopt);
    setIssue(std::nullopt);
    setLastOutput(std::nullopt);
    lookup();
}

} // namespace tavro
