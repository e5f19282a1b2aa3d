/*
 * Checks how AudioCDRip::writeMetadata() copies a FLAC file with new tags and an optional cover.
 * encodeSample() supplies a real STREAMINFO with its audio, and header() and flacFile() wrap these
 * in whatever metadata a test needs, well formed or not. Results are read back with flac and
 * metaflac or compared as bytes. The remaining tests cover refused sources, a destination that is
 * taken, and a callback that is polled during the copy and cancels it by throwing.
 */
#include "common/Errors.h"
#include "rip/AudioCDRip.h"
#include "rip/FlacEncoder.h"
#include "rip/FlacMetadata.h"

#include "support/AudioFixtures.h"
#include "support/ImageFixtures.h"
#include "support/TempDir.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

using namespace tavro;

namespace {

// The two parts belong together: STREAMINFO holds the sample count and MD5 of this very audio, so
// flac -t would object to a mixed pair.
struct Encoded {
    QByteArray streamInfo; // 34-byte body
    QByteArray audio;      // every byte after the metadata
};

// Encodes generated audio with our encoder and splits the file into STREAMINFO and audio frames.
Encoded encodeSample(const test::TempDir &dir, qint64 frames) {
    const QString path = dir.file("encoder.flac");
    {
        // The inner scope destroys the encoder before the file is read back.
        FlacEncoder encoder(path);
        const QByteArray pcm = test::generatedPcm(frames, 9);
        encoder.write(reinterpret_cast<const std::int16_t *>(pcm.constData()), frames);
        encoder.finish();
    }
    const QByteArray bytes = test::readFile(path);
    // Frees the name, because FlacEncoder refuses a path that exists.
    QFile::remove(path);
    Encoded out;
    // Starts behind the 4-byte marker. A block header is 4 bytes: the top bit of the first marks
    // the last block, its other 7 bits are the type, and a 24-bit big-endian length follows. A
    // 34-byte STREAMINFO at 4 therefore puts the next header at 4 + 4 + 34 = 42.
    qsizetype at = 4;
    for (;;) {
        const auto type = uchar(bytes[at]) & 0x7F;
        const bool last = uchar(bytes[at]) & 0x80;
        const qsizetype length = (uchar(bytes[at + 1]) << 16) | (uchar(bytes[at + 2]) << 8) | uchar(bytes[at + 3]);
        if (type == 0)
            out.streamInfo = bytes.mid(at + 4, length);
        at += 4 + length;
        if (last)
            break;
    }
    // Once the last block has been passed, at stands on the first audio frame.
    out.audio = bytes.mid(at);
    return out;
}

// Builds the 4 bytes that encodeSample() takes apart; header(4, 300, true) gives 84 00 01 2C. The
// length has to fit in 24 bits.
QByteArray header(int type, qsizetype length, bool last) {
    QByteArray h(4, '\0');
    h[0] = char((last ? 0x80 : 0) | type);
    h[1] = char(length >> 16);
    h[2] = char(length >> 8);
    h[3] = char(length);
    return h;
}

// "fLaC", the blocks (last flag on the final one), then audio.
QByteArray flacFile(const std::vector<FlacMetadata::Block> &blocks, const QByteArray &audio) {
    QByteArray out("fLaC");
    // The length is taken from the body, so the two agree even for a body of the wrong size.
    // Cut-off blocks have to be put together by hand.
    for (size_t i = 0; i < blocks.size(); ++i)
        out += header(blocks[i].type, blocks[i].body.size(), i + 1 == blocks.size()) + blocks[i].body;
    return out + audio;
}

// A seek point is 18 bytes: sample number, offset and frame size. A sample number of all ones
// marks a placeholder, so the table is valid without pointing at any audio.
QByteArray placeholderSeekPoint() { return QByteArray(8, '\xFF') + QByteArray(10, '\0'); }

// The order matters, as the rewrite test looks tags up by index. The ARTIST value has letters
// outside ASCII, to show that the text survives as UTF-8.
const QStringList sampleTags = {QStringLiteral("TITLE=Blue Harbour"), QStringLiteral("ALBUM=Night Ferry"),
                                QStringLiteral("ARTIST=Zoë Ångström"), QStringLiteral("TRACKNUMBER=7")};

// Cancelling is done by throwing from the callback, so one that just returns lets the copy run to
// its end.
std::function<void()> noCancel() {
    return [] {};
}

} // namespace

