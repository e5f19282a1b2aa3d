/*
 * Holds the ripping state as fields that notify on change, and carries out start-up, history
 * loading and the choice of destination. start() recovers interrupted rips, loads the history,
 * scans the destination and then looks for discs, in that order. The history load is one shared
 * task that several callers can await. Plain state goes through setters that stay silent on an
 * equal value, settings are also written to the store on each assignment, and in-place changes to
 * the scan number and the auto-rip attempts notify without comparing.
 */
#include "library/RipLibrary.h"

#include "common/AppPaths.h"
#include "common/BlockingAudioWork.h"
#include "common/Errors.h"
#include "common/JsonConventions.h"
#include "common/SafeFile.h"
#include "model/AudioCDSpeed.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QUrl>
#include <QVariant>

namespace tavro {

namespace {

// The constructor reads these keys and the setters write them; with a changed name, values already
// stored would no longer be found.
const QString destinationKey = QStringLiteral("destination");
const QString ejectAfterRipKey = QStringLiteral("ejectAfterRip");
const QString autoRipEnabledKey = QStringLiteral("autoRipEnabled");
const QString verifyWithCUEToolsKey = QStringLiteral("verifyWithCUETools");
const QString saveDiscImageKey = QStringLiteral("saveDiscImage");

// Serves the field types that have their own ==. For OptionalTask the compiler prefers the plain
// overload below, as a non-template beats a template on an equal match.
template <typename T>
bool sameValue(const T &a, const T &b) {
    return a == b;
}

// Task handles are the same when they are handles of the same task.
bool sameValue(const RipLibrary::OptionalTask &a, const RipLibrary::OptionalTask &b) {
    // Reached with at least one side empty: two empty handles are the same, an empty and a filled
    // one are not. It also keeps the token comparison from dereferencing an empty optional.
    if (!a || !b)
        return !a && !b;
    return a->token() == b->token();
}

// The stored destination: a file URL (as the library writes it), or an absolute path. Anything
// else is no destination.
std::optional<QString> storedFolder(const QVariant &value) {
    std::optional<QString> path;
    // The stored type is compared exactly, without QVariant conversion, so a number or a list
    // never turns into a path by accident.
    if (value.metaType() == QMetaType::fromType<QUrl>()) {
        const QUrl url = value.toUrl();
        if (url.isLocalFile())
            path = url.toLocalFile();
    } else if (value.metaType() == QMetaType::fromType<QString>()) {
        const QString text = value.toString();
        // destinationChosen() stores the folder as file URL text, so this is the branch its own
        // values take.
        if (text.startsWith(QLatin1String("file:")))
            path = Json::pathFromFileUrl(text);
        else
            path = text;
    }
    // A relative path would depend on the directory the process was started in, so it counts as no
    // destination.
    if (!path || path->isEmpty() || !QDir::isAbsolutePath(*path))
        return std::nullopt;
    return SafeFile::canonicalPath(*path);
}

// A stored Boolean value: a bool, or the text QSettings writes for one in its file format.
std::optional<bool> storedBoolean(const QVariant &value) {
    if (value.metaType() == QMetaType::fromType<bool>())
        return value.toBool();
    // The match is exact: "True" or "1" gives nullopt, and the caller's default decides.
    if (value.metaType() == QMetaType::fromType<QString>()) {
        const QString text = value.toString();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

// Returns as soon as the dialog is shown; the answer comes later through the completion, which
// also runs, with nullopt, when the user cancels.
void presentWithFileDialog(RipLibrary::OpenPanel panel, RipLibrary::OpenPanelCompletion completion) {
    auto *dialog = new QFileDialog(nullptr, panel.title, panel.directory);
    // Nobody else owns the dialog, which has no parent; it deletes itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (panel.chooseFolders) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (!panel.mimeTypes.isEmpty())
            dialog->setMimeTypeFilters(panel.mimeTypes);
    }
    // In Qt's dialog this option turns off creating, renaming and deleting, so it is set exactly
    // when new folders aren't wanted.
    dialog->setOption(QFileDialog::ReadOnly, !panel.canCreateFolders);
    if (!panel.prompt.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, panel.prompt);
    if (!panel.message.isEmpty())
        dialog->setToolTip(panel.message);
    dialog->setModal(false);
    // Shared with the handler, so that the completion runs once even if finished is emitted again.
    auto done = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion, done](int result) {
        if (*done)
            return;
        *done = true;
        std::optional<QString> chosen;
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            chosen = SafeFile::canonicalPath(files.first());
        completion(chosen);
    });
    dialog->show();
}

} // namespace

