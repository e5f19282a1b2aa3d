#pragma once
// Streaming reader of uncompressed AIFF and AIFF-C files ("NONE" big-endian, "sowt" little-endian),
// the form of the audio-CD track files and of the rip's temporary copies.
//
// Opening parses the FORM header and the COMM and SSND chunks (in any order) and leaves the data
// where it is; read() then hands out interleaved 16-bit samples in host byte order, one buffer at a
// time, so a whole track is never in memory.
//
// Errors: PosixError for open/read failures, AudioFormatError for anything that is not a readable
// AIFF file (wrong magic, missing or malformed COMM/SSND, sound data shorter than COMM's frame count
// by its own chunk sizes). A file cut short after its header is not a format error: read() simply
// returns fewer frames, and the caller decides what a short file means.
#include "common/SafeFile.h"

#include <QString>

#include <algorithm>
#include <cstdint>

namespace tavro {

class AiffReader {
public:
    struct Format {
        double sampleRate = 0;    // from COMM's 80-bit extended float
        int channels = 0;
        int bitsPerSample = 0;
        qint64 frames = 0;        // COMM's sample frame count
        bool linearPCM = false;   // plain AIFF, or AIFF-C with "NONE" or "sowt"
        bool littleEndian = false; // AIFF-C "sowt"
        bool isCDAudio16() const { return linearPCM && bitsPerSample == 16; }
    };

    // Opens path read-only (a symbolic link at the last component is refused, and so is anything
    // but a regular file).
    explicit AiffReader(const QString &path);
    // Takes an open descriptor positioned anywhere; reads it with pread.
    explicit AiffReader(FileDescriptor fd);

    AiffReader(AiffReader &&) noexcept = default;
    AiffReader &operator=(AiffReader &&) noexcept = default;

    const Format &format() const { return format_; }

    // Reads up to maxFrames frames of interleaved 16-bit samples (host byte order) into samples,
    // which must hold maxFrames * channels values. Returns the number of whole frames read: fewer than
    // asked only at the end of the sound data or of the file, 0 after it. Only for 16-bit linear PCM
    // (AudioFormatError otherwise).
    qint64 read(std::int16_t *samples, qint64 maxFrames);
    // Moves the read position to sample frame `frame` (0 or more); read() then starts there and
    // gives nothing at or past the end.
    void seek(qint64 frame) { framesRead_ = std::max<qint64>(0, frame); }

    // Decodes an 80-bit IEEE extended float (big-endian, as COMM stores the sample rate).
    static double extendedToDouble(const unsigned char bytes[10]);

private:
    void parse();

    FileDescriptor fd_;
    Format format_;
    qint64 dataOffset_ = 0; // file offset of the first sample frame
    qint64 framesRead_ = 0;
};

} // namespace tavro