TEST(FlacMetadata, RewriteKeepsOtherBlocksReplacesCommentsAndCopiesAudio) {
    test::TempDir dir;
    const Encoded encoded = encodeSample(dir, 44100 * 3);
    // Types 0, 3 and 1 must survive in this order and the old comment, type 4, must go. The last
    // flag sits on the padding here, so the rewrite also has to move it.
    const QString source = dir.write(
        QStringLiteral("source.flac"),
        flacFile({{0, encoded.streamInfo},
                  {3, placeholderSeekPoint()},
                  {4, FlacMetadata::vorbisComment(QStringLiteral("encoder"), {QStringLiteral("OLD=1")})},
                  {1, QByteArray(100, '\0')}},
                 encoded.audio));
    const QByteArray png = test::imageBytes("PNG", 12, 10);
    const QString cover = dir.write(QStringLiteral("cover.png"), png);
    const QString out = dir.file("out.flac");
    AudioCDRip::writeMetadata(source, out, sampleTags, AudioCDRip::picture(cover), noCancel());

    const auto check = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("-s"), out});
    EXPECT_EQ(check.exitCode, 0) << check.err.constData();

    const auto list = test::runTool(QStringLiteral("metaflac"), {QStringLiteral("--list"), out});
    ASSERT_EQ(list.exitCode, 0);
    const QString text = QString::fromUtf8(list.out);
    QStringList types; // the line after each "METADATA block #N"
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The bound keeps lines[i + 1] valid. Trimming and dropping the first 6 characters turns "
    // type: 0 (STREAMINFO)" into "0 (STREAMINFO)".
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].startsWith(QLatin1String("METADATA block #")))
            types << lines[i + 1].trimmed().mid(6);
    EXPECT_EQ(types, QStringList({QStringLiteral("0 (STREAMINFO)"), QStringLiteral("3 (SEEKTABLE)"),
                                  QStringLiteral("1 (PADDING)"), QStringLiteral("4 (VORBIS_COMMENT)"),
                                  QStringLiteral("6 (PICTURE)")}));
    // Exactly one block may carry the flag. metaflac prints it below the block's type, so finding
    // it after the PICTURE line means that the picture, the final block, has it.
    EXPECT_EQ(text.count(QLatin1String("is last: true")), 1);
    const qsizetype lastAt = text.lastIndexOf(QLatin1String("is last: true"));
    EXPECT_GT(lastAt, text.indexOf(QLatin1String("type: 6 (PICTURE)")));
    EXPECT_TRUE(text.contains(QLatin1String("vendor string: Tavro.VERDAN")));
    EXPECT_TRUE(text.contains(QLatin1String("comments: 4")));
    EXPECT_TRUE(text.contains(QLatin1String("comment[0]: TITLE=Blue Harbour")));
    EXPECT_TRUE(text.contains(QStringLiteral("comment[2]: ARTIST=Zoë Ångström")));
    EXPECT_TRUE(text.contains(QLatin1String("comment[3]: TRACKNUMBER=7")));
    EXPECT_FALSE(text.contains(QLatin1String("OLD=1")));
    EXPECT_TRUE(text.contains(QLatin1String("type: 3 (Cover (front))")));
    EXPECT_TRUE(text.contains(QLatin1String("MIME type: image/png")));
    EXPECT_TRUE(text.contains(QLatin1String("width: 12")));
    EXPECT_TRUE(text.contains(QLatin1String("height: 10")));
    EXPECT_TRUE(text.contains(QLatin1String("depth: 0")));
    EXPECT_TRUE(text.contains(QLatin1String("data length: ") + QString::number(png.size())));

    const QByteArray written = test::readFile(out);
    // The metadata changed in length, so the audio has moved within the file, but its bytes must
    // be the same.
    EXPECT_TRUE(written.endsWith(encoded.audio));
    const auto exported = test::runTool(QStringLiteral("metaflac"),
                                        {QStringLiteral("--export-picture-to=-"), out});
    EXPECT_EQ(exported.out, png);
}

TEST(FlacMetadata, BlockCountLimit) {
    test::TempDir dir;
    const Encoded encoded = encodeSample(dir, 4096);
    // The limit counts STREAMINFO too: 64 blocks are this one and 63 of padding.
    std::vector<FlacMetadata::Block> sixtyFour{{0, encoded.streamInfo}};
    while (sixtyFour.size() < 64)
        sixtyFour.push_back({1, QByteArray(4, '\0')});
    std::vector<FlacMetadata::Block> sixtyFive = sixtyFour;
    sixtyFive.push_back({1, QByteArray(4, '\0')});

    AudioCDRip::writeMetadata(dir.write(QStringLiteral("64.flac"), flacFile(sixtyFour, encoded.audio)),
                              dir.file("64-out.flac"), sampleTags, std::nullopt, noCancel());
    EXPECT_EQ(test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("-s"), dir.file("64-out.flac")}).exitCode, 0);
    try {
        AudioCDRip::writeMetadata(dir.write(QStringLiteral("65.flac"), flacFile(sixtyFive, encoded.audio)),
                                  dir.file("65-out.flac"), sampleTags, std::nullopt, noCancel());
        FAIL() << "65 blocks accepted";
    } catch (const UserFacingError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("The FLAC encoder did not produce a readable file."));
    }
    // A refused source must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(QFile::exists(dir.file("65-out.flac")));
}

