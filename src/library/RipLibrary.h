#pragma once
// The application's one model object: the mounted discs, the current disc and its details, the
// editions found for it, the cover, the rip history, the running rip and its status lines, the
// destination folder and the four rip settings. It lives on the GUI thread for the life of the
// process; every field is read and written there only.
//
// Observation: every observed field is a Q_PROPERTY with a NOTIFY signal. Assigning a value equal
// to the current one notifies nobody; assigning a different one emits the field's signal after
// the store. Changes made in place (raising scanID, inserting into or intersecting
// autoRipAttempts) always notify. The four settings run their action (write the key; for
// autoRipEnabled also reconsider an automatic rip) after every assignment, equal or not.
//
// Long-running work is made of tavro::Task coroutines; the tasks the library can cancel or await
// (lookup, cover download, rip or eject) are held as tavro::TaskHandle. A coroutine started by the
// library uses the library until it ends: the library must outlive its tasks (it lives as long as
// the process in the application; tests wait for the tasks before destroying it).
#include "common/Async.h"
#include "common/Cancellation.h"
#include "metadata/AudioCDMetadata.h"
#include "model/AudioCDDisc.h"
#include "model/AudioCDIdentity.h"
#include "model/LocalTrack.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipCleanup.h"
#include "rip/AudioCDRipRecord.h"
#include "rip/CUEToolsVerification.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro {

class AudioCDSpeed;

class RipLibrary : public QObject {
    Q_OBJECT

public:
    // ---- Types of the fields ----
    using Discs = std::vector<AudioCDDisc>;
    using History = std::vector<AudioCDRipRecord>;
    using Editions = std::vector<AudioCDMetadata>;
    using Tracks = std::vector<LocalTrack>;
    using IdentitySet = std::unordered_set<AudioCDIdentity>;
    using MountIDs = std::unordered_map<AudioCDIdentity, QUuid>;
    using OptionalTask = std::optional<TaskHandle<>>;
    using OptionalPath = std::optional<QString>;
    using OptionalText = std::optional<QString>;
    using OptionalID = std::optional<QUuid>;
    using OptionalAttempt = std::optional<int>;
    using OptionalDisc = std::optional<AudioCDDisc>;
    using OptionalProgress = std::optional<AudioCDRip::Progress>;

    // A problem with the stored history that stays in sight until the user dismisses it (disc
    // events and lookups, which reset the problem line, leave it alone): the history file, or some
    // of its records, could not be read, or the last save failed (until a save succeeds).
    struct HistoryProblem {
        // Records (or other parts of the file) that could not be read; 0 when the file as a whole
        // could not be, for `failure`.
        qsizetype unreadRecords = 0;
        // Parts where records could not be told apart, so that their number is not known: their
        // size, and whether the file ends part-way through.
        qint64 damagedBytes = 0;
        bool cutShort = false;
        std::optional<QString> failure;
        // Where the original file was kept aside; none until the first save moves it there.
        std::optional<QString> keptAs;
        // Why the last save failed, in words for the user; none once a save has succeeded.
        std::optional<QString> saveFailure;
        // The problem line the load or a failed save set, which the window need not show twice.
        QString line;
        // "3 records in the rip history couldn’t be read. The original file was kept as “…”."
        QString text() const;
        bool operator==(const HistoryProblem &) const = default;
    };
    using OptionalHistoryProblem = std::optional<HistoryProblem>;

    // Ejects a disc: true when it was ejected, false when the checks before ejecting did not pass
    // (nothing was done); throws when the unmount or the eject itself failed. May be awaited from
    // any coroutine; the default one (ejectDevice) does its blocking work on a worker thread.
    using EjectFunction = std::function<Task<bool>(AudioCDIdentity identity)>;
    // Unmounts the volume at a path and ejects its disc; blocking, throws on failure.
    using UnmountAndEject = std::function<void(const QString &volume)>;

