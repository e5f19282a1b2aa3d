#pragma once
// The secure reader: reads the whole audio area of the inserted disc straight from the drive into
// one scratch file of raw CD-DA sectors and accepts a sector only once it was read the same way
// twice. Two passes over the audio area with differently placed block borders; every sector that
// either pass failed to read, that the drive flagged in its C2 pointers, or whose two reads differ
// is re-read, the drive's cache displaced before each try, until two clean reads agree (at most
// eight tries); neighbouring doubtful sectors are re-read together, one displacement per try
// serving all of them. The few sectors just outside the audio area that the read-offset correction
// pulls into the tracks are read twice and kept only when both reads agree; with the disc image,
// the audio before track 1 is captured and verified the same way.
//
// Only the reader entry (MacCDSectorDevice::reader) builds a reader. All drive access and every
// read or write of the scratch file runs as one job at a time on BlockingAudioWork::disc(); the
// extraction itself is a coroutine that awaits each job and each progress report in turn.
#include "common/Async.h"
#include "common/BlockingAudioWork.h"
#include "common/Cancellation.h"
#include "platform/SectorRange.h"
#include "reader/CDAudioProgram.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipSectorImage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace tavro {

struct SecureCDReader {
    // One sector as read.
    struct Sector {
        // 2,352 bytes: 588 stereo frames, left then right 16-bit sample, big-endian once the read
        // has applied the drive's byte order.
        QByteArray audio;
        // The drive flagged the sector in its C2 error pointers; false when they were not read.
        bool reportedError = false;

        bool operator==(const Sector &other) const = default;
    };

    // One raw read of 1 to 256 sectors (extraction asks for at most 64): one sector per sector of
    // the range, in order. Throws PosixError (ENODEV: medium gone or changed; ENXIO: drive gone;
    // anything else counts as an ordinary failed read) or CancellationError. Called on the disc
    // queue's thread.
    using Read = std::function<std::vector<Sector>(SectorRange sectors)>;
    // Reads elsewhere on the disc so that the drive's cache no longer holds any sector of `around`;
    // returns how many sectors it read. Throws only CancellationError (polling the flag) and
    // PosixError ENODEV or ENXIO.
    using DisplaceCache = std::function<qint64(SectorRange around, const BlockingAudioWork::Cancellation &cancellation)>;
    // 96 raw subchannel bytes per sector of the range; the drive's errors as PosixError.
    using ReadSubchannel = std::function<QByteArray(SectorRange sectors)>;

    CDAudioProgram program;
    QString driveName;                // vendor and product, for the report only
    std::optional<qint64> correction; // read-offset correction in stereo frames; none when unknown
    bool usesC2 = false;              // reads ask for C2 pointers; for the report only
    // The drive's read buffer in kilobytes as the drive states it; none when it does not. Without
    // it no repeated read can be shown to have reached the disc rather than the drive's cache.
    std::optional<quint32> bufferKilobytes;
    Read read;
    DisplaceCache displaceCache;

    // Limits of the algorithm.
    static constexpr qint64 passOneBlock = 64;      // pass 1 blocks start at each track's start
    static constexpr qint64 passTwoFirstBlock = 32; // pass 2 starts with a half block: borders shift
    static constexpr qint64 blockSectors = 64;      // every block after the first
    static constexpr int confirmationTries = 8;
    // Doubtful sectors re-read together: at most this many in one run, the next joining when it
    // lies within a displacement of the run's last one (and the run's span leaves room for a full
    // displacement, runSpan()). Within a try, sectors this close are read in one request.
    static constexpr qint64 runSectors = 1024;
    static constexpr qint64 rereadGap = 32;
    static constexpr qint64 shortDiscSectors = 4096;  // the smallest budget of one cache displacement
    static constexpr qint64 displacementMargin = 256; // one request that may fail
    static constexpr qint64 maxCorrection = 5880;     // 10 sectors of frames, either way
    static inline const QString scratchFileName = QStringLiteral("cd-sectors.pcm");
    // Added to the message of a sector that could not be verified when its re-reads may not have
    // reached the disc: the disc is then not the only suspect.
    static inline const QString cacheClause = QStringLiteral(" (the drive’s cache may have held the sector)");

    // The drive's cache. A read repeats another independently only when the cache no longer holds
    // the sector. Reading twice the cache's sectors elsewhere, each once, misses the cache at least
    // a cache's worth of times whatever it held and whichever entries a hit keeps, so nothing it
    // held before survives: that is what one displacement must read.
    static std::optional<qint64> bufferSectors(std::optional<quint32> kilobytes); // rounded up; none for none or 0
    static qint64 evictingSectors(qint64 bufferSectors) { return 2 * bufferSectors; }
    // Sectors one displacement reads: 4,096, or more for a large stated buffer. An audio area up to
    // this many sectors gets one displacement between the two passes ("short disc").
    static qint64 displacementSectors(std::optional<qint64> bufferSectors) {
        return bufferSectors ? std::max(shortDiscSectors, evictingSectors(*bufferSectors) + displacementMargin)
                             : shortDiscSectors;
    }
    // displacementSectors for this drive's stated buffer.
    qint64 displacementBudget() const { return displacementSectors(bufferSectors(bufferKilobytes)); }

