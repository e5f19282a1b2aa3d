#pragma once
// The rip plan: which disc and tracks to rip, with which album details, edition, cover and disc
// number; the album folder's name; the progress value the album writer reports.
#include "common/Async.h"
#include "common/BlockingAudioWork.h"
#include "common/Cancellation.h"
#include "metadata/AudioCDMetadata.h"
#include "model/AudioCDDisc.h"
#include "model/LocalFileStamp.h"
#include "model/LocalTrack.h"
#include "rip/AudioCDRipRecord.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace tavro {

class AudioCDRipCleanup;
class AudioCDRipDestination;

struct AudioCDRip {
    struct Progress {
        // Raw values differ in case on purpose: "Reading", "Verifying", "writing", "archiving", "saving".
        // `writing`: the read image's tracks being encoded and checked one by one, after both passes.
        enum class Phase { reading, verifying, writing, archiving, saving };

        static QString rawValue(Phase phase);
        // Exact, case-sensitive match of a raw value; anything else is no phase.
        static std::optional<Phase> phaseFromRawValue(const QString &rawValue);

        Phase phase = Phase::reading;
        int track = 0;            // number of the track being worked on
        int index = 0;            // its position in the plan, from 0
        int count = 0;            // tracks in the plan
        double trackFraction = 0; // part of the current track done, 0 to 1

        // "Reading track 5 · 5 of 12", "Writing and checking track 5 of 12",
        // "Building and verifying disc image…", "Saving verified album…".
        QString label() const;
        // Overall progress, 0 to 1: reading fills the first half, verifying the second; writing fills
        // the whole bar again, track by track.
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

    // ---- Track reading and PCM verification (AudioCDRipAudio.cpp) ----
    // Track files are read and copied in chunks of 256 CD sectors; audio is decoded in buffers of
    // 32,768 frames.
    static constexpr qint64 readChunkBytes = 602'112;
    static constexpr qint64 decodeBufferFrames = 32'768;

    // Progress of one track read: a fraction from 0 to 1; may throw to end the read.
    using ReadProgress = std::function<Task<void>(double)>;

    // Copies one mounted track file (when copyTo is given, to a file created exclusively there)
    // with the page cache dropped, so a second read comes from the disc again, and returns the
    // SHA-256 of its bytes. Each chunk is one job on the disc queue; opening, hashing and closing
    // run on a worker thread. Progress: 0 first, then at most every 0.5 s, never a final 1.
    // Errors: "Couldn’t read track N. ..." (open, uncached read refused, chunk read or copy write),
    // PosixError from creating the copy target, CancellationError, the progress callback's error.
    static Task<QByteArray> read(LocalTrack track, std::optional<QString> copyTo, ReadProgress progress,
                                 CancellationToken token);

    // Decodes exactly `frames` stereo 16-bit 44,100 Hz frames and returns the SHA-256 of the samples
    // (interleaved, little-endian). Without encodeTo the file must be a 16-bit FLAC; with it, a
    // 16-bit AIFF whose samples are encoded at the same time into a new FLAC at encodeTo.
    // checkCancellation runs before every buffer. Blocking.
    // Errors: "<name> does not contain the expected 16-bit CD audio at 44.1 kHz." (wrong format or
    // length), "An audio track ended before all its frames were read.", PosixError (file errors;
    // FlacStreamError for damaged FLAC audio), whatever checkCancellation throws.
    static QByteArray processPCM(const QString &path, qint64 frames, const std::optional<QString> &encodeTo,
                                 const std::function<void()> &checkCancellation);

    // Re-checks a saved track against its recorded frame count and PCM digest, and that the file
    // (a regular file, not a symbolic link) did not change meanwhile. Returns its stamp. Blocking.
    // Errors: "The verified rip file is unavailable.", "The rip file no longer matches its
    // verification report." (also for damaged FLAC audio), processPCM's errors, PosixError from lstat.
    static LocalFileStamp verify(const AudioCDRipRecord::VerifiedTrack &track, const QString &path,
                                 const std::function<void()> &checkCancellation);

    // A digest as lowercase hexadecimal, two digits per byte.
    static QString hex(const QByteArray &digest);

    // ---- FLAC tags, cover picture and metadata rewrite (AudioCDRipFlac.cpp) ----
    struct Picture {
        QByteArray data;  // the cover file as read; saved as the album's cover file
        QString suffix;   // "jpg" or "png"
        QByteArray block; // FLAC PICTURE block body
    };

    // The Vorbis comment entries (KEY=value) of one of the plan's tracks, in their fixed order.
    QStringList tags(const LocalTrack &track) const;

    // The front-cover picture of the plan's artwork: a complete JPEG or PNG of 1 to 5,000,000
    // bytes, judged by content. Nothing for anything else; never fails. Blocking (reads and
    // decodes the image).
    static std::optional<Picture> picture(const std::optional<QString> &artwork);

    // Copies the encoder's FLAC at source to a new file at destination with one Vorbis comment
    // block (vendor "Tavro.VERDAN", these tags) and the picture, if any, in place of the encoder's
    // comments and pictures; audio frames unchanged; synced to disk. Blocking.
    // Errors: "The FLAC encoder did not produce a readable file.", PosixError, cancellation.
    static void writeMetadata(const QString &source, const QString &destination, const QStringList &tags,
                              const std::optional<Picture> &picture, const std::function<void()> &checkCancellation);

    // One track's disc-queue job: encodes the AIFF copy at source into `encoded` while hashing it,
    // rewrites that into `destination` with tags and picture, decodes the result again and returns
    // the PCM digest when both agree. Removes no file.
    // Errors: "The FLAC for track N did not match the CD audio.", and those of processPCM and
    // writeMetadata.
    static QByteArray encodeTrack(BlockingAudioWork::Cancellation &cancellation, const QString &source, qint64 frames,
                                  const QString &encoded, const QString &destination, const QStringList &tags,
                                  const std::optional<Picture> &picture, const LocalTrack &track);
    // The same with any poll (called before every decode buffer and after every copied chunk).
    static QByteArray encodeTrack(const std::function<void()> &checkCancellation, const QString &source, qint64 frames,
                                  const QString &encoded, const QString &destination, const QStringList &tags,
                                  const std::optional<Picture> &picture, const LocalTrack &track);
    // Fault injection for tests: a function run on every tagged track file just before it is
    // decoded and compared with the CD audio (none by default; empty clears it).
    static void setTaggedFileFault(std::function<void(const QString &path)> fault);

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
    // `recordClaim`, when given, is called with each name before its folder is made, and must
    // have made the claim durable when it returns (the save records it in the clean-up journal).
    using ClaimRecorder = std::function<void(const QString &name)>;
    QString publish(const QString &stagingName, const AudioCDRipDestination &destination,
                    CancellationToken token, bool startInMoveMode = false, ClaimRecorder recordClaim = {}) const;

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