// Missing arguments get the application's own parts: a null store becomes the user defaults, an
// absent or empty data directory the standard data folder, and an empty eject function the static
// ejectDevice. The fields are then filled directly, so nothing is signalled or written back while
// the object is being built.
RipLibrary::RipLibrary(std::shared_ptr<QSettings> defaults, std::optional<QString> dataDirectory,
                       EjectFunction ejectDisc, QObject *parent)
    : QObject(parent), defaults_(std::move(defaults)), openPanelPresenter_(&presentWithFileDialog) {
    if (!defaults_)
        defaults_ = AppPaths::userDefaults();
    dataDirectory_ = dataDirectory && !dataDirectory->isEmpty() ? SafeFile::canonicalPath(*dataDirectory)
                                                                 : AppPaths::dataFolder();
    cleanup_ = std::make_unique<AudioCDRipCleanup>(dataDirectory_ + QStringLiteral("/Cleanup"));
    speed_ = new AudioCDSpeed(defaults_, this);
    if (ejectDisc) {
        ejectDisc_ = std::move(ejectDisc);
    } else {
        ejectDisc_ = [](AudioCDIdentity identity) { return RipLibrary::ejectDevice(std::move(identity)); };
    }

    // Initial values from the store; these assignments run no setting action.
    destination_ = storedFolder(defaults_->value(destinationKey));
    // A key that was never stored gives an invalid QVariant, which toBool() reads as false, so
    // this setting starts switched off.
    ejectAfterRip_ = defaults_->value(ejectAfterRipKey).toBool();
    autoRipEnabled_ = defaults_->value(autoRipEnabledKey).toBool();
    // This one is on by default. toBool() couldn't tell a missing value from a stored false, hence
    // the optional: nothing stored, or text that is neither "true" nor "false", gives true.
    verifyWithCUETools_ = storedBoolean(defaults_->value(verifyWithCUEToolsKey)).value_or(true);
    saveDiscImage_ = defaults_->value(saveDiscImageKey).toBool();
}

// Releases what the library holds; cancels no task and deletes no file.
RipLibrary::~RipLibrary() = default;

QString RipLibrary::historyFile() const { return dataDirectory_ + QStringLiteral("/Rip History.json"); }

// An empty presenter brings the file dialog back, so openPanelPresenter_ can be called without a
// check.
void RipLibrary::setOpenPanelPresenter(OpenPanelPresenter presenter) {
    openPanelPresenter_ = presenter ? std::move(presenter) : OpenPanelPresenter(&presentWithFileDialog);
}

// ---- Start-up ----

Task<void> RipLibrary::start() {
    // The flag goes up before the first co_await, so a second call made while start-up is
    // suspended returns at once. That call does not wait for the first one to finish.
    if (started_)
        co_return;
    setStarted(true);

    // Staging folders that an interrupted rip left behind go before anything else happens.
    AudioCDRipCleanup journal = *cleanup_;
    auto recovery = journal.recover();
    co_await recovery;

    // Also awaited by every merge, so that nothing merged before the file is loaded replaces it.
    auto loading = historyLoaded();
    co_await loading;

    if (destination_) {
        auto scan = scanHistory(*destination_);
        co_await scan;
    }
    // Raised only after the cleanup, the history and the destination scan, and before the discs
    // are looked for, so the first disc scan already runs with the flag set.
    setReadyForAutoRip(true);
    auto discScan = refresh();
    co_await discScan;
}

// The first caller starts the load and later ones await the same task, so the file is read once
// for each library. The handle stays set after the load, and then the wait has nothing left to do.
Task<void> RipLibrary::historyLoaded() {
    if (!historyLoad_)
        historyLoad_ = TaskHandle<>::start([this](CancellationToken) { return loadHistory(); });
    const TaskHandle<> load = *historyLoad_;
    auto finished = load.finished();
    co_await finished;
}

