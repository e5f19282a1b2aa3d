/*
 * Turns a FLAC file into interleaved 16-bit samples, pulled by the caller in requests of any
 * length. The constructor checks the file and runs libFLAC through the metadata; read then lends
 * the caller's buffer to onWrite and decodes one frame after another until it is full. A FLAC
 * block rarely ends where a request does, so the surplus waits in pending for the next read. The
 * callbacks run inside libFLAC, so they record failures in State, and throwIfFailed turns those
 * into exceptions once the library call has returned.
 */
#include "rip/FlacDecoder.h"

#include "rip/AudioFormatError.h"

#include <QFile>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavro {

// libFLAC holds the address of this object as callback data, so it must not move while the decoder
// exists; state_ keeps it on the heap.
struct FlacDecoder::State {
    FileDescriptor fd;
    FLAC__StreamDecoder *decoder = nullptr;
    Format format;
    bool haveStreamInfo = false;
    // False while the constructor reads metadata. It decides whether throwIfFailed reports a
    // stream error as a bad file or as damaged audio.
    bool inAudio = false;

    int readErrno = 0;
    // Points to constant text, either a literal or an entry in libFLAC's status table, so nothing
    // frees it.
    const char *streamError = nullptr;
    std::string formatError;

    // Where the write callback puts samples: first the caller's buffer, then the overflow.
    std::int16_t *target = nullptr;
    // Both counts are in frames, not samples, and include what read has already copied from
    // pending.
    qint64 targetFrames = 0;
    qint64 targetFilled = 0;
    std::vector<std::int16_t> pending; // decoded frames that did not fit, interleaved
    // Index of the first unread sample. It moves by whole frames, and being equal to
    // pending.size() means nothing is waiting.
    size_t pendingStart = 0;

    ~State() {
        if (decoder)
            FLAC__stream_decoder_delete(decoder);
    }

