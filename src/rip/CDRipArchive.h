#pragma once
// The single-file disc image of a verified rip: "Disc Image/Disc.flac" (the audio before track 1,
// when it was captured, then every verified track, as one FLAC stream), "Disc Image/Disc.cue" (a CUE
// sheet with the album, its tracks and their index points inside "Disc.flac") and "Disc Image/
// Archive Verification.txt" (frame count and digests that tie the three together; written last).
//
// The image is built only from the verified track files already in the album folder, never from
// the drive; every track's PCM digest is checked on the way and the finished FLAC is decoded again.
#include "common/Async.h"
#include "common/BlockingAudioWork.h"
#include "common/Cancellation.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipRecord.h"
#include "rip/AudioCDRipSectorImage.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tavro::CDRipArchive {

inline const QString imageFolderName = QStringLiteral("Disc Image");
inline const QString imageFileName = QStringLiteral("Disc.flac");
inline const QString cueFileName = QStringLiteral("Disc.cue");
inline const QString reportFileName = QStringLiteral("Archive Verification.txt");
// Temporary file in the album folder holding the audio before track 1 while the image is built.
inline const QString pregapFileName = QStringLiteral("archive-pregap.aiff");

// Builds the disc image inside the staging album folder `folder` after its tracks were saved and
// verified. Creates "Disc Image" (it must not exist yet), lets the archive's writePregap, when there
// is one, write the audio before track 1 to "archive-pregap.aiff" (archive firstTrackSector × 588
// frames), then runs the blocking body (build) as one job on the disc queue. The first-track sector
// is the archive's when an archive is given, else `firstTrackSector` (the table of contents' start of
// track 1 minus 150, when known). `tracks` are in plan order.
// Errors: "This CD’s tracks do not align with CD sectors. A disc image could not be verified.",
// "The disc image does not match the verified CD audio or its CUE sheet.", the messages of
// AudioCDRip::verify, PosixError (files), CancellationError. Partial files are left for the
// staging clean-up.
Task<void> write(AudioCDRip rip, QString folder, std::vector<AudioCDRipRecord::VerifiedTrack> tracks,
                 std::optional<AudioCDRip::SectorImage::Archive> source, std::optional<qint64> firstTrackSector,
                 CancellationToken token);

// The album writer's disc image step for this plan: calls write with the plan and the first-track
// sector captured here.
AudioCDRip::WriteArchive operation(AudioCDRip rip, std::optional<qint64> firstTrackSector);

// Re-checks the disc image of a saved album folder: "Disc Image" is a real folder, the report is a
// regular file of 1 to 1,000,000 bytes with the right header and a frame count that is a positive
// multiple of 588, "Disc.cue" is a regular file of 1 to 1,000,000 bytes with the recorded digest,
// and "Disc.flac" decodes to the recorded frames and digest. Returns only when every check passes.
// Blocking; checkCancellation is polled before every decode buffer.
// Errors: "The disc image does not match the verified CD audio or its CUE sheet.", the messages of
// AudioCDRip::verify, PosixError (a file that cannot be examined or read), whatever
// checkCancellation throws.
void verify(const QString &folder, const std::function<void()> &checkCancellation);

// ---- The parts of write, for the album writer's tests and this module's own ----

// Inputs of the blocking body.
struct Build {
    QString albumFolder;  // holds the verified track files and the pregap file
    AudioCDRip rip;
    std::vector<AudioCDRipRecord::VerifiedTrack> tracks;
    std::optional<AudioCDRip::SectorImage::Archive> source;
    qint64 pregapFrames = 0;                // audio before track 1 at the start of the image; 0 for none
    std::optional<qint64> firstTrackSector; // decides the report's pregap line when pregapFrames is 0
    bool pregapFileWritten = false;         // the pregap file exists and is removed at the end

    QString imageFolder() const;
    QString pregapFile() const;
};

// The blocking body of write, in an existing, empty "Disc Image" folder: the CUE sheet is built
// first (nothing is written when it fails), "Disc.flac" is encoded in one pass over the pregap and
// the tracks (each track's PCM digest checked), decoded once more, then "Disc.cue" is created
// exclusively, the report written atomically and the pregap file removed.
void build(const Build &input, const BlockingAudioWork::Cancellation &cancellation);

// The CUE sheet as UTF-8 bytes: CR LF line ends, the album's TITLE (and PERFORMER when the album
// artist is not empty), FILE "Disc.flac" WAVE, then per track its TRACK, TITLE, PERFORMER (when not
// empty), FLAGS PRE (pre-emphasised tracks) and INDEX lines. Index 01 follows the verified track
// lengths; index 00 and 02+ come from the archive's subchannel entries. An entry that would sit
// before the start of the image, or not after the sheet's previous INDEX line, is left out.
// Errors: the "do not align" message when there are no tracks, the numbers differ from the plan's,
// leave 1 to 99 or do not rise, or a track's frames are not a positive multiple of 588.
QByteArray cue(const AudioCDRip &rip, const std::vector<AudioCDRipRecord::VerifiedTrack> &tracks,
               const std::optional<AudioCDRip::SectorImage::Archive> &source, qint64 pregapFrames);

// "    INDEX nn mm:ss:ff" for a sector count from the start of the image.
QString index(int number, qint64 sectors);

// keyword + ' "' + text + '"', where the text has each double quote turned into ’ and each line
// break, control or format character into one space.
QString field(const QString &keyword, const QString &text);

} // namespace tavro::CDRipArchive
