/*
 * Runs AiffReader over AIFF images that are built in memory from a test::AiffSpec, turned into
 * bytes and written to a temporary directory. Opening the reader parses the headers, so the tests
 * check the reported format, or the exception, before any sample is read. Sample data is then
 * pulled through readAll and compared with the PCM that went into the spec. Damaged inputs come
 * from cutting the finished bytes or from a spec whose frame count disagrees with its data.
 */
#include "common/Errors.h"
#include "rip/AiffReader.h"
#include "rip/AudioFormatError.h"

#include "support/AudioFixtures.h"
#include "support/TempDir.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <unistd.h>
#include <vector>

using namespace tavro;

namespace {

// Reads everything in buffers of `chunk` frames and returns it as little-endian bytes.
QByteArray readAll(AiffReader &reader, qint64 chunk) {
    QByteArray out;
    // Sized in samples, not frames: one frame holds a sample for each channel, so 777 stereo
    // frames need 1554 entries.
    std::vector<std::int16_t> buffer(size_t(chunk) * reader.format().channels);
    for (;;) {
        const qint64 n = reader.read(buffer.data(), chunk);
        if (n == 0)
            break;
        // Only the first n frames are fresh. After a short read the rest of the buffer still holds
        // samples from the previous pass.
        for (qint64 i = 0; i < n * reader.format().channels; ++i) {
            char le[2];
            // Samples arrive as host integers. Fixing the byte order here lets the result be
            // compared with the PCM on a host of either endianness.
            qToLittleEndian<qint16>(buffer[size_t(i)], le);
            out.append(le, 2);
        }
    }
    return out;
}

} // namespace

TEST(AiffReader, ReadsEveryContainerVariantToTheSameSamples) {
    struct Case {
        const char *name;
        QByteArray compression;
        quint32 ssndOffset;
        bool soundFirst;
    };
    // NONE stores samples big-endian and sowt little-endian, so equal output shows that the reader
    // swaps bytes according to the compression type.
    const Case cases[] = {
        {"plain AIFF", "", 0, false},
        {"AIFF-C NONE", "NONE", 0, false},
        {"AIFF-C sowt", "sowt", 0, false},
        {"SSND offset", "", 12, false},
        {"SSND before COMM, odd offset", "sowt", 3, true},
    };
    const QByteArray pcm = test::generatedPcm(5000, 3);
    test::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::AiffSpec spec;
        spec.pcm = pcm;
        spec.compression = c.compression;
        spec.ssndOffset = c.ssndOffset;
        spec.soundBeforeComm = c.soundFirst;
        const QString path = dir.write(QString::fromLatin1(c.name), test::aiffBytes(spec));
        AiffReader reader(path);
        EXPECT_EQ(reader.format().sampleRate, 44100.0);
        EXPECT_EQ(reader.format().channels, 2);
        EXPECT_EQ(reader.format().bitsPerSample, 16);
        EXPECT_EQ(reader.format().frames, 5000);
        EXPECT_TRUE(reader.format().isCDAudio16());
        // 777 does not divide 5000: six full reads give 4662 frames and a seventh gives 338, which
        // covers the partial last buffer.
        EXPECT_EQ(readAll(reader, 777), pcm);
    }
}