TEST(FlacMetadata, UnreadableSourcesAreRefused) {
    test::TempDir dir;
    const Encoded encoded = encodeSample(dir, 4096);
    const QByteArray good = flacFile({{0, encoded.streamInfo}}, encoded.audio);
    // Two of the header's four bytes; the next one has a whole header that promises 34 bytes but
    // only 20 of them.
    QByteArray truncatedHeader = QByteArray("fLaC") + header(0, 34, false).left(2);
    QByteArray truncatedBody = QByteArray("fLaC") + header(0, 34, true) + encoded.streamInfo.left(20);
    // In the 33-byte row the header says 33 as well, so the block is well formed and only its size
    // can give it away.
    const std::pair<const char *, QByteArray> cases[] = {
        {"empty", QByteArray()},
        {"not FLAC", QByteArray("ID3\x04") + good},
        {"truncated header", truncatedHeader},
        {"truncated body", truncatedBody},
        {"STREAMINFO not first", flacFile({{1, QByteArray(4, '\0')}, {0, encoded.streamInfo}}, encoded.audio)},
        {"STREAMINFO of 33 bytes", flacFile({{0, encoded.streamInfo.left(33)}}, encoded.audio)},
        {"only a comment", flacFile({{4, FlacMetadata::vorbisComment(QStringLiteral("x"), {})}}, encoded.audio)},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        const QString out = dir.file(QString::fromLatin1(name) + QStringLiteral(".out"));
        try {
            // The source takes the bare name and the output adds ".out", so the two never collide.
            // ADD_FAILURE, unlike FAIL, lets the remaining rows run.
            AudioCDRip::writeMetadata(dir.write(QString::fromLatin1(name), bytes), out, sampleTags, std::nullopt, noCancel());
            ADD_FAILURE() << "accepted";
        } catch (const UserFacingError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("The FLAC encoder did not produce a readable file."));
        }
        EXPECT_FALSE(QFile::exists(out));
    }
    try {
        AudioCDRip::writeMetadata(dir.file("missing.flac"), dir.file("x.flac"), sampleTags, std::nullopt, noCancel());
        ADD_FAILURE();
    } catch (const PosixError &e) {
        // A source that cannot be opened is reported by its system error, not by the message for
        // unreadable FLAC data.
        EXPECT_EQ(e.code(), ENOENT);
    }
}

TEST(FlacMetadata, ExistingDestinationIsLeftAlone) {
    test::TempDir dir;
    const Encoded encoded = encodeSample(dir, 4096);
    // The source is valid, so the occupied destination is the only reason left to fail.
    const QString source = dir.write(QStringLiteral("s.flac"), flacFile({{0, encoded.streamInfo}}, encoded.audio));
    const QString taken = dir.write(QStringLiteral("taken.flac"), "precious");
    try {
        AudioCDRip::writeMetadata(source, taken, sampleTags, std::nullopt, noCancel());
        ADD_FAILURE();
    } catch (const PosixError &e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(taken), QByteArray("precious"));
}

TEST(FlacMetadata, CancellationIsPolledPerAudioChunk) {
    test::TempDir dir;
    const Encoded encoded = encodeSample(dir, 44100 * 20); // several 602,112-byte chunks of audio
    // More than two full chunks means at least three polls, so the cancellation at the second one
    // falls in the middle of the copy.
    ASSERT_GT(encoded.audio.size(), 2 * 602112);
    const QString source = dir.write(QStringLiteral("s.flac"), flacFile({{0, encoded.streamInfo}}, encoded.audio));
    int polls = 0;
    AudioCDRip::writeMetadata(source, dir.file("all.flac"), sampleTags, std::nullopt, [&] { ++polls; });
    // Division rounded up, one poll for each chunk begun: 1,500,000 bytes would give 2,102,111 /
    // 602,112 = 3.
    EXPECT_EQ(polls, (encoded.audio.size() + 602111) / 602112);

    polls = 0;
    EXPECT_THROW(AudioCDRip::writeMetadata(source, dir.file("cancelled.flac"), sampleTags, std::nullopt,
                                           [&] {
                                               if (++polls == 2)
                                                   throw CancellationError();
                                           }),
                 CancellationError);
    // After the callback throws it must not be called again, and its exception reaches the caller
    // unchanged.
    EXPECT_EQ(polls, 2);
}
