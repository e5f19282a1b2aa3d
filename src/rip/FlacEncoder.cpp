/*
 * Encodes CD audio to a new FLAC file, collecting libFLAC's output in memory so that the disk sees
 * few, large writes. write widens the samples and passes them to libFLAC, whose callbacks append
 * to the buffer, seek or report the position. Since the buffer runs ahead of the descriptor,
 * onSeek and onTell have to account for it. Callbacks keep an errno in State, and fail throws it
 * after libFLAC returns. finish must come last, as it completes the header and empties the buffer.
 */
#include "rip/FlacEncoder.h"

#include "common/Errors.h"

#include <FLAC/stream_encoder.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace tavro {

namespace {
constexpr size_t kWriteBuffer = 1 << 20;
}

struct FlacEncoder::State {
    FileDescriptor fd;
    FLAC__StreamEncoder *encoder = nullptr;
    // Set as finishing starts, not when it succeeds.
    bool finished = false;
    int writeErrno = 0;
    std::vector<char> buffer;        // encoded bytes not yet written to fd
    std::vector<FLAC__int32> samples; // widened input for libFLAC

    ~State() {
        if (encoder)
            FLAC__stream_encoder_delete(encoder);
    }

    // Catches the PosixError because an exception must not travel through libFLAC's C code. The
    // buffer is emptied only after a complete write.
    bool flush() {
        try {
            SafeFile::writeAll(fd.get(), buffer.data(), qint64(buffer.size()));
        } catch (const PosixError &error) {
            writeErrno = error.code();
            return false;
        }
        buffer.clear();
        return true;
    }

    static FLAC__StreamEncoderWriteStatus onWrite(const FLAC__StreamEncoder *, const FLAC__byte bytes[], size_t count,
                                                  uint32_t, uint32_t, void *data) {
        auto *self = static_cast<State *>(data);
        self->buffer.insert(self->buffer.end(), reinterpret_cast<const char *>(bytes),
                            reinterpret_cast<const char *>(bytes) + count);
        if (self->buffer.size() >= kWriteBuffer && !self->flush())
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    static FLAC__StreamEncoderSeekStatus onSeek(const FLAC__StreamEncoder *, FLAC__uint64 offset, void *data) {
        auto *self = static_cast<State *>(data);
        // Buffered bytes belong at the old position, so they must reach the file before the offset
        // moves.
        if (!self->flush())
            return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        if (::lseek(self->fd.get(), off_t(offset), SEEK_SET) < 0) {
            self->writeErrno = errno;
            return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        }
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }

    static FLAC__StreamEncoderTellStatus onTell(const FLAC__StreamEncoder *, FLAC__uint64 *offset, void *data) {
        auto *self = static_cast<State *>(data);
        // The descriptor lags behind by what is buffered: at offset 1,048,576 with 500 bytes
        // waiting, the encoder is told 1,049,076.
        const off_t at = ::lseek(self->fd.get(), 0, SEEK_CUR);
        if (at < 0) {
            self->writeErrno = errno;
            return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        }
        *offset = FLAC__uint64(at) + self->buffer.size();
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

    [[noreturn]] void fail() {
        if (writeErrno)
            throw PosixError(writeErrno);
        throw PosixError(EIO, std::string("FLAC encoder: ")
                                  + FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)]);
    }
};

FlacEncoder::FlacEncoder(const QString &path) : state_(std::make_unique<State>()) {
    state_->encoder = FLAC__stream_encoder_new();
    if (!state_->encoder)
        throw std::bad_alloc();
    FLAC__StreamEncoder *encoder = state_->encoder;
    // No compression level is set: a new encoder starts at the library's default, with the MD5
    // signature of the samples on (libFLAC offers no public switch to turn it off).
    FLAC__stream_encoder_set_channels(encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, 44100);
    // onWrite flushes only after appending, so the extra 65,536 bytes let a normal last append fit
    // without reallocating.
    state_->buffer.reserve(kWriteBuffer + 65536);
    // The descriptor has to exist before the stream is initialised, since libFLAC already emits
    // the header and asks for positions during that call.
    state_->fd = SafeFile::createExclusive(path);
    if (FLAC__stream_encoder_init_stream(encoder, &State::onWrite, &State::onSeek, &State::onTell, nullptr,
                                         state_.get())
        != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        state_->fail();
}

FlacEncoder::~FlacEncoder() {
    if (state_ && !state_->finished) {
        try {
            finish();
        } catch (...) {
        }
    }
}

void FlacEncoder::write(const std::int16_t *interleaved, qint64 frames) {
    State &s = *state_;
    const size_t count = size_t(frames) * 2;
    // Only grows, so later calls of the same size allocate nothing. 588 frames need 1176 values.
    if (s.samples.size() < count)
        s.samples.resize(count);
    for (size_t i = 0; i < count; ++i)
        s.samples[i] = interleaved[i];
    if (!FLAC__stream_encoder_process_interleaved(s.encoder, s.samples.data(), uint32_t(frames)))
        s.fail();
}

void FlacEncoder::finish() {
    State &s = *state_;
    if (s.finished)
        return;
    // Set first so that the destructor does not try again after a failure; a second call then
    // returns without an error.
    s.finished = true;
    const bool ok = FLAC__stream_encoder_finish(s.encoder);
    if (!ok)
        s.fail();
    // libFLAC ends by seeking back and rewriting STREAMINFO, and those bytes are still in the
    // buffer.
    if (!s.flush())
        s.fail();
    s.fd.reset();
}

} // namespace tavro
