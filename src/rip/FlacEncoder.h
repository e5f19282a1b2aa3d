#pragma once
// Thin wrapper over libFLAC's stream encoder for CD audio: 16 bits, 2 channels, 44,100 Hz, the
// library's default compression level, MD5 signature on. The file is created exclusively (nothing
// may exist at the path), and STREAMINFO is rewritten with the sample count and MD5 when the
// encoder finishes.
#include "common/SafeFile.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace tavro {

class FlacEncoder {
public:
    // Creates the file. Errors: PosixError (EEXIST when anything exists at path).
    explicit FlacEncoder(const QString &path);
    // Finishes and closes quietly when finish() was not called (errors ignored).
    ~FlacEncoder();
    FlacEncoder(const FlacEncoder &) = delete;
    FlacEncoder &operator=(const FlacEncoder &) = delete;

    // Encodes frames of interleaved stereo 16-bit samples. Errors: PosixError.
    void write(const std::int16_t *interleaved, qint64 frames);
    // Flushes the last frames, rewrites STREAMINFO and closes the file. Errors: PosixError.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavro
