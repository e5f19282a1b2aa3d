#pragma once
// Thin wrapper over libFLAC's stream decoder: interleaved 16-bit frames, a buffer at a time.
//
// Opening reads the metadata and requires a STREAMINFO with a known total sample count; a stream
// that does not say how long it is cannot be checked frame for frame, so it is refused.
// Any decoder error while decoding audio (a frame CRC mismatch, lost sync, a bad header) ends the
// decode with FlacStreamError: libFLAC would otherwise hand out silence for the damaged frame.
#include "common/Errors.h"
#include "common/SafeFile.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace tavro {

// Damaged audio data in a FLAC stream (an EIO PosixError, so callers that only pass errors on
// need nothing special).
class FlacStreamError : public PosixError {
public:
    explicit FlacStreamError(const std::string &context) : PosixError(EIO, context) {}
};

class FlacDecoder {
public:
    struct Format {
        unsigned sampleRate = 0;
        unsigned channels = 0;
        unsigned bitsPerSample = 0;
        qint64 frames = 0; // STREAMINFO total samples (per channel), never 0
    };

    // Opens path read-only (no symbolic link at the last component, regular files only).
    // Errors: PosixError (open/read), AudioFormatError (not FLAC, no STREAMINFO, unknown length).
    explicit FlacDecoder(const QString &path);
    explicit FlacDecoder(FileDescriptor fd);
    ~FlacDecoder();
    FlacDecoder(const FlacDecoder &) = delete;
    FlacDecoder &operator=(const FlacDecoder &) = delete;

    const Format &format() const;

    // Decodes up to maxFrames frames as interleaved 16-bit samples (samples must hold
    // maxFrames * channels values). Returns the frames decoded; fewer than asked only at the end of
    // the stream, 0 after it. Only for 16-bit streams (AudioFormatError otherwise).
    // Errors: FlacStreamError (damaged audio), PosixError (read errors).
    qint64 read(std::int16_t *samples, qint64 maxFrames);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavro
