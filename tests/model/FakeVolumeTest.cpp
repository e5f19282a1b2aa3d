// The fake-volume fixture itself, judged by independent readers: the flac tool for the AIFF files,
// libplist for the table of contents.
#include "support/FakeVolume.h"
#include "support/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace tavro;

namespace {

QByteArray readAll(const QString &path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// A crash of the tool gives -1, so callers can't take it for the exit code 0 they ask for.
int run(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("flac"), arguments);
    process.waitForFinished(60000);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

TEST(FakeVolume, TrackFilesDecodeToTheExpectedPCM) {
    test::TempDir dir;
    // Tracks of 3 and 5 blocks; the audio stream is taken from block 33 on, so track 2 begins at
    // its block 36.
    auto disc = test::FakeDisc::audio({3, 5}, 33);
    auto volume = test::FakeVolume::create(dir.file(QStringLiteral("Audio CD")), disc);
    for (qint64 number : {1, 2}) {
        const QString flac = dir.file(QStringLiteral("t%1.flac").arg(number));
        const QString raw = dir.file(QStringLiteral("t%1.raw").arg(number));
        ASSERT_EQ(run({QStringLiteral("--silent"), QStringLiteral("--force"), QStringLiteral("-o"), flac, volume.trackPath(number)}), 0);
        // Headerless, signed, little-endian samples can be compared with the fake's own PCM byte
        // for byte.
        ASSERT_EQ(run({QStringLiteral("-d"), QStringLiteral("--silent"), QStringLiteral("--force"), QStringLiteral("--force-raw-format"),
                       QStringLiteral("--endian=little"), QStringLiteral("--sign=signed"), QStringLiteral("-o"), raw, flac}),
                  0);
        const QByteArray pcm = readAll(raw);
        // A block holds 588 stereo frames of 4 bytes, so track 1 must give 3 * 588 * 4 = 7056
        // bytes.
        EXPECT_EQ(pcm.size(), disc.track(number)->sectors * 588 * 4);
        EXPECT_TRUE(pcm == disc.trackPCM(number)) << "track " << number;
    }
    // Track 2 continues the disc's audio stream right after track 1.
    EXPECT_TRUE(test::FakeDisc::pcm((33 + 3) * 588, 10) == disc.trackPCM(2).left(40));
}

TEST(FakeVolume, TableOfContentsEncodingsCarryTheLayout) {
    auto disc = test::FakeDisc::enhanced({10, 20}, 40);
    disc.track(2)->preEmphasis = true;
    // Both encodings must pass the same checks; libplist tells the format from the bytes.
    for (const QByteArray &bytes : {disc.xml(), disc.binary()}) {
        plist_t root = nullptr;
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
        ASSERT_NE(root, nullptr);
        plist_t sessions = plist_dict_get_item(root, "Sessions");
        ASSERT_EQ(plist_array_get_size(sessions), 2u);
        uint64_t leadout = 0;
        plist_get_uint_val(plist_dict_get_item(plist_array_get_item(sessions, 0), "Leadout Block"), &leadout);
        // The audio starts at block 150 and runs for 10 + 20 blocks, so the first session ends at
        // 180.
        EXPECT_EQ(leadout, 180u);
        plist_t data = plist_array_get_item(plist_dict_get_item(plist_array_get_item(sessions, 1), "Track Array"), 0);
        uint64_t start = 0;
        plist_get_uint_val(plist_dict_get_item(data, "Start Block"), &start);
        // The second session's data track lies 11,400 blocks after that lead-out, at 11580.
        EXPECT_EQ(start, 180u + 11400u);
        // Frees the whole tree; the items fetched above are borrowed from it and end with it.
        plist_free(root);
    }
    EXPECT_TRUE(disc.xml().contains("Pre-Emphasis Enabled"));
}
