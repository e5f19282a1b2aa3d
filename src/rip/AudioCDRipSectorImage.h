#pragma once
// The secure reader's verified scratch image of a disc, as the album writer and the disc image
// take it: where the scratch file lies, the report lines that say how the disc was read, the data
// for the disc image, and the operation that writes one track as a new AIFF file.
//
// Plain values: a copy shares the operations, which keep the reader's scratch file and offsets
// reachable. The operations may be called from any thread; each runs its blocking work as one job
// on the disc queue (BlockingAudioWork::disc()) and honours the token it is given.
#include "common/Async.h"
#include "common/Cancellation.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipRecord.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace tavro {

struct AudioCDRip::SectorImage {
    struct Archive {
        // An index point confirmed from CRC-checked Q-subchannel data beyond the track starts of the
        // table of contents (index 1 is never listed, nor anything of track 0).
        struct Index {
            int track = 0;     // track number
            int number = 0;    // 0 for the pause before the track, 2 and up for further points
            qint64 sector = 0; // where the index begins, counted as firstTrackSector is

            bool operator==(const Index &other) const = default;
        };

        // Writes the audio before track 1 (firstTrackSector × 588 frames, the first pregapPadding of
        // them silence) as a new 16-bit stereo 44,100 Hz AIFF file at the given path, never
        // overwriting. Errors: file errors (an early end of the scratch file as EIO), CancellationError.
        using WritePregap = std::function<Task<void>(QString output, CancellationToken token)>;

        // Track 1's start block in the table of contents minus 150: 0 on most discs.
        qint64 firstTrackSector = 0;
        // In the order found: per track, an optional index 0, then index 2, 3, … rising.
        std::vector<Index> indexes;
        // One line for the disc image's report: how the index points were found, or why there are none.
        QString subchannelStatus;
        // Frames of silence at the head of the audio before track 1 (samples the read-offset
        // correction wanted from before the disc's first sample); 0 when there are none.
        qint64 pregapPadding = 0;
        // Absent (empty) when the reader did not capture and confirm the audio before track 1.
        WritePregap writePregap;
    };

    // Writes track `number` as a new AIFF file at `output` (nothing may exist there): "COMM" with
    // 2 channels, 16 bits, 44,100 Hz and "SSND" with exactly the track's sectors × 588 frames,
    // read-offset correction applied. Errors: PosixError EINVAL (no such track), EIO (the scratch
    // file ends early), file errors of the output, CancellationError.
    using WriteTrack = std::function<Task<void>(int number, QString output, CancellationToken token)>;

    // The scratch file "cd-sectors.pcm" inside the folder given to the extraction; the album writer
    // deletes it once the tracks (and the disc image, when one is made) no longer need it.
    QString scratchFile;
    // The read-method lines of the report, in order; none is empty or holds a line break.
    QStringList verification;
    // Present only when the reader was asked to prepare disc-image data.
    std::optional<Archive> archive;
    WriteTrack writeTrack;
};

// The disc image step the rip library hands to the staged save when the disc image is wanted.
// Creates "Disc Image" inside the staging folder from the verified track files and the archive data
// (or none), removes its own temporary files, and runs its blocking body on the disc queue.
// Empty means absent.
struct AudioCDRip::WriteArchive
    : std::function<Task<void>(QString folder, std::vector<AudioCDRipRecord::VerifiedTrack> tracks,
                               std::optional<SectorImage::Archive> archive, CancellationToken token)> {
    using Function = std::function<Task<void>(QString, std::vector<AudioCDRipRecord::VerifiedTrack>,
                                              std::optional<SectorImage::Archive>, CancellationToken)>;
    using Function::Function;
    WriteArchive() = default;
};

} // namespace tavro
