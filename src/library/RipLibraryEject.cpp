// Ejecting discs: the eject command, the checked default eject function and the selection that
// follows a disc that went away.
#include "library/RipLibrary.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "model/InspectorDiscSource.h"
#include "platform/AudioCDMounter.h"

#include <algorithm>

namespace tavro {

void RipLibrary::eject() {
    if (busy_ || !disc_)
        return;
    setBusy(true);
    setIssue(std::nullopt);
    const AudioCDIdentity identity = disc_->id;
    auto handle = TaskHandle<>::start([this, identity](CancellationToken) { return ejectTask(identity); });
    // An eject function that answers without suspending has already run the final clean-up.
    if (!handle.isFinished())
        setOperation(handle);
}

Task<void> RipLibrary::ejectTask(AudioCDIdentity identity) {
    EjectFunction ejectFunction = ejectDisc_;
    std::optional<bool> ejected;
    std::exception_ptr failure;
    try {
        auto ejecting = ejectFunction(identity);
        ejected = co_await ejecting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (ejected) {
        if (*ejected)
            setMessage(QStringLiteral("CD ejected."));
        auto rescan = refresh();
        co_await rescan;
    } else {
        setIssue(QStringLiteral("Couldn’t eject the CD. ") + describe(failure));
    }

    setBusy(false);
    setOperation(std::nullopt);
    const bool present =
        std::any_of(discs_.begin(), discs_.end(), [&identity](const AudioCDDisc &disc) { return disc.id == identity; });
    if (!present)
        selectAfterEjection();
}

Task<bool> RipLibrary::ejectDevice(AudioCDIdentity identity) {
    UnmountAndEject unmount = [](const QString &volume) { platform::AudioCDMounter::unmountAndEject(volume); };
    auto ejecting = ejectDevice(std::move(identity), std::move(unmount));
    co_return co_await ejecting;
}

Task<bool> RipLibrary::ejectDevice(AudioCDIdentity identity, UnmountAndEject unmountAndEject) {
    // Only the very disc that was listed is ejected: the same audio-CD volume, the same table of
    // contents, and (when known) the same medium in the same drive.
    auto job = [identity, unmountAndEject]() -> bool {
        if (!InspectorDiscSource::isAudioCDVolume(identity.volume))
            return false;
        QByteArray tableOfContents;
        try {
            tableOfContents = InspectorDiscSource::readTableOfContents(identity.volume);
        } catch (...) {
            return false;
        }
        if (Digest::sha256(tableOfContents) != identity.tableOfContents)
            return false;
        if (identity.drive && !identity.drive->isPresent())
            return false;
        unmountAndEject(identity.volume);
        return true;
    };
    auto work = onWorker(std::move(job));
    co_return co_await work;
}

void RipLibrary::selectAfterEjection() {
    const OptionalText keptMessage = message_;
    const OptionalText keptIssue = issue_;
    const OptionalPath keptOutput = lastOutput_;
    select(discs_.empty() ? std::nullopt : std::optional<AudioCDIdentity>(discs_.front().id));
    setMessage(keptMessage);
    setIssue(keptIssue);
    setLastOutput(keptOutput);
}

} // namespace tavro