    static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes,
                                                void *data) {
        auto *self = static_cast<State *>(data);
        for (;;) {
            const ssize_t n = ::read(self->fd.get(), buffer, *bytes);
            // A signal arrived before any data; this is not a failure, so the read is repeated.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                self->readErrno = errno;
                *bytes = 0;
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            }
            *bytes = static_cast<size_t>(n);
            // A short read is normal and continues; only zero bytes means the end of the file.
            return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        }
    }

    static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                                  const FLAC__int32 *const buffer[], void *data) {
        auto *self = static_cast<State *>(data);
        // After an error libFLAC may still deliver a block, with silence in place of the lost
        // audio. Aborting keeps that out of the caller's buffer.
        if (self->streamError)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        const unsigned channels = frame->header.channels;
        // The caller sized its buffer from STREAMINFO. A frame with more channels would write past
        // the end of it, and one with fewer would shift the interleaving.
        if (channels != self->format.channels || frame->header.bits_per_sample != self->format.bitsPerSample) {
            self->streamError = "FLAC frame format differs from STREAMINFO";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (self->format.bitsPerSample != 16) {
            self->formatError = "not a 16-bit FLAC stream";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        const qint64 blockSize = frame->header.blocksize;
        // The part of the block that still fits. With a block of 4096 frames and an empty target
        // of 1000, direct is 1000 and the other 3096 frames go to pending.
        const qint64 direct = std::min(blockSize, self->targetFrames - self->targetFilled);
        if (direct > 0) {
            std::int16_t *out = self->target + self->targetFilled * channels;
            interleave(buffer, channels, 0, direct, out);
            self->targetFilled += direct;
        }
        if (direct < blockSize) {
            // Everything in pending has been read, so its storage is reused instead of growing
            // with each block.
            if (self->pendingStart == self->pending.size()) {
                self->pending.clear();
                self->pendingStart = 0;
            }
            // Appends behind any unread samples, which keeps the audio in order.
            const size_t at = self->pending.size();
            self->pending.resize(at + size_t(blockSize - std::max<qint64>(direct, 0)) * channels);
            interleave(buffer, channels, std::max<qint64>(direct, 0), blockSize, self->pending.data() + at);
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // Converts frames from up to but not including to. Left {1, 2} and right {5, 6} become 1, 5,
    // 2, 6. The cast keeps values intact only for 16-bit input, which onWrite has checked.
    static void interleave(const FLAC__int32 *const buffer[], unsigned channels, qint64 from, qint64 to,
                           std::int16_t *out) {
        if (channels == 2) {
            const FLAC__int32 *left = buffer[0];
            const FLAC__int32 *right = buffer[1];
            for (qint64 i = from; i < to; ++i) {
                *out++ = static_cast<std::int16_t>(left[i]);
                *out++ = static_cast<std::int16_t>(right[i]);
            }
            return;
        }
        for (qint64 i = from; i < to; ++i)
            for (unsigned c = 0; c < channels; ++c)
                *out++ = static_cast<std::int16_t>(buffer[c][i]);
    }

    static void onMetadata(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *metadata, void *data) {
        auto *self = static_cast<State *>(data);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;
        const auto &info = metadata->data.stream_info;
        self->format.sampleRate = info.sample_rate;
        self->format.channels = info.channels;
        self->format.bitsPerSample = info.bits_per_sample;
        self->format.frames = static_cast<qint64>(info.total_samples);
        self->haveStreamInfo = true;
    }

    static void onError(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *data) {
        auto *self = static_cast<State *>(data);
        // Keeps the first error, as later ones are often just its consequences. Decoding stops
        // when throwIfFailed sees it.
        if (!self->streamError)
            self->streamError = FLAC__StreamDecoderErrorStatusString[status];
    }

    void throwIfFailed() {
        // The system error goes first, because a failed read is the cause of whatever the decoder
        // reports after it. Nothing clears these fields.
        if (readErrno)
            throw PosixError(readErrno);
        if (!formatError.empty())
            throw AudioFormatError(formatError);
        if (streamError) {
            if (!inAudio)
                throw AudioFormatError(std::string("unreadable FLAC metadata: ") + streamError);
            throw FlacStreamError(std::string("FLAC decoding failed: ") + streamError);
        }
    }
};

FlacDecoder::FlacDecoder(const QString &path) : FlacDecoder([&] {
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a pipe from blocking before
    // the file type is checked.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw PosixError(errno);
    return FileDescriptor(fd);
}()) {}

FlacDecoder::FlacDecoder(FileDescriptor fd) : state_(std::make_unique<State>()) {
    state_->fd = std::move(fd);
    struct stat st {};
    PosixError::check(::fstat(state_->fd.get(), &st));
    if (!S_ISREG(st.st_mode))
        throw PosixError(EINVAL);

    // libFLAC would scan any bytes for a frame sync; only a FLAC marker (or an ID3v2 tag in front of
    // one, which libFLAC skips) makes this a FLAC file.
    char magic[4] = {};
    // pread leaves the file offset alone, so onRead still delivers these four bytes to libFLAC. A
    // descriptor passed in must therefore stand at offset 0.
    const ssize_t n = ::pread(state_->fd.get(), magic, 4, 0);
    if (n < 0)
        throw PosixError(errno);
    if (n < 4 || (std::memcmp(magic, "fLaC", 4) != 0 && std::memcmp(magic, "ID3", 3) != 0))
        throw AudioFormatError("not a FLAC file");

    state_->decoder = FLAC__stream_decoder_new();
    if (!state_->decoder)
        throw std::bad_alloc();
    // The null callbacks are seek, tell, length and end-of-file, so this decoder can only run
    // forwards.
    if (FLAC__stream_decoder_init_stream(state_->decoder, &State::onRead, nullptr, nullptr, nullptr, nullptr,
                                         &State::onWrite, &State::onMetadata, &State::onError, state_.get())
        != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        throw AudioFormatError("FLAC decoder initialisation failed");
    const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(state_->decoder);
    // Checked before ok, so that a recorded cause is reported rather than the general message
    // below.
    state_->throwIfFailed();
    if (!ok || !state_->haveStreamInfo)
        throw AudioFormatError("FLAC file without STREAMINFO");
    // STREAMINFO uses a total of 0 for an unknown length.
    if (state_->format.frames <= 0)
        throw AudioFormatError("FLAC stream of unknown length");
    if (state_->format.channels < 1)
        throw AudioFormatError("malformed STREAMINFO");
    state_->inAudio = true;
}

FlacDecoder::~FlacDecoder() = default;

const FlacDecoder::Format &FlacDecoder::format() const { return state_->format; }

qint64 FlacDecoder::read(std::int16_t *samples, qint64 maxFrames) {
    State &s = *state_;
    // Tested here and not in the constructor, so a 24-bit file can still be opened to look at its
    // format.
    if (s.format.bitsPerSample != 16)
        throw AudioFormatError("not a 16-bit FLAC stream");
    const unsigned channels = s.format.channels;
    qint64 filled = 0;
    // Serves left-over frames first. With 3096 stereo frames waiting and 1000 wanted, pendingStart
    // moves on by 2000 samples and the loop below does not run.
    if (s.pendingStart < s.pending.size()) {
        const qint64 available = qint64(s.pending.size() - s.pendingStart) / channels;
        const qint64 take = std::min(available, maxFrames);
        std::memcpy(samples, s.pending.data() + s.pendingStart, size_t(take) * channels * sizeof(std::int16_t));
        s.pendingStart += size_t(take) * channels;
        filled = take;
    }
    s.target = samples;
    s.targetFrames = maxFrames;
    s.targetFilled = filled;
    while (s.targetFilled < maxFrames) {
        if (FLAC__stream_decoder_get_state(s.decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
            break;
        // Handles one frame at most and may deliver no samples, so the loop goes by targetFilled
        // and not by the number of calls.
        const bool ok = FLAC__stream_decoder_process_single(s.decoder);
        s.throwIfFailed();
        if (!ok)
            throw FlacStreamError(std::string("FLAC decoding failed: ")
                                  + FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(s.decoder)]);
    }
    // The buffer belongs to the caller and may be gone after this call.
    s.target = nullptr;
    const qint64 result = s.targetFilled;
    s.targetFrames = s.targetFilled = 0;
    return result;
}

} // namespace tavro
