// Track reading and PCM verification of AudioCDRip: read, processPCM, verify, hex.
#include "rip/AudioCDRip.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "common/SafeFile.h"
#include "model/PlaybackMath.h"
#include "rip/AiffReader.h"
#include "rip/AudioFormatError.h"
#include "rip/FlacDecoder.h"
#include "rip/FlacEncoder.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Samples are hashed as they sit in memory, which is the little-endian order digests are defined in.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "PCM digests assume a little-endian host");

namespace tavro {

namespace {

// Gives the failures of opening and of chunk reads one wording, such as "Couldn’t read track 5. "
// followed by the reason.
QString couldntRead(int track, const QString &reason) {
    return QStringLiteral("Couldn’t read track ") + QString::number(track) + QStringLiteral(". ") + reason;
}

// The open track file and the optional copy target of one read. Shared with the jobs that use them;
// closed (copy target first) on a worker once the read is over.
struct TrackFiles {
    // Set as soon as the track is open, so the closing step in read also covers an openTrack that
    // fails half-way.
    FileDescriptor source;
    FileDescriptor copy;
    // Bytes of the source read so far, which is where the next chunk starts; readChunk needs it to
    // name the cache range to drop.
    qint64 offset = 0;
};

// Prepares both files for readChunk. The copy target is created last, so a source that fails a
// check leaves no new file behind. An error from creating it passes on as it is, without the
// track's wording.
void openTrack(TrackFiles &files, const QString &path, int number, const std::optional<QString> &copyTo) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOFOLLOW makes a
    // symbolic link fail here.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw UserFacingError(couldntRead(number, describe(PosixError(errno))));
    files.source.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw UserFacingError(couldntRead(number, describe(PosixError(errno))));
    if (!S_ISREG(st.st_mode))
        throw UserFacingError(couldntRead(number, describe(PosixError(EINVAL))));
    // Only a regular file gets this far, so the descriptor goes back to ordinary blocking reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw UserFacingError(couldntRead(number, describe(PosixError(errno))));
    // Linux has no per-descriptor cache switch: drop what the page cache holds of the file now and
    // after every chunk, so each pass reads the disc again.
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
        throw UserFacingError(couldntRead(number, QStringLiteral("The drive would not allow an uncached read.")));
    if (copyTo)
        files.copy = SafeFile::createExclusive(*copyTo);
}

// Reads the next piece, drops it from the page cache and appends the same bytes to the copy, if
// there is one. An empty result means the end of the file and ends the loop in read.
QByteArray readChunk(TrackFiles &files) {
    QByteArray chunk(AudioCDRip::readChunkBytes, Qt::Uninitialized);
    const qint64 n = SafeFile::readFully(files.source.get(), chunk.data(), AudioCDRip::readChunkBytes);
    chunk.truncate(n);
    if (n > 0) {
        ::posix_fadvise(files.source.get(), files.offset, n, POSIX_FADV_DONTNEED);
        files.offset += n;
        if (files.copy.isValid())
            SafeFile::writeAll(files.copy.get(), chunk);
    }
    return chunk;
}

QString wrongFormatMessage(const QString &path) {
    return QFileInfo(path).fileName() + QStringLiteral(" does not contain the expected 16-bit CD audio at ")
           + PlaybackMath::rate(44100.0) + QLatin1Char('.');
}

// The reader behind processPCM: a 16-bit AIFF (with an encode target) or a 16-bit FLAC.
class PcmSource {
public:
    // Exactly one of the two readers is set, and the other methods pick theirs by testing aiff_.
    PcmSource(const QString &path, bool aiff) {
        if (aiff)
            aiff_ = std::make_unique<AiffReader>(path);
        else
            flac_ = std::make_unique<FlacDecoder>(path);
    }
    // The frame count must match exactly: a file even one frame longer or shorter than expected is
    // refused before any decoding.
    bool isCDAudio(qint64 frames) const {
        if (aiff_) {
            const auto &f = aiff_->format();
            return f.frames == frames && f.sampleRate == 44100.0 && f.channels == 2 && f.isCDAudio16();
        }
        const auto &f = flac_->format();
        return f.frames == frames && f.sampleRate == 44100 && f.channels == 2 && f.bitsPerSample == 16;
    }
    qint64 read(std::int16_t *samples, qint64 frames) {
        return aiff_ ? aiff_->read(samples, frames) : flac_->read(samples, frames);
    }

private:
    std::unique_ptr<AiffReader> aiff_;
    std::unique_ptr<FlacDecoder> flac_;
};

const QString unavailable = QStringLiteral("The verified rip file is unavailable.");
const QString noLongerMatches = QStringLiteral("The rip file no longer matches its verification report.");

// Uses lstat, so a symbolic link is judged as itself and refused. A stamp without size or
// modification time is refused too, since verify could not use it to notice a change.
LocalFileStamp savedFileStamp(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        throw PosixError(errno);
    if (!S_ISREG(st.st_mode))
        throw UserFacingError(unavailable);
    const LocalFileStamp stamp = LocalFileStamp::of(path);
    if (!stamp.size || !stamp.modified)
        throw UserFacingError(unavailable);
    return stamp;
}

} // namespace

