#pragma once
// Thrown by the audio readers when a file is not audio of a kind they can read: not an AIFF or FLAC
// stream at all, a malformed header, or a stream that lacks a frame count. I/O failures are
// PosixError instead, and a damaged FLAC frame is FlacStreamError (FlacDecoder.h).
#include <stdexcept>
#include <string>

namespace tavro {

class AudioFormatError : public std::runtime_error {
public:
    explicit AudioFormatError(const std::string &what) : std::runtime_error(what) {}
};

} // namespace tavro