TEST(AiffReader, ReportsOtherFormatsWithoutRefusingThem) {
    test::TempDir dir;
    struct Case {
        const char *name;
        test::AiffSpec spec;
        double rate;
        int channels;
        int bits;
        // Follows sample size and encoding, not rate or channel count: mono and 48k expect true,
        // while fl32 expects false even though its bit depth is reported as 16.
        bool cd16;
    };
    test::AiffSpec mono;
    mono.channels = 1;
    mono.pcm = QByteArray(200, '\1');
    test::AiffSpec rate48;
    rate48.sampleRate = 48000;
    rate48.pcm = QByteArray(400, '\1');
    test::AiffSpec bits24;
    bits24.bitsPerSample = 24;
    // 100 stereo frames of 6 bytes each. The other specs also hold 100 frames, at 2 bytes for mono
    // and 4 for stereo.
    bits24.pcm = QByteArray(600, '\1');
    test::AiffSpec float32;
    float32.compression = "fl32";
    float32.pcm = QByteArray(400, '\1');
    test::AiffSpec oddRate;
    oddRate.sampleRate = 44100.5;
    oddRate.pcm = QByteArray(400, '\1');
    const Case cases[] = {
        {"mono", mono, 44100, 1, 16, true},
        {"48k", rate48, 48000, 2, 16, true},
        {"24-bit", bits24, 44100, 2, 24, false},
        {"fl32", float32, 44100, 2, 16, false},
        {"44100.5", oddRate, 44100.5, 2, 16, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AiffReader reader(dir.write(QString::fromLatin1(c.name), test::aiffBytes(c.spec)));
        EXPECT_EQ(reader.format().sampleRate, c.rate);
        EXPECT_EQ(reader.format().channels, c.channels);
        EXPECT_EQ(reader.format().bitsPerSample, c.bits);
        EXPECT_EQ(reader.format().isCDAudio16(), c.cd16);
    }
}

TEST(AiffReader, RefusesWhatIsNotAnAiffFile) {
    test::TempDir dir;
    test::AiffSpec good;
    good.pcm = test::generatedPcm(100);
    const QByteArray aiff = test::aiffBytes(good);
    QByteArray noSound = aiff.left(aiff.indexOf("SSND"));
    test::AiffSpec tooMany = good;
    tooMany.commFrames = 101; // COMM claims more frames than SSND holds
    // The RIFF entry passes its length, 16, because the embedded zero bytes would otherwise end
    // the string after four characters.
    const std::pair<const char *, QByteArray> cases[] = {
        {"empty", QByteArray()},
        {"text", QByteArray("just some text, not audio at all")},
        {"RIFF", QByteArray("RIFF\0\0\0\0WAVEfmt ", 16)},
        {"no SSND", noSound},
        {"COMM frames beyond SSND", test::aiffBytes(tooMany)},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(AiffReader(dir.write(QString::fromLatin1(name), bytes)), AudioFormatError);
    }
    // Failures to open or read the path itself surface as PosixError, distinct from the
    // AudioFormatError for unsuitable content.
    EXPECT_THROW(AiffReader(dir.file("missing")), PosixError);
    EXPECT_THROW(AiffReader(dir.path()), PosixError);
}

TEST(AiffReader, FileCutShortAfterTheHeaderReadsShort) {
    test::TempDir dir;
    test::AiffSpec spec;
    spec.pcm = test::generatedPcm(1000);
    QByteArray bytes = test::aiffBytes(spec);
    bytes.chop(4 * 300 + 2); // 300.5 frames missing
    AiffReader reader(dir.write(QStringLiteral("short.aiff"), bytes));
    // The headers still agree on 1000 frames, so opening succeeds, unlike the case where COMM
    // exceeds SSND.
    EXPECT_EQ(reader.format().frames, 1000);
    // 4000 bytes less 1202 leaves 2798, or 699.5 frames. The trailing half frame is dropped, not
    // returned.
    EXPECT_EQ(readAll(reader, 4096), spec.pcm.left(4 * 699));
}

TEST(AiffReader, ExtendedSampleRates) {
    for (double rate : {44100.0, 48000.0, 88200.0, 8000.0, 1.0, 44100.5}) {
        const QByteArray bytes = test::extended(rate);
        EXPECT_EQ(AiffReader::extendedToDouble(reinterpret_cast<const unsigned char *>(bytes.constData())), rate);
    }
    // The constant every CD-audio AIFF carries for 44,100 Hz.
    const unsigned char cd[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    // These bytes are written out by hand, so a mistake shared by test::extended and the decoder
    // cannot cancel out as it could in the loop above.
    EXPECT_EQ(AiffReader::extendedToDouble(cd), 44100.0);
}