Task<QByteArray> AudioCDRip::read(LocalTrack track, std::optional<QString> copyTo, ReadProgress progress,
                                  CancellationToken token) {
    // Runs before anything is open, so an error or a cancellation here can leave directly without
    // the closing step.
    co_await progress(0.0);
    token.check();

    // g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await expression that
    // throws: every task below is made in its own statement, then awaited.
    const int number = track.trackNumber;
    const QString path = track.url;
    const std::optional<QString> copyTarget = copyTo;
    // Estimated file size, used only for progress: 4 bytes per frame plus one 2,352-byte sector of
    // headroom. A 10 s track gives 1,764,000 + 2,352 = 1,766,352. The headroom also keeps the
    // divisor above zero for a track of no length.
    const double expectedBytes = track.duration * 44100.0 * 4.0 + 2352.0;
    auto files = std::make_shared<TrackFiles>();
    auto digest = std::make_shared<Digest>();
    std::exception_ptr failure;
    try {
        auto opening = onWorker([files, path, number, copyTarget] { openTrack(*files, path, number, copyTarget); });
        co_await std::move(opening);

        qint64 total = 0;
        auto lastReport = std::chrono::steady_clock::now();
        for (;;) {
            token.check();
            QByteArray chunk;
            // Kept apart from the outer failure so that only errors of the chunk job get the
            // track's wording; an error from the progress callback reaches the caller unchanged.
            std::exception_ptr readFailure;
            try {
                auto reading = BlockingAudioWork::run(BlockingAudioWork::disc(), token,
                                                      [files](BlockingAudioWork::Cancellation &) { return readChunk(*files); });
                chunk = co_await std::move(reading);
            } catch (...) {
                readFailure = std::current_exception();
            }
            if (readFailure) {
                if (isCancellation(readFailure))
                    throw CancellationError();
                throw UserFacingError(couldntRead(number, describe(readFailure)));
            }
            if (chunk.isEmpty())
                break;
            // Awaited before the next chunk is read, so the digest takes the chunks in file order
            // and never two at once.
            auto hashing = onWorker([digest, chunk] { digest->update(chunk); });
            co_await std::move(hashing);
            total += chunk.size();
            const auto now = std::chrono::steady_clock::now();
            // The clock starts before the first chunk, so a track read in under half a second
            // reports nothing after the initial 0.
            if (now - lastReport >= std::chrono::milliseconds(500)) {
                lastReport = now;
                co_await progress(std::min(double(total) / expectedBytes, 1.0));
            }
        }
    } catch (...) {
        // A coroutine cannot await inside a catch handler, so the error is held until the files
        // are closed and rethrown after that.
        failure = std::current_exception();
    }
    // Closing a file on the audio-CD file system can wait for its daemon: not on this thread.
    auto closing = onWorker([files] {
        files->copy.reset();
        files->source.reset();
    });
    co_await std::move(closing);
    if (failure)
        std::rethrow_exception(failure);
    co_return digest->finish();
}

// The same samples give the same digest from either format, which is what lets a FLAC be compared
// with the AIFF it was encoded from.
QByteArray AudioCDRip::processPCM(const QString &path, qint64 frames, const std::optional<QString> &encodeTo,
                                  const std::function<void()> &checkCancellation) {
    std::unique_ptr<PcmSource> source;
    // Only a format error is reworded; file errors from opening pass through.
    try {
        source = std::make_unique<PcmSource>(path, encodeTo.has_value());
    } catch (const AudioFormatError &) {
        throw UserFacingError(wrongFormatMessage(path));
    }
    // Without the lower limit, a count of 0 would skip the loop and return the digest of no audio
    // at all.
    if (frames < 1 || !source->isCDAudio(frames))
        throw UserFacingError(wrongFormatMessage(path));

    std::vector<std::int16_t> buffer;
    try {
        buffer.resize(size_t(decodeBufferFrames) * 2);
    } catch (const std::bad_alloc &) {
        throw UserFacingError(wrongFormatMessage(path));
    }

    std::unique_ptr<FlacEncoder> encoder;
    // Created only once the source has passed its format test, so a wrong file starts no encoding.
    if (encodeTo)
        encoder = std::make_unique<FlacEncoder>(*encodeTo);

    Digest digest;
    qint64 done = 0;
    while (done < frames) {
        checkCancellation();
        // The last request is cut to what is left: 100,000 frames take three full buffers (98,304)
        // and one of 1,696. A shorter read is fine, because done grows by what actually arrived.
        const qint64 got = source->read(buffer.data(), std::min(frames - done, decodeBufferFrames));
        if (got == 0)
            throw UserFacingError(QStringLiteral("An audio track ended before all its frames were read."));
        // One frame is two 16-bit samples, hence 4 bytes.
        digest.update(reinterpret_cast<const char *>(buffer.data()), got * 4);
        if (encoder)
            encoder->write(buffer.data(), got);
        done += got;
    }
    // Must succeed before the digest is returned, so a caller never gets a digest for an encoding
    // that failed to finish.
    if (encoder)
        encoder->finish();
    return digest.finish();
}

LocalFileStamp AudioCDRip::verify(const AudioCDRipRecord::VerifiedTrack &track, const QString &path,
                                  const std::function<void()> &checkCancellation) {
    // Taken before decoding and compared with a second stamp afterwards, so the digest and the
    // returned stamp describe the same state of the file.
    const LocalFileStamp before = savedFileStamp(path);
    QByteArray digest;
    try {
        digest = processPCM(path, track.frames, std::nullopt, checkCancellation);
    } catch (const FlacStreamError &) {
        // Damaged audio no longer decodes to the recorded samples.
        throw UserFacingError(noLongerMatches);
    }
    // A text comparison that respects case, so the recorded digest must be in the lowercase form
    // hex produces.
    if (hex(digest) != track.pcmSHA256)
        throw UserFacingError(noLongerMatches);
    const LocalFileStamp after = savedFileStamp(path);
    if (after != before)
        throw UserFacingError(noLongerMatches);
    return after;
}

QString AudioCDRip::hex(const QByteArray &digest) { return Digest::hex(digest); }

} // namespace tavro
