/*
 * Sends 16-bit stereo audio through FlacEncoder and back through FlacDecoder, with the flac and
 * metaflac command-line tools as an independent judge of what the encoder wrote. The two helpers
 * move samples in chunks whose size a test can choose. The later tests cover an output path that
 * is taken, streams refused when the decoder is constructed, and damage or a cut that shows only
 * once samples are read.
 */
#include "rip/AudioFormatError.h"
#include "rip/FlacDecoder.h"
#include "rip/FlacEncoder.h"

#include "support/AudioFixtures.h"
#include "support/TempDir.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

using namespace tavro;

namespace {

void encode(const QString &path, const QByteArray &pcm, qint64 chunkFrames = 4096) {
    FlacEncoder encoder(path);
    std::vector<std::int16_t> buffer(size_t(chunkFrames) * 2);
    // A frame is two 16-bit samples, 4 bytes, so pcm.size() / 4 counts whole frames and ignores
    // leftover bytes.
    for (qint64 at = 0; at < pcm.size() / 4; at += chunkFrames) {
        // The last chunk may be short: 88,217 frames in chunks of 1000 make 88 full writes and one
        // of 217.
        const qint64 n = std::min<qint64>(chunkFrames, pcm.size() / 4 - at);
        for (qint64 i = 0; i < n * 2; ++i)
            buffer[size_t(i)] = qFromLittleEndian<qint16>(pcm.constData() + at * 4 + i * 2);
        encoder.write(buffer.data(), n);
    }
    // Comes after the last write, and the files are read only once this helper has returned.
    encoder.finish();
}

// Reads until read() returns 0, its sign for the end. A short count is fine, since only the n
// frames delivered are appended, 4 bytes each.
QByteArray decodeAll(FlacDecoder &decoder, qint64 chunkFrames) {
    QByteArray out;
    std::vector<std::int16_t> buffer(size_t(chunkFrames) * 2);
    for (;;) {
        const qint64 n = decoder.read(buffer.data(), chunkFrames);
        if (n == 0)
            break;
        out.append(reinterpret_cast<const char *>(buffer.data()), n * 4);
    }
    return out;
}

} // namespace

TEST(FlacCodec, RoundTripIsAValidFlacThatTheReferenceDecoderAgreesWith) {
    test::TempDir dir;
    const QByteArray pcm = test::generatedPcm(44100 * 2 + 17, 5);
    const QString flac = dir.file("a.flac");
    encode(flac, pcm, 1000);

    // -t decodes without writing anything. The second run writes bare signed little-endian
    // samples, the same form as pcm, so the two can be compared byte for byte.
    const auto check = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("-s"), flac});
    EXPECT_EQ(check.exitCode, 0) << check.err.constData();
    const auto raw = test::runTool(QStringLiteral("flac"),
                                   {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-c"),
                                    QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                    QStringLiteral("--sign=signed"), flac});
    EXPECT_EQ(raw.out, pcm);
    // STREAMINFO carries the length and the MD5 of the samples.
    const auto info = test::runTool(QStringLiteral("metaflac"),
                                    {QStringLiteral("--show-total-samples"), QStringLiteral("--show-sample-rate"),
                                     QStringLiteral("--show-channels"), QStringLiteral("--show-bps"),
                                     QStringLiteral("--show-md5sum"), flac});
    const QList<QByteArray> lines = info.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QByteArray::number(44100 * 2 + 17));
    EXPECT_EQ(lines[1], "44100");
    EXPECT_EQ(lines[2], "2");
    EXPECT_EQ(lines[3], "16");
    // An all-zero MD5 in STREAMINFO means that none was computed, so a test for 32 hex digits
    // alone would not be enough.
    EXPECT_NE(lines[4], QByteArray(32, '0'));

    // Buffer sizes that do not line up with FLAC's blocks come out the same.
    for (qint64 chunk : {1, 4095, 32768, 100000}) {
        // decodeAll() reads to the end, so every chunk size gets a decoder of its own. With a
        // chunk of 1 that takes 88,217 reads and one more that returns 0.
        FlacDecoder decoder(flac);
        EXPECT_EQ(decoder.format().frames, 44100 * 2 + 17);
        EXPECT_EQ(decoder.format().sampleRate, 44100u);
        EXPECT_EQ(decoder.format().channels, 2u);
        EXPECT_EQ(decoder.format().bitsPerSample, 16u);
        EXPECT_EQ(decodeAll(decoder, chunk), pcm) << chunk;
    }
}

