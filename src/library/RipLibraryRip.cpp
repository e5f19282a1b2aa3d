// One rip from the rip button (or an automatic start) to the idle library: the plan, the settings
// snapshot, the rip task on the GUI thread with its worker, the progress filter, the saved text,
// the history entry, the CUETools check, the eject decision and the final clean-up.
#include "library/RipLibrary.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "common/Text.h"
#include "model/AudioCDSpeed.h"
#include "model/InspectorDiscSource.h"
#include "reader/CDAudioProgram.h"
#include "reader/MacCDSectorDevice.h"
#include "rip/AudioCDRipSectorImage.h"
#include "rip/CDRipArchive.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace tavro {

namespace {

using Outcome = CUEToolsVerification::Outcome;
using Layout = CUEToolsVerification::Layout;

// What one rip holds from its beginning to its end; lives in the rip task, not in the library.
struct RipRun {
    AudioCDRip plan;
    QString destination;
    bool automatic = false;
    bool verify = false; // snapshot of verifyWithCUETools
    bool image = false;  // snapshot of saveDiscImage
    bool eject = false;  // always for an automatic rip, else the snapshot of ejectAfterRip
    std::optional<QUuid> mountID;
    std::vector<AudioCDRipRecord> candidates; // automatic rips only
};

// What the worker hands back.
struct WorkerResult {
    QString folder;
    std::optional<AudioCDRipRecord> record;
    std::optional<Layout> layout;
    bool alreadyRipped = false;
    bool usedReader = false;
    std::optional<QString> readNote; // the secure reader could not show its repeat reads independent
};

// The secure reader's operation, noting what its report says about the repeat reads.
Task<std::optional<AudioCDRip::SectorImage>> notedRead(AudioCDRip::ReadSectors read,
                                                       std::shared_ptr<std::optional<QString>> note, QString folder,
                                                       AudioCDRip::ProgressCallback progress, CancellationToken token) {
    auto reading = read(std::move(folder), std::move(progress), std::move(token));
    std::optional<AudioCDRip::SectorImage> image = co_await std::move(reading);
    if (image)
        *note = SecureCDReader::repeatsNote(image->verification);
    co_return image;
}

// The disc's ".TOC.plist" as the worker needs it. The bytes count only while they still hash to the
// disc's identity; otherwise the rip goes on without a layout and without a first-track sector.
struct TableOfContents {
    std::optional<QByteArray> bytes;
    std::optional<Layout> layout;
    std::optional<qint64> firstTrackSector;
};

TableOfContents readTableOfContents(const AudioCDRip &plan, bool verify, bool image) {
    TableOfContents toc;
    try {
        toc.bytes = InspectorDiscSource::readTableOfContents(plan.disc.id.volume);
    } catch (const std::exception &) {
        return toc; // unreadable: no failure, just nothing to go on
    }
    if (Digest::sha256(*toc.bytes) != plan.disc.id.tableOfContents)
        return toc;
    if (verify)
        toc.layout = Layout::fromTOC(*toc.bytes);
    if (image) {
        if (const auto program = CDAudioProgram::make(*toc.bytes, plan.tracks))
            toc.firstTrackSector = program->sectors.lower;
    }
    return toc;
}

// The worker: everything that takes long, off the library's fields. It has its own token, which
// the rip task cancels when it is cancelled itself.
Task<WorkerResult> ripWorker(RipRun run, AudioCDRipCleanup cleanup, AudioCDRip::ProgressCallback progress,
                             CancellationToken token) {
    const AudioCDRip plan = run.plan;
    auto readTOC = onWorker([plan, verify = run.verify, image = run.image] {
        return readTableOfContents(plan, verify, image);
    });
    const TableOfContents toc = co_await std::move(readTOC);

    if (!run.candidates.empty()) {
        auto search = RipLibrary::verifiedCopy(plan, run.candidates, run.image, token);
        const std::optional<AudioCDRipRecord> found = co_await std::move(search);
        if (found)
            co_return WorkerResult{found->folder, found, toc.layout, true, false, {}};
    }

    auto probe = MacCDSectorDevice::reader(plan, toc.bytes, run.image, token);
    const std::optional<AudioCDRip::ReadSectors> reader = co_await std::move(probe);

    AudioCDRip::WriteArchive writeArchive;
    if (run.image)
        writeArchive = CDRipArchive::operation(plan, toc.firstTrackSector);

    auto note = std::make_shared<std::optional<QString>>();
    AudioCDRip::ReadSectors read;
    if (reader)
        read = [inner = *reader, note](QString folder, AudioCDRip::ProgressCallback progress, CancellationToken readToken) {
            return notedRead(inner, note, std::move(folder), std::move(progress), std::move(readToken));
        };
    auto save = plan.save(run.destination, cleanup, read, writeArchive, progress, token);
    const QString folder = co_await std::move(save);

    auto readBack = onWorker([folder] { return AudioCDRipRecord::read(folder); });
    std::optional<AudioCDRipRecord> record = co_await std::move(readBack);
    co_return WorkerResult{folder, std::move(record), toc.layout, false, reader.has_value(), *note};
}

// Hands one progress report to the library on its own thread. The library is held weakly: a report
// that arrives after it is gone is dropped.
Task<void> deliverProgress(QPointer<RipLibrary> library, QThread *home, AudioCDRip::Progress report) {
    if (QThread::currentThread() == home) {
        if (library)
            library->updateProgress(report);
        co_return;
    }
    // From another thread: the QPointer is only read on the library's thread.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [library, report] {
                if (library)
                    library->updateProgress(report);
            },
            Qt::QueuedConnection);
    }
}