    // Whether the repeated reads (pass 2, the re-reads) reached the disc rather than the drive's
    // cache: only when the drive states its buffer and every displacement, pass 1 to pass 2
    // included, read all of displacementSectors. Twice the stated buffer is not enough: a drive
    // may state less than it caches, and the 4,096 sectors cover the caches real drives have.
    // When a displacement fell short, why: a stated buffer as large as the audio area may hold all
    // of it; else a disc whose sectors up to the lead-out, less the ones a displacement leaves
    // unread, are fewer than displacementSectors is too short; else read errors stopped it.
    // Unknown when the drive states no buffer size.
    enum class Repeats { independent, discTooShort, cacheMayHoldDisc, readErrors, cacheUnknown };
    // What repeated reads separated by displacements of at least `leastDisplaced` sectors show.
    Repeats repeatsAfter(qint64 leastDisplaced) const;
    // The sectors around the displaced one that a displacement leaves unread (reading them would
    // bring it back into the cache).
    static constexpr qint64 displacementGap = 33;
    // The widest span of sectors one run may cover: a displacement around it must still find a
    // full displacementSectors elsewhere on the disc (from sector 0 up to the lead-out), as one
    // around a single sector would. 1 when the disc is too short even for that.
    qint64 runSpan() const;

    // A sector to confirm and the number of its track (for the failure's message).
    struct Doubtful {
        qint64 sector = 0;
        int track = 0;
    };

    // Reads the disc into a new "cd-sectors.pcm" in `in` (never overwriting; never deleted here,
    // not even on failure) and returns its sector image. With `includeArchive` the scratch file
    // starts at sector 0 and holds the verified audio before track 1 when it could be captured,
    // and the image carries the disc-image values (index positions from `readSubchannel`, which
    // may be empty). `progress` is awaited before every block of both passes; its failure ends the
    // extraction. The scratch file is synchronised to disk before the image is built.
    // Errors: PosixError EINVAL (correction beyond ±5,880 frames; nothing is created), the file
    // system's error for the scratch file (EEXIST when it exists), ENODEV or ENXIO from the drive,
    // EIO for a short read-back; UserFacingError "Track N, CD sector S: repeated reads couldn’t
    // verify the audio." (with cacheClause before the full stop when the re-reads were not shown
    // independent); CancellationError; whatever `progress` throws.
    Task<AudioCDRip::SectorImage> extract(QString in, bool includeArchive, ReadSubchannel readSubchannel,
                                          AudioCDRip::ProgressCallback progress, CancellationToken token) const;

    // What one extraction found, in the terms the sector image is built from. Sector numbers are
    // logical addresses; frames are stereo sample frames from the start of sector 0.
    struct Extraction {
        QString scratchFile;       // path of "cd-sectors.pcm"
        bool includeArchive = false;
        qint64 correction = 0;     // c: the correction, 0 when there is none
        qint64 wantedStart = 0;    // frames the tracks consist of after correction:
        qint64 wantedEnd = 0;      //   [start × 588 + c, end × 588 + c)
        SectorRange readSectors;   // read start up to read end: the audio area and its edges
        qint64 base = 0;           // the sector stored at byte 0 of the scratch file
        SectorRange available;     // the sectors the scratch file holds verified (pregap aside)
        bool pregapCaptured = false; // sectors 0 up to start hold the verified audio before track 1
        qint64 confirmed = 0;      // sectors pass 2 had confirmed by targeted re-reads
        bool shortDisc = false;    // audio area of at most displacementSectors
        std::optional<quint32> bufferKilobytes; // the drive's stated buffer
        Repeats repeats = Repeats::independent;

        bool operator==(const Extraction &other) const = default;
    };

    // Steps of extract() up to the synchronised scratch file (whose handle is closed again).
    Task<Extraction> readDisc(QString in, bool includeArchive, AudioCDRip::ProgressCallback progress,
                              CancellationToken token) const;

    // The range cut into a first block of `firstBlock` sectors (possibly empty; an empty range
    // gives one empty block), then blocks of 64.
    static std::vector<SectorRange> blocks(SectorRange range, qint64 firstBlock);

