/*
 * Checks that a cover image is judged by its bytes and size, not by its file name. Whole, cut and
 * altered images go to CoverImage::inspect() in memory; files at and just past the size limit go
 * through readFile(), and AudioCDRip::picture() is then compared with a FLAC picture block built
 * by hand. The images are generated during the run, so the widths and heights in the tables are
 * the ones asked of the generator.
 */
#include "rip/AudioCDRip.h"
#include "rip/CoverImage.h"

#include "support/ImageFixtures.h"
#include "support/TempDir.h"

#include <QFile>
#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tavro;

TEST(CoverImage, CompleteJpegAndPngPassWithTheirSize) {
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *mediaType;
        const char *suffix;
        quint32 width, height;
    };
    const Case cases[] = {
        {"baseline JPEG", test::imageBytes("JPEG", 64, 48), "image/jpeg", "jpg", 64, 48},
        {"progressive JPEG", test::imageBytes("JPEG", 33, 17, true), "image/jpeg", "jpg", 33, 17},
        {"PNG", test::imageBytes("PNG", 20, 30), "image/png", "png", 20, 30},
        {"JPEG with bytes after its end", test::imageBytes("JPEG", 8, 8) + QByteArray(100, 'x'), "image/jpeg", "jpg", 8, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = CoverImage::inspect(c.bytes);
        // An ASSERT leaves the whole test, not just this turn of the loop, so a failing row hides
        // the rows after it. It cannot be an EXPECT, because the lines below dereference info.
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->mediaType, QByteArray(c.mediaType));
        EXPECT_EQ(info->suffix, QString::fromLatin1(c.suffix));
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
    }
}

TEST(CoverImage, IncompleteOrOtherImagesFail) {
    const QByteArray jpeg = test::imageBytes("JPEG", 64, 64);
    const QByteArray progressive = test::imageBytes("JPEG", 64, 64, true);
    const QByteArray png = test::imageBytes("PNG", 64, 64);
    // The reason for the strict decoder: Qt's reader still loads a JPEG cut in half.
    ASSERT_FALSE(QImage::fromData(jpeg.left(jpeg.size() / 2)).isNull());

    QByteArray badPngCrc = png;
    // indexOf finds the chunk's four-byte type, so +10 is the seventh byte of its data. One
    // flipped bit leaves the length and the stored CRC as they were, and the CRC no longer
    // matches.
    badPngCrc[png.indexOf("IDAT") + 10] = char(badPngCrc[png.indexOf("IDAT") + 10] ^ 0x01);
    // The cuts follow the formats: a JPEG ends in a two-byte marker, IEND is 12 bytes (length,
    // type and CRC, with no data), and the PNG signature is 8 bytes.
    const std::pair<const char *, QByteArray> cases[] = {
        {"empty", QByteArray()},
        {"text", QByteArray("hello")},
        {"GIF", test::gifBytes()},
        {"JPEG cut in half", jpeg.left(jpeg.size() / 2)},
        {"JPEG without its end marker", jpeg.left(jpeg.size() - 2)},
        {"progressive JPEG cut", progressive.left(progressive.size() * 3 / 4)},
        {"JPEG header only", jpeg.left(300)},
        {"PNG cut in its image data", png.left(png.indexOf("IDAT") + 40)},
        {"PNG without IEND", png.left(png.size() - 12)},
        {"PNG image data CRC error", badPngCrc},
        {"PNG signature only", png.left(8)},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CoverImage::inspect(bytes).has_value());
    }
}

TEST(CoverImage, FileSizeLimitsAndFileTypes) {
    test::TempDir dir;
    // Padding after the image's end marker keeps it a complete image of the wanted size.
    const QByteArray png = test::imageBytes("PNG", 16, 16);
    const QString exact = dir.write(QStringLiteral("exact.png"), png + QByteArray(CoverImage::maxFileSize - png.size(), '\0'));
    const QString over = dir.write(QStringLiteral("over.png"), png + QByteArray(CoverImage::maxFileSize + 1 - png.size(), '\0'));
    // Written out as numbers, so a change to maxFileSize fails here instead of silently moving the
    // test along with it.
    ASSERT_EQ(QFile(exact).size(), 5'000'000);
    ASSERT_EQ(QFile(over).size(), 5'000'001);
    ASSERT_EQ(::symlink(QFile::encodeName(exact).constData(), QFile::encodeName(dir.file("link.png")).constData()), 0);

    EXPECT_EQ(CoverImage::readFile(exact)->size(), 5'000'000);
    EXPECT_EQ(CoverImage::readFile(dir.file("link.png"))->size(), 5'000'000); // the user chose it: a link is fine
    EXPECT_FALSE(CoverImage::readFile(over).has_value());
    EXPECT_FALSE(CoverImage::readFile(dir.write(QStringLiteral("empty.png"), QByteArray())).has_value());
    EXPECT_FALSE(CoverImage::readFile(dir.path()).has_value());
    EXPECT_FALSE(CoverImage::readFile(dir.file("missing.png")).has_value());

    EXPECT_TRUE(AudioCDRip::picture(exact).has_value());
    EXPECT_FALSE(AudioCDRip::picture(over).has_value());
    EXPECT_FALSE(AudioCDRip::picture(std::nullopt).has_value());
}

TEST(CoverImage, PictureIsJudgedByContentAndLaidOutAsAFrontCover) {
    test::TempDir dir;
    const QByteArray png = test::imageBytes("PNG", 21, 13);
    // A PNG under a .jpg name: the suffix and the media type inside the block must follow the
    // bytes.
    const auto picture = AudioCDRip::picture(dir.write(QStringLiteral("cover.jpg"), png));
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->suffix, QStringLiteral("png"));
    EXPECT_EQ(picture->data, png);

    QByteArray expected;
    auto be32 = [&](quint32 v) {
        char b[4];
        qToBigEndian(v, b);
        expected.append(b, 4);
    };
    // The block in order, with numbers as 32-bit big-endian: picture type 3 (front cover), media
    // type length 9 and its text, an empty description, width, height, colour depth 0, palette
    // size 0, then the data length and the data.
    be32(3);
    be32(9);
    expected += "image/png";
    be32(0);
    be32(21);
    be32(13);
    be32(0);
    be32(0);
    be32(quint32(png.size()));
    expected += png;
    EXPECT_EQ(picture->block, expected);

    const auto jpeg = AudioCDRip::picture(dir.write(QStringLiteral("art.png"), test::imageBytes("JPEG", 5, 7)));
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg->suffix, QStringLiteral("jpg"));
    // mid(4, 14) skips the picture type and takes the length 0x0A (10) with its ten letters. The
    // literal starts with zero bytes, so its length has to be passed explicitly.
    EXPECT_EQ(jpeg->block.mid(4, 14), QByteArray("\0\0\0\x0Aimage/jpeg", 14));
    EXPECT_FALSE(AudioCDRip::picture(dir.write(QStringLiteral("a.gif"), test::gifBytes())).has_value());
    const QByteArray cut = test::imageBytes("JPEG", 64, 64);
    EXPECT_FALSE(AudioCDRip::picture(dir.write(QStringLiteral("cut.jpg"), cut.left(cut.size() - 100))).has_value());
}