AudioCDRip::ProgressCallback progressFunction(RipLibrary *library) {
    QPointer<RipLibrary> weak(library);
    QThread *home = library->thread();
    return [weak, home](AudioCDRip::Progress report) { return deliverProgress(weak, home, report); };
}

QString savedText(const RipRun &run, const WorkerResult &result) {
    if (result.alreadyRipped)
        return QStringLiteral("Already ripped · ") + run.plan.album + QLatin1Char('.');
    const auto count = run.plan.tracks.size();
    QString text = QStringLiteral("Saved ") + QString::number(count) + QStringLiteral(" verified ")
                   + (count == 1 ? QStringLiteral("track") : QStringLiteral("tracks")) + QLatin1Char('.');
    if (run.image)
        text += QStringLiteral(" Verified FLAC image and CUE saved.");
    if (!result.usedReader)
        text += QStringLiteral(" Verified using mounted audio tracks.");
    if (result.readNote)
        text += QLatin1Char(' ') + *result.readNote;
    return text;
}

// After a saved (or found) album: keep the CD for review, or eject it, when the rip asked for an
// eject, was not cancelled and the disc is still in the insertion the rip began with.
Task<void> decideEject(RipLibrary *library, RipRun run, QString saved, std::optional<AudioCDRipRecord> record,
                         std::optional<Outcome> outcome, CancellationToken token) {
    const AudioCDIdentity identity = run.plan.disc.id;
    if (!run.eject || token.isCancelled() || !run.mountID)
        co_return;
    const auto mounted = library->mountedDiscs().find(identity);
    if (mounted == library->mountedDiscs().end() || mounted->second != *run.mountID)
        co_return;

    const bool keep = run.automatic && (outcome ? !outcome->canEject : !record.has_value());
    if (keep) {
        const QString base = library->issue().value_or(library->message().value_or(saved));
        library->setIssue(base + QStringLiteral(" CD left in the drive for review."));
        co_return;
    }

    const QString before = library->message().value_or(saved);
    library->setMessage(QStringLiteral("Ejecting CD…"));
    const RipLibrary::EjectFunction eject = library->ejectDisc();
    bool ejected = false;
    std::exception_ptr error;
    try {
        auto ejecting = eject(identity);
        ejected = co_await std::move(ejecting);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        library->setMessage(before);
        library->setIssue(library->issue().value_or(before) + QStringLiteral(" Couldn’t eject the CD. ")
                          + describe(error));
    } else if (ejected) {
        library->setMessage(before + QStringLiteral(" CD ejected."));
    } else {
        library->setMessage(before);
    }
}

// Where the steps after a saved album have got to: the step that runs, and the status text the
// finished steps have shown (what the status line returns to when a step fails).
struct AfterSave {
    RipLibrary::AfterSaveStep step = RipLibrary::AfterSaveStep::remember;
    QString status;
};