    // Blocking; run inside jobs on the disc queue.
    // One read of the range: none on an ordinary failure or when the drive gave the wrong number
    // or size of sectors. Throws CancellationError (flag set before or after the read) and
    // PosixError ENODEV or ENXIO.
    std::optional<std::vector<Sector>> attempt(SectorRange sectors, const BlockingAudioWork::Cancellation &cancellation) const;
    // One attempt for the whole range, else one per sector: one optional sector per sector.
    std::vector<std::optional<Sector>> readBlock(SectorRange sectors,
                                                 const BlockingAudioWork::Cancellation &cancellation) const;
    // Re-reads a run of doubtful sectors (rising, within runSpan()) until two clean reads of each
    // agree: every try displaces the cache around the sectors still open and then reads each of
    // them once, so each sector gets up to eight reads, each after its own displacement; a sector
    // drops out once settled. Returns the verified bytes of each sector, in order.
    // Throws UserFacingError for the lowest sector without agreement after eight tries (saying so
    // when the re-reads may have come from the drive's cache), and the errors of attempt() and
    // displaceCache. `leastDisplaced`, when given, is lowered to the fewest sectors any of its
    // displacements read.
    std::vector<QByteArray> confirm(const std::vector<Doubtful> &run, const BlockingAudioWork::Cancellation &cancellation,
                                    qint64 *leastDisplaced = nullptr) const;

    // One attempt of the range as a job on the disc queue: the sectors' audio joined, or none when
    // the attempt gave nothing or any sector was flagged.
    Task<std::optional<QByteArray>> cleanEdge(SectorRange sectors, CancellationToken token) const;
    // The audio before track 1: writes (verify false) or compares (verify true) each block's clean
    // read at the block's first sector × 2,352 of the open scratch file `scratch` (a descriptor
    // the caller keeps open). True when every block read cleanly and, verifying, matched.
    // Throws CancellationError, PosixError ENODEV/ENXIO and the scratch file's errors.
    Task<bool> capturePregap(SectorRange sectors, int scratch, bool verify, CancellationToken token) const;

    // ---- Sector image, reader report, index scan and AIFF writers ----
    // Declarations of those parts go below this line (their definitions live in their own files).

    // Builds the image the rip engine works from out of one extraction's values: the report lines,
    // the track writer and, with the disc image, the archive values. With the disc image it reports
    // the archiving phase (its failure ends the extraction) and scans the Q subchannel for index
    // positions as one disc job when `readSubchannel` is given. Throws what progress throws, and the
    // scan's CancellationError and PosixError ENODEV/ENXIO.
    Task<AudioCDRip::SectorImage> sectorImage(Extraction extraction, ReadSubchannel readSubchannel,
                                              AudioCDRip::ProgressCallback progress, CancellationToken token) const;

    // A half-open window of stereo sample frames counted from the start of sector 0.
    struct FrameWindow {
        qint64 lower = 0;
        qint64 upper = 0;
        constexpr qint64 count() const { return upper - lower; }
        bool operator==(const FrameWindow &other) const = default;
    };

    // The frames the scratch file holds verified: from 0 when the audio before track 1 was
    // captured, else from the available start; up to the available end. Outside is silence.
    static FrameWindow availableFrames(const Extraction &extraction);
    // The read-method lines of the report, in order.
    QStringList reportLines(const Extraction &extraction) const;
    // The first report line for each case of Repeats.
    static QString readMethodLine(Repeats repeats);
    // For the message shown after a rip: a short sentence when the report's first line says the
    // repeated reads could not be shown independent (the earlier wording of that line included);
    // none otherwise.
    static std::optional<QString> repeatsNote(const QStringList &verification);
    // Runs of white space and line breaks become one space; "Unknown" when nothing is left.
    static QString reportedDriveName(const QString &name);
    // Status of the disc image when no subchannel reader was given.
    static inline const QString noSubchannelStatus = QStringLiteral("Subchannel index positions unavailable.");

    // Blocking. Writes the frames `wanted` as a new 44,100 Hz 16-bit stereo AIFF file at `output`
    // (never overwriting): what lies inside `available` is copied from the scratch file, whose byte
    // 0 is sector `storedStart`, in pieces of at most 262,144 bytes with a cancellation poll before
    // each; the rest is silence. A partly written output is left for the caller's clean-up.
    // Errors: PosixError EINVAL (a window the 32-bit sizes cannot hold, or a copy that would start
    // before the stored audio; nothing is created), EEXIST for an existing output, EIO when the
    // scratch file ends early, the file system's errors; CancellationError.
    static void writeAIFF(FrameWindow wanted, FrameWindow available, qint64 storedStart, const QString &scratchFile,
                          const QString &output, const BlockingAudioWork::Cancellation &cancellation);
    // The 54 bytes before the samples of an AIFF file of `frames` stereo frames.
    static QByteArray aiffHeader(qint64 frames);
    static constexpr qint64 aiffPieceBytes = 262144;
};

} // namespace tavro
