#pragma once
// Byte-level FLAC metadata: the Vorbis comment and PICTURE block bodies we write, and the rewrite
// that copies an encoder's file with its own comments and pictures replaced.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace tavro::FlacMetadata {

enum BlockType { streamInfo = 0, padding = 1, application = 2, seekTable = 3, vorbisCommentType = 4, cueSheet = 5,
                 pictureType = 6 };

struct Block {
    int type = 0;    // 0 to 126
    QByteArray body;
};

inline constexpr qint64 maxBodySize = 0xFFFFFF;
inline constexpr int maxBlocks = 64;
inline constexpr qint64 copyChunk = 602'112;

// "The FLAC encoder did not produce a readable file."
QString unreadableMessage();

// A VORBIS_COMMENT body: little-endian lengths, UTF-8 texts, no framing bit.
QByteArray vorbisComment(const QString &vendor, const QStringList &entries);

// A PICTURE body for a front cover (type 3) without description, colour depth or palette.
QByteArray frontCover(const QByteArray &mediaType, quint32 width, quint32 height, const QByteArray &data);

// Copies the FLAC file at source to a new file at destination (created exclusively), keeping
// every metadata block but VORBIS_COMMENT and PICTURE in order, appending `added`, setting the
// last-block flag on the final block only, copying the audio frames byte for byte in chunks of
// 602,112 bytes (checkCancellation() after each) and syncing the result to disk.
// Errors: UserFacingError(unreadableMessage()) for a source that is not a FLAC file we can parse
// (no "fLaC", truncated blocks, more than 64 blocks, STREAMINFO missing, not first or not 34
// bytes) or a body too large to write; PosixError for file errors (EEXIST: destination exists);
// whatever checkCancellation throws. A destination left by a failure is not removed.
void rewrite(const QString &source, const QString &destination, const std::vector<Block> &added,
             const std::function<void()> &checkCancellation);

} // namespace tavro::FlacMetadata