// The problem text of a step after saving that failed; the album itself is saved.
QString afterSaveFailure(RipLibrary::AfterSaveStep step) {
    switch (step) {
    case RipLibrary::AfterSaveStep::remember:
        return QStringLiteral("The rip was saved, but it couldn’t be added to history. ");
    case RipLibrary::AfterSaveStep::checkCUETools:
        return QStringLiteral("The rip was saved, but the CUETools check couldn’t finish. ");
    case RipLibrary::AfterSaveStep::eject:
        return QStringLiteral("The rip was saved, but the CD couldn’t be ejected. ");
    case RipLibrary::AfterSaveStep::refresh:
        return QStringLiteral("The rip was saved, but the list of CDs couldn’t be updated. ");
    }
    return {};
}

// Runs the test hook of a step after saving, which may throw in the step's place.
void beginStep(RipLibrary *library, RipLibrary::AfterSaveStep step) {
    if (const auto &fault = library->afterSaveFault())
        fault(step);
}

// The completion of a rip whose worker returned an album folder: the saved text, the history
// entry, the CUETools check, the eject decision and the rescan. Any of them may fail; the caller
// still cleans up.
Task<void> completeRip(RipLibrary *library, RipRun run, WorkerResult result, std::shared_ptr<AfterSave> state,
                       CancellationToken token) {
    library->setLastOutput(result.folder);
    const QString saved = savedText(run, result);
    library->setMessage(saved);
    state->status = saved;

    state->step = RipLibrary::AfterSaveStep::remember;
    if (!result.record) {
        library->setIssue(
            QStringLiteral("The rip was saved, but its verification report could not be added to history."));
    } else {
        beginStep(library, state->step);
        auto remember = library->remember({*result.record});
        co_await std::move(remember);
    }
    library->setProgress(std::nullopt);

    std::optional<Outcome> outcome;
    if (run.verify && result.record) {
        state->step = RipLibrary::AfterSaveStep::checkCUETools;
        beginStep(library, state->step);
        auto check = library->checkCUETools(*result.record, result.layout, !result.alreadyRipped);
        outcome = co_await std::move(check);
        state->status = saved + QLatin1Char(' ') + outcome->message;
        library->setMessage(state->status);
    }

    state->step = RipLibrary::AfterSaveStep::eject;
    beginStep(library, state->step);
    auto eject = decideEject(library, run, saved, result.record, outcome, token);
    co_await std::move(eject);
    state->status = library->message().value_or(state->status);

    state->step = RipLibrary::AfterSaveStep::refresh;
    beginStep(library, state->step);
    auto rescan = library->refresh();
    co_await std::move(rescan);
}

// Adds a text to the problem line, after what it already says.
void appendIssue(RipLibrary *library, const QString &text) {
    const auto &issue = library->issue();
    library->setIssue(issue && !issue->isEmpty() ? *issue + QLatin1Char(' ') + text : text);
}

// The rip task, on the GUI thread, from the drive-speed guard to the final clean-up. Whatever
// fails on the way, the final clean-up runs: the library never stays busy after a rip.
Task<void> runRip(RipLibrary *library, RipRun run, CancellationToken token) {
    const AudioCDIdentity identity = run.plan.disc.id;

    std::optional<WorkerResult> result;
    std::exception_ptr failure;
    try {
        auto analysis = library->speed().beginAnalysis(identity);
        co_await std::move(analysis);
        AudioCDRipCleanup cleanup = library->cleanup();
        auto recovery = cleanup.recover();
        co_await std::move(recovery);

        // The worker has a token of its own; this task's cancellation reaches it through the
        // registration, whatever it is waiting for.
        const AudioCDRip::ProgressCallback progress = progressFunction(library);
        auto worker = TaskHandle<WorkerResult>::start([run, cleanup, progress](CancellationToken workerToken) {
            return ripWorker(run, cleanup, progress, workerToken);
        });
        CancellationRegistration forward(token, [worker] { worker.cancel(); });
        auto waiting = worker.result();
        result.emplace(co_await std::move(waiting));
    } catch (...) {
        failure = std::current_exception();
    }

    if (result) {
        auto state = std::make_shared<AfterSave>();
        std::exception_ptr unfinished;
        try {
            auto completion = completeRip(library, run, *result, state, token);
            co_await std::move(completion);
        } catch (...) {
            unfinished = std::current_exception();
        }
        // The album is saved whatever failed after it: the status line keeps what the finished
        // steps showed, the problem line says which step failed and why.
        if (unfinished && !isCancellation(unfinished)) {
            library->setMessage(state->status);
            appendIssue(library, afterSaveFailure(state->step) + describe(unfinished));
        }
    } else if (isCancellation(failure)) {
        library->setMessage(QStringLiteral("CD rip canceled."));
    } else {
        library->setMessage(std::nullopt);
        library->setIssue(describe(failure));
    }

    // The final clean-up, on every path.
    library->speed().endAnalysis(identity);
    library->setOperation(std::nullopt);
    library->setBusy(false);
    library->setRipping(false);
    library->setCancelling(false);
    library->setProgress(std::nullopt);
    try {
        const auto &discs = library->discs();
        if (std::none_of(discs.begin(), discs.end(), [&](const AudioCDDisc &disc) { return disc.id == identity; }))
            library->selectAfterEjection();
        library->considerAutoRip();
    } catch (...) {
        appendIssue(library, describe(std::current_exception()));
    }
}