namespace {

// The problem line's second sentence for a history file of which some records did not decode.
QString unreadableRecordsText(const RipLibrary::StoredHistory &stored) {
    // Takes precedence over the counts below, which would suggest a precision that damaged parts
    // don't allow.
    if (stored.damagedBytes > 0 || stored.cutShort) {
        // Parts where records could not be told apart: how many were lost is not known.
        return stored.records.empty() ? QStringLiteral("None of its records could be read.")
                                      : QStringLiteral("Some of its records couldn’t be read; the others were loaded.");
    }
    // With 8 records loaded and 2 unreadable the total is 10, and the text says "2 of 10". The two
    // texts after that are for a file from which nothing was loaded. loadHistory() calls this only
    // with at least one unreadable record, so the total is never 0.
    const qsizetype unreadable = stored.unreadableRecords;
    const qsizetype total = qsizetype(stored.records.size()) + unreadable;
    if (unreadable < total)
        return QStringLiteral("%1 of %2 records couldn’t be read; the others were loaded.").arg(unreadable).arg(total);
    if (total == 1)
        return QStringLiteral("Its one record couldn’t be read.");
    return QStringLiteral("None of its %1 records could be read.").arg(total);
}

} // namespace

Task<void> RipLibrary::loadHistory() {
    const QString folder = dataDirectory_;
    const QString file = historyFile();
    // Captures the two paths by value, so the job uses no member of the library while it runs.
    auto job = [folder, file](BlockingAudioWork::Cancellation &) {
        // Temporary files of history saves cut short by a crash. No save runs yet: every save of
        // this library waits for this load and runs after it on the same queue, and another copy
        // of the application on this data folder is ruled out by its single-instance lock. The
        // history is the one file written atomically here; other names are the user's files.
        SafeFile::removeAtomicWriteLeftovers(folder, {QFileInfo(file).fileName()});
        return readHistoryFile(file);
    };
    std::optional<StoredHistory> loaded;
    std::exception_ptr failure;
    try {
        auto reading = BlockingAudioWork::run(BlockingAudioWork::reportFiles(), CancellationToken(), job);
        loaded = co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is reported but not thrown on: the load counts as finished, start() goes on, and
    // records already in history_ stay. keepUnreadableHistory_ remembers that the file on disk
    // holds something that wasn't loaded.
    if (!loaded) {
        keepUnreadableHistory_ = true;
        HistoryProblem problem;
        problem.failure = describe(failure);
        problem.line = QStringLiteral("Rip history couldn’t be read. ") + *problem.failure;
        setIssue(problem.line);
        setHistoryProblem(std::move(problem));
        co_return;
    }
    if (loaded->unreadableRecords > 0) {
        // The records that decode are shown; the file itself is kept aside by the first save.
        keepUnreadableHistory_ = true;
        HistoryProblem problem;
        problem.unreadRecords = loaded->unreadableRecords;
        problem.damagedBytes = loaded->damagedBytes;
        problem.cutShort = loaded->cutShort;
        // Built before the records are moved out below, because the text depends on how many were
        // loaded.
        problem.line = QStringLiteral("Rip history couldn’t be read. ") + unreadableRecordsText(*loaded);
        setIssue(problem.line);
        setHistoryProblem(std::move(problem));
    }
    // The records are moved only here, after their last use above. With records on both sides they
    // are merged instead of replaced, and an empty file leaves the present history untouched.
    if (history_.empty()) {
        setHistory(std::move(loaded->records)); // as stored: the first merge sorts it
    } else if (!loaded->records.empty()) {
        // Records given to the library directly before the load stay, over the stored ones.
        setHistory(mergedHistory(std::move(loaded->records), history_));
    }
}

// ---- The destination folder ----

void RipLibrary::chooseDestination() {
    OpenPanel panel;
    panel.title = QStringLiteral("Choose a Folder for Ripped CDs");
    panel.prompt = QStringLiteral("Choose Folder");
    panel.directory = destination_.value_or(AppPaths::musicFolder());
    panel.chooseFolders = true;
    panel.canCreateFolders = true;
    // The answer may come long after this call returns. The QPointer turns null if the library is
    // destroyed first, and the choice is then dropped; a cancelled panel leaves the destination as
    // it was.
    QPointer<RipLibrary> self(this);
    openPanelPresenter_(panel, [self](std::optional<QString> chosen) {
        if (self && chosen)
            self->destinationChosen(*chosen);
    });
}

void RipLibrary::destinationChosen(QString folder) {
    // A choice that arrives during an operation is ignored, so the destination doesn't change
    // under it. The panel isn't modal, so work can begin while it is open.
    if (busy_)
        return;
    // Set before the destination, so that whoever reacts to destinationChanged already sees the
    // scan as running.
    setScanningDestination(true);
    const QString standardized = SafeFile::canonicalPath(folder);
    setDestination(standardized);
    defaults_->setValue(destinationKey, Json::fileUrlString(standardized));
    scanChosenDestination(folder, standardized);
}

// Takes both forms of the path: the scan gets the folder as chosen, while the canonical one is
// what destination_ holds and is compared with. If B is chosen while A is being scanned, A's scan
// finds B there and leaves the flag alone.
Task<void> RipLibrary::scanChosenDestination(QString chosen, QString standardized) {
    auto scan = scanHistory(chosen);
    co_await scan;
    // A later choice's own scan clears the flag.
    if (destination_ != standardized)
        co_return;
    setScanningDestination(false);
    // Asked only after the flag is down, so the decision is made with the scan finished.
    considerAutoRip();
}

// ---- The observation rule ----

#define TAVRO_ASSIGN(field, value, signal)                                                                    \
    do {                                                                                                        \
        if (sameValue(field, value))                                                                            \
            return;                                                                                             \
        field = std::move(value);                                                                               \
        emit signal();                                                                                          \
    } while (false)

// In this and the setters below, an equal value returns early without a signal. Otherwise the
// field is assigned first and the signal follows, so a slot that reads the property gets the new
// value. The parameters are taken by value because the macro moves them into the field.
void RipLibrary::setStarted(bool value) { TAVRO_ASSIGN(started_, value, startedChanged); }
void RipLibrary::setReadyForAutoRip(bool value) { TAVRO_ASSIGN(readyForAutoRip_, value, readyForAutoRipChanged); }
void RipLibrary::setScanningDestination(bool value) {
    TAVRO_ASSIGN(scanningDestination_, value, scanningDestinationChanged);
}
void RipLibrary::setAutoRipAttempts(IdentitySet value) {
    TAVRO_ASSIGN(autoRipAttempts_, value, autoRipAttemptsChanged);
}
void RipLibrary::setMountedDiscs(MountIDs value) { TAVRO_ASSIGN(mountedDiscs_, value, mountedDiscsChanged); }
void RipLibrary::setManuallyMatchedEdition(bool value) {
    TAVRO_ASSIGN(manuallyMatchedEdition_, value, manuallyMatchedEditionChanged);
}
// Compared by token through the sameValue overload, so another handle of the same task gives no
// signal.
void RipLibrary::setMetadataTask(OptionalTask value) { TAVRO_ASSIGN(metadataTask_, value, metadataTaskChanged); }
void RipLibrary::setArtworkTask(OptionalTask value) { TAVRO_ASSIGN(artworkTask_, value, artworkTaskChanged); }
void RipLibrary::setOperation(OptionalTask value) { TAVRO_ASSIGN(operation_, value, operationChanged); }
void RipLibrary::setTemporaryArtwork(OptionalPath value) {
    TAVRO_ASSIGN(temporaryArtwork_, value, temporaryArtworkChanged);
}
void RipLibrary::setDiscs(Discs value) { TAVRO_ASSIGN(discs_, value, discsChanged); }
void RipLibrary::setDisc(OptionalDisc value) { TAVRO_ASSIGN(disc_, value, discChanged); }
void RipLibrary::setScanning(bool value) { TAVRO_ASSIGN(scanning_, value, scanningChanged); }
void RipLibrary::setHistory(History value) { TAVRO_ASSIGN(history_, value, historyChanged); }
void RipLibrary::setEditions(Editions value) { TAVRO_ASSIGN(editions_, value, editionsChanged); }
void RipLibrary::setEditionID(OptionalID value) { TAVRO_ASSIGN(editionID_, value, editionIDChanged); }
void RipLibrary::setLookupAttempt(OptionalAttempt value) { TAVRO_ASSIGN(lookupAttempt_, value, lookupAttemptChanged); }
void RipLibrary::setLoadingArtwork(bool value) { TAVRO_ASSIGN(loadingArtwork_, value, loadingArtworkChanged); }
void RipLibrary::setArtwork(OptionalPath value) { TAVRO_ASSIGN(artwork_, value, artworkChanged); }
void RipLibrary::setDestination(OptionalPath value) { TAVRO_ASSIGN(destination_, value, destinationChanged); }
void RipLibrary::setBusy(bool value) { TAVRO_ASSIGN(busy_, value, busyChanged); }
void RipLibrary::setRipping(bool value) { TAVRO_ASSIGN(ripping_, value, rippingChanged); }
void RipLibrary::setProgress(OptionalProgress value) { TAVRO_ASSIGN(progress_, value, progressChanged); }
void RipLibrary::setCancelling(bool value) { TAVRO_ASSIGN(cancelling_, value, cancellingChanged); }
void RipLibrary::setLastOutput(OptionalPath value) { TAVRO_ASSIGN(lastOutput_, value, lastOutputChanged); }
void RipLibrary::setAlbum(QString value) { TAVRO_ASSIGN(album_, value, albumChanged); }
void RipLibrary::setArtist(QString value) { TAVRO_ASSIGN(artist_, value, artistChanged); }
void RipLibrary::setDiscNumber(int value) { TAVRO_ASSIGN(discNumber_, value, discNumberChanged); }
void RipLibrary::setTracks(Tracks value) { TAVRO_ASSIGN(tracks_, value, tracksChanged); }
void RipLibrary::setIssue(OptionalText value) { TAVRO_ASSIGN(issue_, value, issueChanged); }
void RipLibrary::setMessage(OptionalText value) { TAVRO_ASSIGN(message_, value, messageChanged); }
void RipLibrary::setHistoryProblem(OptionalHistoryProblem value) {
    TAVRO_ASSIGN(historyProblem_, value, historyProblemChanged);
}

#undef TAVRO_ASSIGN

// The settings: the store follows every assignment, equal or not.

template <typename Signal>
static void assignSetting(RipLibrary *library, bool &field, bool value, Signal signal) {
    // Only the signal depends on a change; the calling setter writes to the store either way.
    if (field != value) {
        field = value;
        emit(library->*signal)();
    }
}

void RipLibrary::setEjectAfterRip(bool value) {
    assignSetting(this, ejectAfterRip_, value, &RipLibrary::ejectAfterRipChanged);
    // Writes the field and not the parameter. If a slot sets the option back to false during the
    // signal for true, the field is false by now, and the outer call stores false as well instead
    // of overwriting it with true.
    defaults_->setValue(ejectAfterRipKey, ejectAfterRip_);
}

void RipLibrary::setAutoRipEnabled(bool value) {
    assignSetting(this, autoRipEnabled_, value, &RipLibrary::autoRipEnabledChanged);
    defaults_->setValue(autoRipEnabledKey, autoRipEnabled_);
    // Runs on each assignment, also for an equal value or when the option is switched off.
    considerAutoRip();
}

void RipLibrary::setVerifyWithCUETools(bool value) {
    assignSetting(this, verifyWithCUETools_, value, &RipLibrary::verifyWithCUEToolsChanged);
    defaults_->setValue(verifyWithCUEToolsKey, verifyWithCUETools_);
}

void RipLibrary::setSaveDiscImage(bool value) {
    assignSetting(this, saveDiscImage_, value, &RipLibrary::saveDiscImageChanged);
    defaults_->setValue(saveDiscImageKey, saveDiscImage_);
}

// ---- In-place changes: always notify ----

qint64 RipLibrary::raiseScanID() {
    // The number only goes up here, so a scan can be told from an earlier one by its value.
    ++scanID_;
    emit scanIDChanged();
    return scanID_;
}

// Notifies even when the identity was already in the set and nothing changed.
void RipLibrary::insertAutoRipAttempt(const AudioCDIdentity &identity) {
    autoRipAttempts_.insert(identity);
    emit autoRipAttemptsChanged();
}

// Drops the attempts whose disc is not in the given set and adds none: attempts {A, B} with {B, C}
// present leaves {B}. A disc that was taken out is thus no longer remembered as tried.
void RipLibrary::intersectAutoRipAttempts(const IdentitySet &present) {
    std::erase_if(autoRipAttempts_, [&present](const AudioCDIdentity &identity) { return !present.contains(identity); });
    emit autoRipAttemptsChanged();
}

} // namespace tavro
