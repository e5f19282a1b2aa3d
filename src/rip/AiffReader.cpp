/*
 * Turns an AIFF or AIFF-C file into a checked format and a position from which samples can be
 * read. Both constructors end in parse(), which walks the chunks and sets format_ and dataOffset_
 * or throws, so a constructed reader has a usable header. read() works out its file offset from
 * dataOffset_ and framesRead_ at each call, which is why seek() only has to change the frame
 * count. The file reads are positional and leave the descriptor's own offset out of it.
 */
#include "rip/AiffReader.h"

#include "common/Errors.h"
#include "common/SafeFile.h"
#include "rip/AudioFormatError.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro {

namespace {

// pread until size bytes or end of file; returns the count.
qint64 preadFully(int fd, void *buffer, qint64 size, qint64 offset) {
    return SafeFile::readFullyAt(fd, static_cast<char *>(buffer), size, offset);
}

quint32 be32(const unsigned char *p) { return qFromBigEndian<quint32>(p); }
quint16 be16(const unsigned char *p) { return qFromBigEndian<quint16>(p); }

// The array type takes exactly four characters and their terminator, so an id of the wrong length
// doesn't compile.
bool is(const unsigned char *p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

} // namespace

// The mantissa holds its leading 1 as a real bit, so the value is mantissa * 2^(exponent - 16383 -
// 63). Bytes 40 0E AC 44 and six zeros give exponent 16398 and mantissa 44,100 * 2^48; scaled by
// 2^-48 that is 44,100.
double AiffReader::extendedToDouble(const unsigned char bytes[10]) {
    const quint16 signExponent = be16(bytes);
    const quint64 mantissa = qFromBigEndian<quint64>(bytes + 2);
    const int exponent = signExponent & 0x7fff;
    if (exponent == 0 && mantissa == 0)
        return 0.0;
    // Infinities end up as NaN too.
    if (exponent == 0x7fff)
        return std::nan("");
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return (signExponent & 0x8000) ? -value : value;
}

AiffReader::AiffReader(const QString &path) {
    // O_NONBLOCK keeps the open from waiting on a named pipe without a writer, so parse() gets the
    // chance to refuse it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw PosixError(errno);
    fd_.reset(fd);
    parse();
}

AiffReader::AiffReader(FileDescriptor fd) : fd_(std::move(fd)) { parse(); }

void AiffReader::parse() {
    struct stat st {};
    PosixError::check(::fstat(fd_.get(), &st));
    if (!S_ISREG(st.st_mode))
        throw PosixError(EINVAL);
    const qint64 fileSize = st.st_size;

    unsigned char header[12];
    if (preadFully(fd_.get(), header, 12, 0) != 12 || !is(header, "FORM"))
        throw AudioFormatError("not an AIFF file");
    const bool aifc = is(header + 8, "AIFC");
    if (!aifc && !is(header + 8, "AIFF"))
        throw AudioFormatError("not an AIFF file");
    // The FORM size doesn't count its own first 8 bytes. The smaller of the two ends wins, so
    // neither trailing data nor an overstated size is walked.
    const qint64 end = std::min<qint64>(8 + qint64(be32(header + 4)), fileSize);

    bool haveComm = false;
    bool haveSound = false;
    qint64 soundBytes = 0;
    qint64 position = 12;
    while (position + 8 <= end) {
        unsigned char chunk[8];
        if (preadFully(fd_.get(), chunk, 8, position) != 8)
            break;
        const qint64 size = be32(chunk + 4);
        const qint64 body = position + 8;
        if (is(chunk, "COMM")) {
            unsigned char comm[22] = {};
            // AIFF-C has the four-character compression type after the 18 bytes both kinds share.
            const qint64 need = aifc ? 22 : 18;
            if (size < need || preadFully(fd_.get(), comm, need, body) != need)
                throw AudioFormatError("malformed COMM chunk");
            // Values from 0x8000 up turn negative here and are refused by the range check after
            // the loop.
            format_.channels = static_cast<qint16>(be16(comm));
            format_.frames = be32(comm + 2);
            format_.bitsPerSample = static_cast<qint16>(be16(comm + 6));
            format_.sampleRate = extendedToDouble(comm + 8);
            format_.linearPCM = true;
            format_.littleEndian = false;
            if (aifc) {
                if (is(comm + 18, "sowt"))
                    format_.littleEndian = true;
                else if (!is(comm + 18, "NONE"))
                    format_.linearPCM = false;
            }
            haveComm = true;
        } else if (is(chunk, "SSND")) {
            unsigned char ssnd[8];
            if (size < 8 || preadFully(fd_.get(), ssnd, 8, body) != 8)
                throw AudioFormatError("malformed SSND chunk");
            // The samples may start some bytes into the chunk; the offset counts from after the 8
            // bytes just read.
            const qint64 offset = be32(ssnd);
            if (offset > size - 8)
                throw AudioFormatError("malformed SSND chunk");
            dataOffset_ = body + 8 + offset;
            soundBytes = size - 8 - offset;
            haveSound = true;
        }
        // Chunks start at even offsets, so an odd size has a pad byte: size 5 at position 100
        // leads to 100 + 8 + 5 + 1 = 114. Chunks of other kinds are skipped by this step alone.
        position = body + size + (size & 1);
    }
    if (!haveComm || !haveSound)
        throw AudioFormatError("AIFF file without COMM or SSND chunk");
    // Also keeps frameBytes below from being 0, which the division relies on.
    if (format_.channels < 1 || format_.bitsPerSample < 1 || format_.bitsPerSample > 32)
        throw AudioFormatError("malformed COMM chunk");
    if (format_.linearPCM) {
        // Samples take whole bytes, so 12-bit stereo counts as 2 * 2 = 4 bytes a frame.
        const qint64 frameBytes = qint64(format_.channels) * ((format_.bitsPerSample + 7) / 8);
        if (soundBytes / frameBytes < format_.frames)
            throw AudioFormatError("SSND chunk shorter than the frame count");
    }
}

qint64 AiffReader::read(std::int16_t *samples, qint64 maxFrames) {
    if (!format_.isCDAudio16())
        throw AudioFormatError("not 16-bit linear PCM");
    const qint64 frameBytes = qint64(format_.channels) * 2;
    // Negative after a seek past the end, which the next check turns into 0 frames.
    const qint64 wanted = std::min(maxFrames, format_.frames - framesRead_);
    if (wanted <= 0)
        return 0;
    const qint64 got = preadFully(fd_.get(), samples, wanted * frameBytes, dataOffset_ + framesRead_ * frameBytes);
    // A frame cut off by the end of the file isn't counted, so the position stays on a frame
    // boundary.
    const qint64 frames = got / frameBytes;
    const qint64 count = frames * format_.channels;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // Bytes are swapped only if the file's order differs from the host's.
    const bool swap = !format_.littleEndian;
#else
    const bool swap = format_.littleEndian;
#endif
    if (swap) {
        auto *raw = reinterpret_cast<std::uint16_t *>(samples);
        for (qint64 i = 0; i < count; ++i)
            raw[i] = static_cast<std::uint16_t>((raw[i] >> 8) | (raw[i] << 8));
    }
    framesRead_ += frames;
    return frames;
}

} // namespace tavro