// History records that may already hold this disc: same table of contents (or MusicBrainz disc
// ID) and as many tracks as the plan.
std::vector<AudioCDRipRecord> candidatesFor(const AudioCDRip &plan, const RipLibrary::History &history) {
    const QString digest = plan.disc.id.tableOfContentsHex();
    std::vector<AudioCDRipRecord> candidates;
    for (const AudioCDRipRecord &record : history) {
        const bool sameDisc = (record.tocSHA256 && *record.tocSHA256 == digest)
                              || (record.musicBrainzID && plan.disc.musicBrainzID
                                  && *record.musicBrainzID == *plan.disc.musicBrainzID);
        if (sameDisc && record.trackCount == qint64(plan.tracks.size()))
            candidates.push_back(record);
    }
    return candidates;
}

} // namespace

void RipLibrary::rip() {
    if (!canRip())
        return;
    if (!disc() || !destination() || loadingArtwork())
        return;
    AudioCDRip plan;
    plan.disc = *disc();
    plan.tracks = tracks();
    plan.album = Text::trimmed(album());
    plan.albumArtist = Text::trimmed(artist());
    if (editionID()) {
        for (const AudioCDMetadata &edition : editions()) {
            if (edition.releaseID == *editionID()) {
                plan.metadata = edition;
                break;
            }
        }
    }
    plan.artwork = artwork();
    plan.discNumberOverride = discNumber();
    beginRip(std::move(plan), *destination(), false);
}

void RipLibrary::beginRip(AudioCDRip plan, QString destination, bool automatically) {
    RipRun run;
    const auto mounted = mountedDiscs().find(plan.disc.id);
    if (mounted != mountedDiscs().end())
        run.mountID = mounted->second;
    insertAutoRipAttempt(plan.disc.id);
    run.automatic = automatically;
    run.eject = automatically || ejectAfterRip();
    run.verify = verifyWithCUETools();
    run.image = saveDiscImage();
    if (automatically)
        run.candidates = candidatesFor(plan, history());
    run.plan = std::move(plan);
    run.destination = std::move(destination);

    setBusy(true);
    setRipping(true);
    setCancelling(false);
    setIssue(std::nullopt);
    setMessage(automatically && !run.candidates.empty() ? QStringLiteral("Checking for a verified rip…")
                                                        : QStringLiteral("Preparing CD rip…"));
    setLastOutput(std::nullopt);

    auto task = TaskHandle<>::start([this, run](CancellationToken token) { return runRip(this, run, token); });
    // The task clears `operation` in its final clean-up; one that already ended must not be stored.
    if (!task.isFinished())
        setOperation(task);
}

void RipLibrary::cancel() {
    if (!ripping() || lastOutput() || !operation())
        return;
    if (progress() && progress()->phase == AudioCDRip::Progress::Phase::saving)
        return;
    setCancelling(true);
    operation()->cancel();
}

void RipLibrary::setAfterSaveFault(AfterSaveFault fault) { afterSaveFault_ = std::move(fault); }

void RipLibrary::updateProgress(AudioCDRip::Progress report) {
    if (const auto &shown = progress()) {
        if (shown->phase == report.phase && shown->index == report.index && shown->fraction() > report.fraction())
            return;
    }
    setProgress(report);
    setMessage(std::nullopt);
}

} // namespace tavro
