/*
 * Builds Vorbis comment and picture blocks, and copies a FLAC file with its old blocks of those
 * two types replaced by given ones. rewrite reads the source strictly forwards: marker, metadata
 * blocks, then audio, which it copies unchanged. The new header is complete in memory before the
 * destination is created.
 */
#include "rip/FlacMetadata.h"

#include "common/Errors.h"
#include "common/SafeFile.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tavro::FlacMetadata {

namespace {

// Vorbis comments store their lengths in little-endian order, unlike the rest of FLAC metadata.
void appendLE32(QByteArray &out, quint32 value) {
    char bytes[4];
    qToLittleEndian<quint32>(value, bytes);
    out.append(bytes, 4);
}

void appendBE32(QByteArray &out, quint32 value) {
    char bytes[4];
    qToBigEndian<quint32>(value, bytes);
    out.append(bytes, 4);
}

[[noreturn]] void unreadable() { throw UserFacingError(unreadableMessage()); }

// Reads exactly size bytes; false when the file ends first.
bool readExactly(int fd, char *data, qint64 size) { return SafeFile::readFully(fd, data, size) == size; }

} // namespace

QString unreadableMessage() { return QStringLiteral("The FLAC encoder did not produce a readable file."); }

QByteArray vorbisComment(const QString &vendor, const QStringList &entries) {
    QByteArray body;
    const QByteArray vendorBytes = vendor.toUtf8();
    appendLE32(body, quint32(vendorBytes.size()));
    body += vendorBytes;
    appendLE32(body, quint32(entries.size()));
    for (const QString &entry : entries) {
        const QByteArray bytes = entry.toUtf8();
        // Lengths count UTF-8 bytes, not characters: "é" counts as 2.
        appendLE32(body, quint32(bytes.size()));
        body += bytes;
    }
    return body;
}

QByteArray frontCover(const QByteArray &mediaType, quint32 width, quint32 height, const QByteArray &data) {
    QByteArray body;
    // The 32 bytes are the eight 4-byte fields written below.
    body.reserve(32 + mediaType.size() + data.size());
    // Picture type 3 is the front cover.
    appendBE32(body, 3);
    appendBE32(body, quint32(mediaType.size()));
    body += mediaType;
    appendBE32(body, 0); // description length
    appendBE32(body, width);
    appendBE32(body, height);
    appendBE32(body, 0); // colour depth
    appendBE32(body, 0); // number of colours
    appendBE32(body, quint32(data.size()));
    body += data;
    return body;
}

void rewrite(const QString &source, const QString &destination, const std::vector<Block> &added,
             const std::function<void()> &checkCancellation) {
    const int sourceFd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (sourceFd < 0)
        throw PosixError(errno);
    FileDescriptor input(sourceFd);

    char marker[4];
    if (!readExactly(input.get(), marker, 4) || std::memcmp(marker, "fLaC", 4) != 0)
        unreadable();

    std::vector<Block> blocks;
    for (int count = 1;; ++count) {
        unsigned char header[4];
        if (!readExactly(input.get(), reinterpret_cast<char *>(header), 4))
            unreadable();
        // A 24-bit big-endian length: bytes 00 10 02 give 4098. It cannot exceed 16,777,215, which
        // bounds the allocation below.
        const qint64 length = (qint64(header[1]) << 16) | (qint64(header[2]) << 8) | header[3];
        // The top bit only marks the last block, so 0x84 is a last block of type 4.
        Block block{header[0] & 0x7F, QByteArray()};
        if (length > 0) {
            block.body.resize(length);
            if (!readExactly(input.get(), block.body.data(), length))
                unreadable();
        }
        // The body was read even for a dropped block, which leaves the input at the next header.
        // Seek tables stay valid, as their offsets count from the first audio frame.
        if (block.type != vorbisCommentType && block.type != pictureType)
            blocks.push_back(std::move(block));
        if (header[0] & 0x80)
            break;
        // Dropped blocks count too. The test follows the last-block test, so a file with exactly
        // maxBlocks blocks is accepted.
        if (count == maxBlocks)
            unreadable();
    }
    if (blocks.empty() || blocks.front().type != streamInfo || blocks.front().body.size() != 34)
        unreadable();
    blocks.insert(blocks.end(), added.begin(), added.end());

    // Everything before the audio is checked and assembled first, so nothing is created for a
    // file that cannot be written.
    QByteArray head("fLaC");
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block &block = blocks[i];
        // The length field has three bytes, so the size is checked before it is cut down to them.
        if (block.body.size() > maxBodySize)
            unreadable();
        const quint32 size = quint32(block.body.size());
        // Worked out afresh, because the block that carried the mark may have been dropped or now
        // has others behind it.
        const bool last = i + 1 == blocks.size();
        head.append(char((last ? 0x80 : 0) | (block.type & 0x7F)));
        head.append(char(size >> 16));
        head.append(char(size >> 8));
        head.append(char(size));
        head += block.body;
    }

    FileDescriptor output = SafeFile::createExclusive(destination);
    SafeFile::writeAll(output.get(), head);
    QByteArray chunk(copyChunk, Qt::Uninitialized);
    for (;;) {
        // Continues at the first audio frame, where the block loop stopped. The final chunk may be
        // shorter, so only n bytes are written.
        const qint64 n = SafeFile::readFully(input.get(), chunk.data(), copyChunk);
        if (n == 0)
            break;
        // Returns nothing, so it can stop the copy only by throwing; the destination then holds a
        // partial file that this function does not remove.
        checkCancellation();
        SafeFile::writeAll(output.get(), chunk.constData(), n);
    }
    SafeFile::sync(output.get());
}

} // namespace tavro::FlacMetadata