TEST(FlacCodec, EncoderNeverReplacesAFile) {
    test::TempDir dir;
    const QString path = dir.write(QStringLiteral("taken.flac"), "keep");
    try {
        FlacEncoder encoder(path);
        FAIL() << "created over an existing file";
    } catch (const PosixError &e) {
        // The constructor itself has to refuse, before any sample is written. Reading the file
        // afterwards shows that it was not truncated on the way.
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(path), QByteArray("keep"));
}

TEST(FlacCodec, DecoderRefusesStreamsItCannotCheck) {
    test::TempDir dir;
    const QString flac = dir.file("a.flac");
    encode(flac, test::generatedPcm(10000));
    QByteArray bytes = test::readFile(flac);

    // The count's top 4 bits share byte 13 with the sample size, so the mask 0xF0 keeps the upper
    // half; bytes 14 to 17 hold the other 32 bits. In FLAC a count of zero means that the length
    // is unknown.
    QByteArray unknownLength = bytes;
    // STREAMINFO body starts at 8; the 36-bit total sample count ends at byte 8 + 18.
    unknownLength[8 + 13] = char(uchar(unknownLength[8 + 13]) & 0xF0);
    for (int i = 14; i < 18; ++i)
        unknownLength[8 + i] = 0;

    test::AiffSpec aiffSpec;
    aiffSpec.pcm = test::generatedPcm(10);
    const QByteArray aiff = test::aiffBytes(aiffSpec);
    const std::pair<const char *, QByteArray> cases[] = {
        {"empty", QByteArray()},
        {"text", QByteArray("not a flac file at all")},
        {"marker only", QByteArray("fLaC")},
        {"unknown length", unknownLength},
        {"AIFF", aiff},
    };
    for (const auto &[name, content] : cases) {
        SCOPED_TRACE(name);
        // The error must come from construction, as no read is made here. The row's name also
        // serves as the file name.
        EXPECT_THROW(FlacDecoder(dir.write(QString::fromLatin1(name), content)), AudioFormatError);
    }
}

TEST(FlacCodec, DamagedAudioIsAnErrorNeverSilence) {
    test::TempDir dir;
    const QString flac = dir.file("a.flac");
    encode(flac, test::generatedPcm(44100));
    QByteArray bytes = test::readFile(flac);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
    // The metadata at the front is intact, so the decoder can be constructed and the changed byte
    // comes to light only while reading. FLAC frames carry a CRC that makes this possible.
    FlacDecoder decoder(dir.write(QStringLiteral("damaged.flac"), bytes));
    EXPECT_THROW(decodeAll(decoder, 32768), FlacStreamError);
}

TEST(FlacCodec, TruncatedStreamEndsEarly) {
    test::TempDir dir;
    const QString flac = dir.file("a.flac");
    encode(flac, test::generatedPcm(44100));
    QByteArray bytes = test::readFile(flac);
    bytes.truncate(bytes.size() * 2 / 3);
    FlacDecoder decoder(dir.write(QStringLiteral("cut.flac"), bytes));
    QByteArray got;
    try {
        got = decodeAll(decoder, 32768);
    } catch (const FlacStreamError &) {
        return; // also acceptable: the cut frame reported as damaged
    }
    // 44100 frames are 176,400 bytes. A cut stream may end without an error, so only the amount
    // received tells that something is lost.
    EXPECT_LT(got.size(), 44100 * 4);
}