    // A folder or file chooser. The presenter shows it without blocking and calls `completion`
    // once, on the GUI thread, with the chosen path (canonical, absolute), or none when the user
    // cancelled. The default presenter is a non-modal QFileDialog; tests inject their own.
    struct OpenPanel {
        QString title;
        QString message;
        QString prompt;              // the accept button's text
        QString directory;           // the starting folder
        bool chooseFolders = false;  // folders only; otherwise one existing file
        bool canCreateFolders = false;
        QStringList mimeTypes;       // allowed file types when choosing a file; empty: any
    };
    using OpenPanelCompletion = std::function<void(std::optional<QString> chosen)>;
    using OpenPanelPresenter = std::function<void(OpenPanel panel, OpenPanelCompletion completion)>;

    // ---- The observed fields, in declaration order ----
    // Library bookkeeping (the window does not read these; the quit path awaits `operation`).
    Q_PROPERTY(bool started READ started NOTIFY startedChanged)
    Q_PROPERTY(bool readyForAutoRip READ readyForAutoRip NOTIFY readyForAutoRipChanged)
    Q_PROPERTY(bool scanningDestination READ scanningDestination NOTIFY scanningDestinationChanged)
    Q_PROPERTY(IdentitySet autoRipAttempts READ autoRipAttempts NOTIFY autoRipAttemptsChanged)
    Q_PROPERTY(MountIDs mountedDiscs READ mountedDiscs NOTIFY mountedDiscsChanged)
    Q_PROPERTY(qint64 scanID READ scanID NOTIFY scanIDChanged)
    Q_PROPERTY(bool manuallyMatchedEdition READ manuallyMatchedEdition NOTIFY manuallyMatchedEditionChanged)
    Q_PROPERTY(OptionalTask metadataTask READ metadataTask NOTIFY metadataTaskChanged)
    Q_PROPERTY(OptionalTask artworkTask READ artworkTask NOTIFY artworkTaskChanged)
    Q_PROPERTY(OptionalTask operation READ operation NOTIFY operationChanged)
    Q_PROPERTY(OptionalPath temporaryArtwork READ temporaryArtwork NOTIFY temporaryArtworkChanged)
    // What the window shows and edits.
    Q_PROPERTY(Discs discs READ discs NOTIFY discsChanged)
    Q_PROPERTY(OptionalDisc disc READ disc NOTIFY discChanged)
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
    Q_PROPERTY(History history READ history NOTIFY historyChanged)
    Q_PROPERTY(Editions editions READ editions NOTIFY editionsChanged)
    Q_PROPERTY(OptionalID editionID READ editionID NOTIFY editionIDChanged)
    Q_PROPERTY(OptionalAttempt lookupAttempt READ lookupAttempt NOTIFY lookupAttemptChanged)
    Q_PROPERTY(bool loadingArtwork READ loadingArtwork NOTIFY loadingArtworkChanged)
    Q_PROPERTY(OptionalPath artwork READ artwork NOTIFY artworkChanged)
    Q_PROPERTY(OptionalPath destination READ destination NOTIFY destinationChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool ripping READ ripping NOTIFY rippingChanged)
    Q_PROPERTY(OptionalProgress progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool cancelling READ cancelling NOTIFY cancellingChanged)
    Q_PROPERTY(OptionalPath lastOutput READ lastOutput NOTIFY lastOutputChanged)
    Q_PROPERTY(QString album READ album WRITE setAlbum NOTIFY albumChanged)
    Q_PROPERTY(QString artist READ artist WRITE setArtist NOTIFY artistChanged)
    Q_PROPERTY(int discNumber READ discNumber WRITE setDiscNumber NOTIFY discNumberChanged)
    Q_PROPERTY(Tracks tracks READ tracks WRITE setTracks NOTIFY tracksChanged)
    Q_PROPERTY(OptionalText issue READ issue WRITE setIssue NOTIFY issueChanged)
    Q_PROPERTY(OptionalText message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(OptionalHistoryProblem historyProblem READ historyProblem NOTIFY historyProblemChanged)
    // The rip settings (user-defaults keys of the same names).
    Q_PROPERTY(bool ejectAfterRip READ ejectAfterRip WRITE setEjectAfterRip NOTIFY ejectAfterRipChanged)
    Q_PROPERTY(bool autoRipEnabled READ autoRipEnabled WRITE setAutoRipEnabled NOTIFY autoRipEnabledChanged)
    Q_PROPERTY(bool verifyWithCUETools READ verifyWithCUETools WRITE setVerifyWithCUETools NOTIFY verifyWithCUEToolsChanged)
    Q_PROPERTY(bool saveDiscImage READ saveDiscImage WRITE setSaveDiscImage NOTIFY saveDiscImageChanged)

    // ======================================================================================
    // Creation, settings, start-up and the destination folder
    // ======================================================================================

    // `defaults`: the user defaults (AppPaths::userDefaults() in the application).
    // `dataDirectory`: the data folder; none gives AppPaths::dataFolder() ("Tavro CD Ripper" in the
    // user's data folder). `ejectDisc`: the eject function; empty gives ejectDevice.
    // Creates no folder and no file; reads the destination and the settings from `defaults`.
    explicit RipLibrary(std::shared_ptr<QSettings> defaults, std::optional<QString> dataDirectory = std::nullopt,
                        EjectFunction ejectDisc = {}, QObject *parent = nullptr);
    ~RipLibrary() override;

    // Constant fields.
    const QString &dataDirectory() const { return dataDirectory_; }
    const std::shared_ptr<QSettings> &defaults() const { return defaults_; }
    // The clean-up journal: the folder "Cleanup" of the data folder.
    const AudioCDRipCleanup &cleanup() const { return *cleanup_; }
    // The drive-speed guard around a rip, made from `defaults`.
    AudioCDSpeed &speed() const { return *speed_; }
    const EjectFunction &ejectDisc() const { return ejectDisc_; }
    // "Rip History.json" in the data folder.
    QString historyFile() const;

    // The folder chooser used by chooseDestination, importHistory and chooseArtwork.
    void setOpenPanelPresenter(OpenPanelPresenter presenter);
    const OpenPanelPresenter &openPanelPresenter() const { return openPanelPresenter_; }

    // Runs once (later calls return at once): recovers the clean-up journal, loads the history
    // file, scans the stored destination for rips, becomes ready for automatic ripping and scans
    // the discs. Never fails.
    Task<void> start();

    // Shows the destination folder chooser and returns at once; the choice is applied when the
    // chooser closes (destinationChosen).
    void chooseDestination();
    // Applies a folder chosen in the destination chooser: ignored while busy; otherwise becomes the
    // destination (stored under "destination") and is scanned for rips.
    void destinationChosen(QString folder);

    // ======================================================================================
    // Rip history
    // ======================================================================================

    // Merges records into the history (newest first; a record replaces the one of its folder),
    // after the history file has been loaded (the first merge loads it when start-up has not), and
    // saves the file when the history changed. Never fails: a failed save sets `issue`.
    Task<void> remember(std::vector<AudioCDRipRecord> records);
    // Reads the rips of one folder (the album folder itself, else its direct subfolders), merges
    // them into the history, and returns how many were found.
    Task<qint64> scanHistory(QString folder);
    // Shows the history import chooser and returns at once (historyImportChosen on a choice).
    void importHistory();
    // Imports the rips of a chosen folder and says in `message` whether any were found.
    void historyImportChosen(QString folder);
    // Takes the history problem out of sight (and the problem line, while it still says the same).
    void dismissHistoryProblem();
    // The earlier rip of the current disc, by table-of-contents digest or MusicBrainz disc ID.
    std::optional<AudioCDRipRecord> previousRip() const;
    // What a history file holds: the records that decode, in file order, and how many did not.
    struct StoredHistory {
        History records;
        // Lost: records counted one by one, then parts where records could not be told apart
        // (see HistoryProblem); unreadableRecords is at least 1 whenever anything was lost.
        qsizetype unreadableRecords = 0;
        qint64 damagedBytes = 0;
        bool cutShort = false;
    };
    // The records of a history file ("Rip History.json"); none when there is no file. A record
    // that does not decode, or that is not one this program wrote (tracks that contradict each
    // other, a key twice, control characters in a string), is left out and counted; after text
    // that does not parse, reading goes on at the next record. Throws when the file cannot be read
    // (not a regular file, a symbolic link, larger than 256 MiB) or does not begin as a JSON array.
    // Blocking.
    static StoredHistory readHistoryFile(const QString &file);
    // What a save found of a history file that had failed to load, as far as it got.
    struct HistoryReread {
        History records; // the stored records that read at the save
        bool complete = false;
        qsizetype unreadRecords = 0;
        qint64 damagedBytes = 0; // where records cannot be told apart
        bool cutShort = false;
        std::optional<QString> keptAs; // where the original was kept aside
    };
    // Writes `list` to the history file atomically, creating its folder. With `keepUnreadable`
    // (the file failed to load, in full or in part) the file is read again first: what reads is
    // merged in, and a file that still does not read in full is kept under an aside name before
    // it is replaced. Throws when the file was not replaced. Blocking.
    static void writeHistoryFile(const QString &file, const History &list, bool keepUnreadable, HistoryReread &reread);
    // History order: later date first; equal dates by folder path as text.
    static bool historyOrder(const AudioCDRipRecord &a, const AudioCDRipRecord &b);
    // `records` merged into `history`: one record per folder (a given record replaces the one of
    // its folder, of two given ones the later wins), in history order.
    static History mergedHistory(History history, std::vector<AudioCDRipRecord> records);

    // ======================================================================================
    // Disc tracking and selection
    // ======================================================================================

    // Rescans the mounted audio CDs on the disc queue and applies the result when no newer rescan
    // began meanwhile: discs, mount IDs, automatic-rip attempts, the selection (when idle), then
    // considers an automatic rip.
    Task<void> refresh();
    // A volume was unmounted: forgets its mount IDs and automatic-rip attempts; clears the
    // selection when that disc's lookup is running.
    void volumeDidUnmount(QString volume);
    // Makes the disc with this identity current (none: no current disc) and resets the details,
    // editions, cover and status lines to the disc's own; starts its lookup. Ignored while busy
    // and for the identity that is already current.
    void select(std::optional<AudioCDIdentity> id);

    // ======================================================================================
    // Eject
    // ======================================================================================

    // Ejects the current disc in a task held in `operation` (not while busy or without a disc).
    void eject();
    // The default eject function: when the volume still is an audio CD with the identity's table
    // of contents (and the identity's drive still holds the same medium), unmounts and ejects it
    // with AudioCDMounter::unmountAndEject on a worker thread.
    static Task<bool> ejectDevice(AudioCDIdentity identity);
    // The same with another unmount-and-eject step (tests).
    static Task<bool> ejectDevice(AudioCDIdentity identity, UnmountAndEject unmountAndEject);
    // Selects the first remaining disc, keeping `message`, `issue` and `lastOutput`.
    void selectAfterEjection();

    // ======================================================================================
    // Automatic ripping
    // ======================================================================================

    // Whether a rip of the current disc may begin now (not busy, not scanning, no lookup running,
    // a destination, a current disc with all its audio tracks, some tracks, a non-blank album).
    bool canRip() const;
    // The automatic-rip status line under the rip settings; none when there is nothing to say.
    std::optional<QString> autoRipStatus() const;
    // Begins an automatic rip when every condition holds; otherwise does nothing, silently.
    void considerAutoRip();
    // The plan of an automatic rip of `disc`, or none when the shown details are not exactly the
    // top-ranked edition's (or the edition came from the manual search).
    std::optional<AudioCDRip> automaticRequest(const AudioCDDisc &disc) const;
    // The disc's own tracks as applying `edition` shows them: each track with a matching edition
    // track (same position as its number) takes that track's title and artist and the edition's
    // disc number, release ID, catalogue numbers and release year; the others stay as they are.
    static Tracks editionTracks(const Tracks &discTracks, const AudioCDMetadata &edition);
    // The edition's year: the first four characters of its edition date (else its first release
    // date) read as a decimal integer with an optional sign; none when they are not one.
    static std::optional<int> releaseYear(const AudioCDMetadata &edition);

    // ======================================================================================
    // Edition lookup and disc details
    // ======================================================================================

    // Starts the MusicBrainz lookup of the current disc when none runs, the library is idle and the
    // disc has a disc ID; the task is held in `metadataTask`.
    void lookup();
    // Shows the details of the edition with this release ID (none: the disc's own details) and
    // starts its cover download.
    void applyEdition(std::optional<QUuid> releaseID);
    // Takes an edition found with the album search for the disc it was found for; false when that
    // disc is no longer current, has no mount ID, or its track numbers don't match.
    bool useManualEdition(AudioCDMetadata edition, AudioCDIdentity disc);
    // Whether the album search may be offered.
    bool canSearchAlbum() const;
    // Whether the shown details are still the current disc's own (no edition, no cover, unedited).
    bool hasUneditedDiscDetails() const;

    // What the lookup hands to AudioCDMetadata::lookup: the request service (the MusicBrainz
    // request gate), the wait service (sleepFor) and the reply cache folder
    // (AudioCDMetadata::cacheFolder(); none: no cache). Tests replace them.
    struct LookupServices {
        AudioCDMetadata::Download download;
        AudioCDMetadata::Sleep sleep;
        std::optional<QString> cacheDirectory;
    };
    static LookupServices defaultLookupServices();
    void setLookupServices(LookupServices services);

    // ======================================================================================
    // Cover art
    // ======================================================================================

    // The cover download of an applied edition: tries the edition's cover addresses in order and
    // makes the first acceptable image the cover, while `editionID` still is `releaseID`. Held in
    // `artworkTask`; `loadingArtwork` is set by the caller (applyEdition).
    Task<void> downloadArtwork(AudioCDMetadata edition, QUuid releaseID, CancellationToken token);
    // Shows the cover chooser and returns at once (artworkChosen on a choice).
    void chooseArtwork();
    // Applies a cover file chosen by the user (ignored while busy; refused with `issue` when not an
    // acceptable cover).
    void artworkChosen(QString file);
    // Makes `file` the cover (none removes it), after stopping a running download and deleting the
    // downloaded file.
    void replaceArtwork(std::optional<QString> file);
    // "jpg" or "png" for a complete JPEG or PNG image of 1 to 5,000,000 bytes, judged by content;
    // none for anything else.
    static std::optional<QString> validArtwork(const QString &file);
    // The longest one cover address may take to download, however steadily its data moves, so that
    // a trickling server cannot hold `loadingArtwork` (60 seconds; tests shorten it).
    std::chrono::milliseconds coverDownloadLimit() const { return coverDownloadLimit_; }
    void setCoverDownloadLimit(std::chrono::milliseconds limit) { coverDownloadLimit_ = limit; }

    // ======================================================================================
    // Rip run
    // ======================================================================================

    // Starts a manual rip of the current disc with the shown details, or does nothing.
    void rip();
    // Begins a rip: mount ID, automatic-rip attempt, settings snapshot, candidates (automatic
    // only), the running-rip state, and the rip task held in `operation`.
    void beginRip(AudioCDRip plan, QString destination, bool automatically);
    // Requests cancellation of the running rip (only before anything was saved).
    void cancel();
    // Publishes a progress report unless it moves backwards within the same phase and track.
    void updateProgress(AudioCDRip::Progress report);

    // The steps of a rip after its album was saved, in order. When one of them fails, the rip
    // still ends with its final clean-up and the problem line names the step and the failure.
    enum class AfterSaveStep { remember, checkCUETools, eject, refresh };
    // Tests only: called as each step begins (remember only with a record, the check only when it
    // runs); what it throws fails that step.
    using AfterSaveFault = std::function<void(AfterSaveStep step)>;
    void setAfterSaveFault(AfterSaveFault fault);
    const AfterSaveFault &afterSaveFault() const { return afterSaveFault_; }

    // ======================================================================================
    // Verified copy detection
    // ======================================================================================

    // The first candidate whose album folder still holds an unchanged, complete rip of this plan's
    // disc, album and disc number (and, with requireArchive, its verified disc image), read again
    // from its report; none when no candidate passes. One job on the report-files queue. Throws
    // only CancellationError.
    static Task<std::optional<AudioCDRipRecord>> verifiedCopy(AudioCDRip plan, std::vector<AudioCDRipRecord> candidates,
                                                              bool requireArchive, CancellationToken token);
    // verifiedCopy's blocking body. `checkCancellation` runs before each candidate and inside the
    // file checks; a CancellationError it throws passes on, every other failure rejects a candidate.
    static std::optional<AudioCDRipRecord> findVerifiedCopy(const AudioCDRip &plan,
                                                            const std::vector<AudioCDRipRecord> &candidates,
                                                            bool requireArchive,
                                                            const std::function<void()> &checkCancellation);

    // ======================================================================================
    // CUETools check after a rip
    // ======================================================================================

    // Checks a saved rip against the CUETools database (or says that the layout isn't supported),
    // writes the two CUETools report files when `writeReport`, and returns the outcome. Never fails.
    Task<CUEToolsVerification::Outcome> checkCUETools(AudioCDRipRecord record,
                                                      std::optional<CUEToolsVerification::Layout> layout,
                                                      bool writeReport);

    // ======================================================================================
    // Field accessors
    // ======================================================================================

    bool started() const { return started_; }
    bool readyForAutoRip() const { return readyForAutoRip_; }
    bool scanningDestination() const { return scanningDestination_; }
    const IdentitySet &autoRipAttempts() const { return autoRipAttempts_; }
    const MountIDs &mountedDiscs() const { return mountedDiscs_; }
    qint64 scanID() const { return scanID_; }
    bool manuallyMatchedEdition() const { return manuallyMatchedEdition_; }
    const OptionalTask &metadataTask() const { return metadataTask_; }
    const OptionalTask &artworkTask() const { return artworkTask_; }
    const OptionalTask &operation() const { return operation_; }
    const OptionalPath &temporaryArtwork() const { return temporaryArtwork_; }
    const Discs &discs() const { return discs_; }
    const OptionalDisc &disc() const { return disc_; }
    bool scanning() const { return scanning_; }
    const History &history() const { return history_; }
    const Editions &editions() const { return editions_; }
    const OptionalID &editionID() const { return editionID_; }
    const OptionalAttempt &lookupAttempt() const { return lookupAttempt_; }
    bool loadingArtwork() const { return loadingArtwork_; }
    const OptionalPath &artwork() const { return artwork_; }
    const OptionalPath &destination() const { return destination_; }
    bool busy() const { return busy_; }
    bool ripping() const { return ripping_; }
    const OptionalProgress &progress() const { return progress_; }
    bool cancelling() const { return cancelling_; }
    const OptionalPath &lastOutput() const { return lastOutput_; }
    const QString &album() const { return album_; }
    const QString &artist() const { return artist_; }
    int discNumber() const { return discNumber_; }
    const Tracks &tracks() const { return tracks_; }
    const OptionalText &issue() const { return issue_; }
    const OptionalText &message() const { return message_; }
    const OptionalHistoryProblem &historyProblem() const { return historyProblem_; }
    bool ejectAfterRip() const { return ejectAfterRip_; }
    bool autoRipEnabled() const { return autoRipEnabled_; }
    bool verifyWithCUETools() const { return verifyWithCUETools_; }
    bool saveDiscImage() const { return saveDiscImage_; }

    // Setters follow the observation rule: an equal value is stored silently. The window writes
    // album, artist, discNumber, tracks, issue (clears it) and the four settings; the other setters
    // are for the library's own operations.
    void setStarted(bool value);
    void setReadyForAutoRip(bool value);
    void setScanningDestination(bool value);
    void setAutoRipAttempts(IdentitySet value);
    void setMountedDiscs(MountIDs value);
    void setManuallyMatchedEdition(bool value);
    void setMetadataTask(OptionalTask value);
    void setArtworkTask(OptionalTask value);
    void setOperation(OptionalTask value);
    void setTemporaryArtwork(OptionalPath value);
    void setDiscs(Discs value);
    void setDisc(OptionalDisc value);
    void setScanning(bool value);
    void setHistory(History value);
    void setEditions(Editions value);
    void setEditionID(OptionalID value);
    void setLookupAttempt(OptionalAttempt value);
    void setLoadingArtwork(bool value);
    void setArtwork(OptionalPath value);
    void setDestination(OptionalPath value);
    void setBusy(bool value);
    void setRipping(bool value);
    void setProgress(OptionalProgress value);
    void setCancelling(bool value);
    void setLastOutput(OptionalPath value);
    void setAlbum(QString value);
    void setArtist(QString value);
    void setDiscNumber(int value);
    void setTracks(Tracks value);
    void setIssue(OptionalText value);
    void setMessage(OptionalText value);
    void setHistoryProblem(OptionalHistoryProblem value);
    // The settings: store by the rule, then write the key (autoRipEnabled also reconsiders an
    // automatic rip), on every assignment.
    void setEjectAfterRip(bool value);
    void setAutoRipEnabled(bool value);
    void setVerifyWithCUETools(bool value);
    void setSaveDiscImage(bool value);

    // In-place changes; they always notify.
    // Raises scanID by one and returns the new value.
    qint64 raiseScanID();
    void insertAutoRipAttempt(const AudioCDIdentity &identity);
    void intersectAutoRipAttempts(const IdentitySet &present);

signals:
    void startedChanged();
    void readyForAutoRipChanged();
    void scanningDestinationChanged();
    void autoRipAttemptsChanged();
    void mountedDiscsChanged();
    void scanIDChanged();
    void manuallyMatchedEditionChanged();
    void metadataTaskChanged();
    void artworkTaskChanged();
    void operationChanged();
    void temporaryArtworkChanged();
    void discsChanged();
    void discChanged();
    void scanningChanged();
    void historyChanged();
    void editionsChanged();
    void editionIDChanged();
    void lookupAttemptChanged();
    void loadingArtworkChanged();
    void artworkChanged();
    void destinationChanged();
    void busyChanged();
    void rippingChanged();
    void progressChanged();
    void cancellingChanged();
    void lastOutputChanged();
    void albumChanged();
    void artistChanged();
    void discNumberChanged();
    void tracksChanged();
    void issueChanged();
    void messageChanged();
    void historyProblemChanged();
    void ejectAfterRipChanged();
    void autoRipEnabledChanged();
    void verifyWithCUEToolsChanged();
    void saveDiscImageChanged();

private:
    // Helpers of start-up, history, disc tracking and eject.
    Task<void> scanChosenDestination(QString chosen, QString standardized);
    Task<void> saveHistory(History list);
    // Loads the history file once, whoever asks first (start-up or a merge), and waits for it.
    Task<void> historyLoaded();
    Task<void> loadHistory();
    std::optional<TaskHandle<>> historyLoad_;
    Task<void> importFolder(QString folder);
    Task<void> ejectTask(AudioCDIdentity identity);
    // The history file could not be read, or not all of it, when it was loaded: the first save
    // reads it again, merges what it holds and, when still not all of it reads, keeps it under
    // an aside name before replacing it. Stays set until a save succeeds.
    bool keepUnreadableHistory_ = false;

    // Constant fields.
    QString dataDirectory_;
    std::shared_ptr<QSettings> defaults_;
    std::unique_ptr<AudioCDRipCleanup> cleanup_;
    AudioCDSpeed *speed_ = nullptr; // child object
    EjectFunction ejectDisc_;
    OpenPanelPresenter openPanelPresenter_;

    // Observed fields with their initial values.
    bool started_ = false;
    bool readyForAutoRip_ = false;
    bool scanningDestination_ = false;
    IdentitySet autoRipAttempts_;
    MountIDs mountedDiscs_;
    qint64 scanID_ = 0;
    bool manuallyMatchedEdition_ = false;
    OptionalTask metadataTask_;
    OptionalTask artworkTask_;
    OptionalTask operation_;
    OptionalPath temporaryArtwork_;
    Discs discs_;
    OptionalDisc disc_;
    bool scanning_ = true;
    History history_;
    Editions editions_;
    OptionalID editionID_;
    OptionalAttempt lookupAttempt_;
    bool loadingArtwork_ = false;
    OptionalPath artwork_;
    OptionalPath destination_;
    bool busy_ = false;
    bool ripping_ = false;
    OptionalProgress progress_;
    bool cancelling_ = false;
    OptionalPath lastOutput_;
    QString album_;
    QString artist_;
    int discNumber_ = 1;
    Tracks tracks_;
    OptionalText issue_;
    OptionalText message_;
    OptionalHistoryProblem historyProblem_;
    bool ejectAfterRip_ = false;
    bool autoRipEnabled_ = false;
    bool verifyWithCUETools_ = true;
    bool saveDiscImage_ = false;

    AfterSaveFault afterSaveFault_;

    // Edition lookup and cover art.
    LookupServices lookupServices_ = defaultLookupServices();
    // Raised by every cover change and cover choice, so that a chosen file whose check ends after a
    // later change is dropped.
    quint64 artworkGeneration_ = 0;
    std::chrono::milliseconds coverDownloadLimit_{60000};
    Task<void> checkChosenArtwork(QString file, quint64 generation);
};

} // namespace tavro
