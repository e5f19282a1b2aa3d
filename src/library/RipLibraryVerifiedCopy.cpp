// The search for an earlier verified rip of the disc that an automatic rip is about to read.
#include "library/RipLibrary.h"

#include "common/BlockingAudioWork.h"
#include "common/Errors.h"
#include "common/TextNormalization.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipRecord.h"
#include "rip/CDRipArchive.h"

#include <exception>

namespace tavro {

namespace {

// The report was written for this disc: the same table of contents or, failing that, the same
// MusicBrainz disc ID.
bool describesDisc(const AudioCDRipRecord &record, const AudioCDDisc &disc) {
    if (record.tocSHA256 && *record.tocSHA256 == disc.id.tableOfContentsHex())
        return true;
    return record.musicBrainzID && disc.musicBrainzID && *record.musicBrainzID == *disc.musicBrainzID;
}

bool sameTrackNumbers(const std::vector<AudioCDRipRecord::VerifiedTrack> &verified,
                      const std::vector<LocalTrack> &tracks) {
    if (verified.size() != tracks.size())
        return false;
    for (size_t i = 0; i < verified.size(); ++i)
        if (verified[i].number != tracks[i].trackNumber)
            return false;
    return true;
}

// The folder holds this album: a report with a release ID must name the plan's release, one
// without must carry the plan's album name; both must come from this pressing. A report without a
// table of contents can only be matched by its release.
bool describesAlbum(const AudioCDRipRecord &record, const AudioCDRip &plan) {
    const std::optional<QByteArray> digest = record.tocDigest();
    const bool sameTableOfContents = digest && *digest == plan.disc.id.tableOfContents;
    const bool sameRelease = record.releaseID && plan.metadata && *record.releaseID == plan.metadata->releaseID;
    if (record.releaseID && sameTableOfContents && sameRelease)
        return true;
    if (!record.releaseID && sameTableOfContents &&
        Text::normalizedWords(record.title) == Text::normalizedWords(plan.folderName()))
        return true;
    return !digest && sameRelease;
}

// Every track file (and the disc image when asked for) still holds the audio its report lists.
// Cancellation passes on; any other failure rejects the folder.
bool filesUnchanged(const AudioCDRipRecord &record, bool requireArchive, const std::function<void()> &check) {
    try {
        for (const AudioCDRipRecord::VerifiedTrack &track : *record.verifiedTracks)
            AudioCDRip::verify(track, record.folder + QLatin1Char('/') + track.fileName, check);
        if (requireArchive)
            CDRipArchive::verify(record.folder, check);
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        return false;
    }
    return true;
}

} // namespace

std::optional<AudioCDRipRecord> RipLibrary::findVerifiedCopy(const AudioCDRip &plan,
                                                             const std::vector<AudioCDRipRecord> &candidates,
                                                             bool requireArchive,
                                                             const std::function<void()> &checkCancellation) {
    const int expectedDiscNumber = plan.discNumber();
    for (const AudioCDRipRecord &candidate : candidates) {
        checkCancellation();
        // Only the folder is trusted; everything else comes from the report as it is now.
        const std::optional<AudioCDRipRecord> record = AudioCDRipRecord::read(candidate.folder);
        if (!record || !describesDisc(*record, plan.disc) || !record->verifiedTracks ||
            !sameTrackNumbers(*record->verifiedTracks, plan.tracks) ||
            record->discNumber.value_or(1) != expectedDiscNumber || !describesAlbum(*record, plan))
            continue;
        if (filesUnchanged(*record, requireArchive, checkCancellation))
            return record;
    }
    return std::nullopt;
}

Task<std::optional<AudioCDRipRecord>> RipLibrary::verifiedCopy(AudioCDRip plan,
                                                               std::vector<AudioCDRipRecord> candidates,
                                                               bool requireArchive, CancellationToken token) {
    if (candidates.empty())
        co_return std::nullopt;
    auto job = [plan = std::move(plan), candidates = std::move(candidates),
                requireArchive](BlockingAudioWork::Cancellation &cancellation) {
        return findVerifiedCopy(plan, candidates, requireArchive, cancellation.poller());
    };
    auto run = BlockingAudioWork::run(BlockingAudioWork::reportFiles(), token, std::move(job));
    co_return co_await run;
}

} // namespace tavro
