#pragma once
// The rip plan: which disc and tracks to rip, with which album details, edition, cover and disc
// number; the album folder's name; the progress value the album writer reports.
#include "common/Async.h"
#include "common/Cancellation.h"
#include "metadata/AudioCDMetadata.h"
#include "model/AudioCDDisc.h"
#include "model/LocalTrack.h"
#include "rip/AudioCDRipRecord.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tavro {

class AudioCDRipCleanup;
class AudioCDRipDestination;

struct AudioCDRip {
    struct Progress {
        // Raw values differ in case on purpose: "Reading", "Verifying", "archiving", "saving".
        enum class Phase { reading, verifying, archiving, saving };

        static QString rawValue(Phase phase);
        // Exact, case-sensitive match of a raw value; anything else is no phase.
        static std::optional<Phase> phaseFromRawValue(const QString &rawValue);

        Phase phase = Phase::reading;
        int track = 0;            // number of the track being worked on
        int index = 0;            // its position in the plan, from 0
        int count = 0;            // tracks in the plan
        double trackFraction = 0; // part of the current track done, 0 to 1

        // "Reading track 5 · 5 of 12", "Building and verifying disc image…", "Saving verified album…".
        QString label() const;
        // Overall progress, 0 to 1: reading fills the first half, verifying the second.
        double fraction() const;

        bool operator==(const Progress &other) const = default;
    };

    // The secure reader's verified scratch image; defined with the track reading code.
    struct SectorImage;

    AudioCDDisc disc;
    std::vector<LocalTrack> tracks; // disc order
    QString album;
    QString albumArtist; // may be empty
    std::optional<AudioCDMetadata> metadata;
    std::optional<QString> artwork; // canonical absolute path of the cover image file
    std::optional<int> discNumberOverride;

    // The override when there is one (unchecked); otherwise the edition's, else the first
    // track's disc number (1 without tracks), raised to 1 when below 2.
    int discNumber() const;
    // "Artist - Album" (or the album alone), sanitised with the fallback "Audio CD", plus
    // " (Disc N)" for a later disc or for any disc of an edition with several.
    QString folderName() const;

    // One safe file-name component: control, format, line and paragraph separator characters and
    // / \ : < > " | ? * become "-", white space and "." are trimmed from both ends, and the result is
    // cut on whole grapheme clusters to at most 180 UTF-8 bytes. Empty results give the fallback.
    static QString fileName(const QString &name, const QString &fallback);
    static constexpr int maxFileNameBytes = 180;

    // The plan of an automatic rip, or none unless every track is available and every edition's
    // normalised credits (album, artist, disc number, each track's title and artist) agree with the
    // first edition's. `editions` is best first; `artwork` is passed when there is one edition.
    static std::optional<AudioCDRip> automatic(const AudioCDDisc &disc, const std::vector<AudioCDMetadata> &editions,
                                               const std::optional<QString> &artwork);

    // Field by field; texts by canonical equivalence.
    bool operator==(const AudioCDRip &other) const;

    // ---- Static operations of the other rip-engine parts (track reading, staged save, ...) ----
    // Declare them below this line; keep the declarations above unchanged.

    // ---- Staged save and the verified album writer (AudioCDRipSave.cpp) ----
    // Include "rip/AudioCDRipSectorImage.h" to call them: it completes SectorImage and WriteArchive.

    // Takes one progress report and returns once it has been taken. As the rip library's sink it
    // never throws; as the callback handed to an extraction it may throw, and the extraction then
    // ends with that error.
    using ProgressCallback = std::function<Task<void>(Progress report)>;
    // The secure reader's extraction: fills the staging folder with its scratch file, reports
    // through the callback (waiting for each call) and returns the image, or none to have the
    // mounted track files read instead.
    using ReadSectors =
        std::function<Task<std::optional<SectorImage>>(QString folder, ProgressCallback progress, CancellationToken token)>;
    // The disc image step: a std::function of (staging folder, verified tracks in plan order, the
    // image's archive data or none, token), no result. Defined with the sector image.
    struct WriteArchive;

    // Rips this plan into a new album folder inside `to` and returns the published folder's path.
    // Tests that the tracks are the mounted disc's and that the disc is still in its drive, journals
    // the rip, stages it in ".Tavro-CD-Rip-<UUID>", runs the album writer and publishes the folder
    // under folderName() or "folderName (n)", n = 2…999, never replacing anything. On any failure
    // after registration the journal removes the staging folder (now, or at its next recovery).
    // `readSectors` and `writeArchive` may be empty (absent); they and `progress` are handed to the
    // album writer unchanged. Errors: UserFacingError, PosixError, CancellationError.
    Task<QString> save(QString to, AudioCDRipCleanup cleanup, ReadSectors readSectors, WriteArchive writeArchive,
                       ProgressCallback progress, CancellationToken token) const;

    // Rip engine only. Fills the empty staging folder `folder` with the verified album: each track's
    // FLAC, the disc image when `writeArchive` is given, the cover, and "Rip Verification.txt" last.
    Task<void> writeVerifiedAlbum(QString folder, AudioCDRipDestination destination, ReadSectors readSectors,
                                  WriteArchive writeArchive, ProgressCallback progress, CancellationToken token) const;

    // Rip engine only; blocking. Moves the staging folder `stagingName` inside the destination to
    // the first free album name and returns the new folder's path. Renames exclusively relative to
    // the destination's descriptor; where the file system cannot, claims the name with an empty
    // folder of its own and renames onto that ("move" mode, which `startInMoveMode` forces).
    QString publish(const QString &stagingName, const AudioCDRipDestination &destination,
                    CancellationToken token, bool startInMoveMode = false) const;

    // The report's contents: the lines before the track lines (the empty line included) and the
    // line of one verified track. `readMethod` holds the sector image's lines, or none for the
    // mounted-track path.
    QStringList reportHeader(const std::optional<QStringList> &readMethod, bool withArchive) const;
    QString reportLine(const AudioCDRipRecord::VerifiedTrack &track) const;
    // The frame count of a track: duration × 44,100 rounded half away from zero.
    static qint64 frameCount(double duration);
    // "NN Title.flac" (the title sanitised, "Track NN" when nothing is left).
    static QString trackFileName(const LocalTrack &track);
};

// Hashes the phase's raw value.
size_t qHash(AudioCDRip::Progress::Phase phase, size_t seed = 0) noexcept;

} // namespace tavro
