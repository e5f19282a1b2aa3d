/*
 * Drives AudioCDRip's PCM path end to end: generated samples are wrapped in an AIFF, encoded to
 * FLAC by processPCM or encodeTrack, then decoded again by the same code and by the flac command
 * line tool. The SHA-256 digest of the raw samples ties the stages together, so equal digests mean
 * equal audio whatever the container bytes are. Refusals are compared as exact message texts,
 * which contain a number formatted for the default locale, so the fixture pins that locale around
 * each test. The flac and metaflac tools must be runnable.
 */
#include "common/Errors.h"
#include "model/LocalFileStamp.h"
#include "rip/AudioCDRip.h"
#include "rip/FlacEncoder.h"

#include "support/AudioFixtures.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;

namespace {

// Cancellation is signalled by a throw from the poll callback, so one that simply returns lets the
// job run to its end.
std::function<void()> noCancel() {
    return [] {};
}

// Sets only the samples and leaves the other fields of the spec at their defaults, which
// processPCM accepts as CD audio. Tests that need another format fill in a spec themselves.
QString aiff(const test::TempDir &dir, const QString &name, const QByteArray &pcm) {
    test::AiffSpec spec;
    spec.pcm = pcm;
    return dir.write(name, test::aiffBytes(spec));
}

// A FLAC made by the reference encoder from raw little-endian samples.
QString referenceFlac(const test::TempDir &dir, const QString &name, const QByteArray &raw, int channels, int bits,
                      int rate) {
    // Raw samples carry no header, so the channel, bit and rate options below are the sole
    // description the encoder gets. They must agree with how the bytes were cut.
    const QString rawPath = dir.write(name + QStringLiteral(".raw"), raw);
    const QString out = dir.file(name);
    const auto result = test::runTool(
        QStringLiteral("flac"), {QStringLiteral("-s"), QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                 QStringLiteral("--sign=signed"), QStringLiteral("--channels=%1").arg(channels),
                                 QStringLiteral("--bps=%1").arg(bits), QStringLiteral("--sample-rate=%1").arg(rate),
                                 QStringLiteral("-o"), out, rawPath});
    // The helper returns a path and has no other way to report trouble, so a failed tool run ends
    // the whole test program instead of handing on a file that may not exist.
    if (result.exitCode != 0)
        qFatal("flac failed: %s", result.err.constData());
    return out;
}

// Folds the outcome of a call into one string, so a single comparison checks both that it threw
// and what it said. The prefix on other exceptions and the text for a normal return keep those
// outcomes from matching an expected message. A type not derived from std::exception passes
// through.
QString messageOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const UserFacingError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("other error: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

// The exit code is dropped here; a decode that fails or stops early shows up as a digest mismatch
// in the caller.
QByteArray decodedByReference(const QString &flac) {
    return test::runTool(QStringLiteral("flac"),
                         {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-c"), QStringLiteral("--force-raw-format"),
                          QStringLiteral("--endian=little"), QStringLiteral("--sign=signed"), flac})
        .out;
}

// The default locale is process-wide state and decides whether the messages say 44.1 or 44,1.
class AudioCDRipAudio : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    // Runs after a failed assertion too, so a test that switches to German does not leak that into
    // the next one.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

} // namespace

TEST_F(AudioCDRipAudio, EncodeThenDecodeGivesTheDigestOfTheSamples) {
    test::TempDir dir;
    const qint64 frames = 44100 * 3 + 1234; // not a multiple of the decode buffer
    const QByteArray pcm = test::generatedPcm(frames, 11);
    const QString source = aiff(dir, QStringLiteral("source.aiff"), pcm);
    const QString flac = dir.file("encoded.flac");

    // With a target path the source is encoded and the digest of its samples returned. Further
    // down, the same function given no target only decodes a FLAC, and must arrive at the same
    // digest.
    const QByteArray encoded = AudioCDRip::processPCM(source, frames, flac, noCancel());
    EXPECT_EQ(encoded, test::sha256(pcm));
    EXPECT_EQ(test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("-s"), flac}).exitCode, 0);
    // Decoding with the outside tool keeps an error shared by our encoder and decoder from
    // cancelling itself out.
    EXPECT_EQ(test::sha256(decodedByReference(flac)), encoded);
    EXPECT_EQ(AudioCDRip::processPCM(flac, frames, std::nullopt, noCancel()), encoded);

    // The reference encoder's file decodes to the same digest.
    const QString reference = referenceFlac(dir, QStringLiteral("reference.flac"), pcm, 2, 16, 44100);
    // This file was written by a different encoder and its bytes may differ from ours, so equality
    // here shows that the digest covers samples and not the container.
    EXPECT_EQ(AudioCDRip::processPCM(reference, frames, std::nullopt, noCancel()), encoded);
    EXPECT_EQ(AudioCDRip::hex(encoded), QString::fromLatin1(test::sha256(pcm).toHex()));
    // The length is passed because the first byte is zero and would otherwise end the string at
    // once. The expected text also pins two lower-case digits per byte: 0x0f gives "0f", not "f".
    EXPECT_EQ(AudioCDRip::hex(QByteArray("\x00\x0f\xa0\xff", 4)), QStringLiteral("000fa0ff"));
}

TEST_F(AudioCDRipAudio, WrongFormatOrLengthIsRefusedWithOneMessage) {
    test::TempDir dir;
    const qint64 frames = 5000;
    const QByteArray pcm = test::generatedPcm(frames);
    const QString source = aiff(dir, QStringLiteral("a.aiff"), pcm);
    const QString flac = dir.file("a.flac");
    // Produces a correct 5000-frame FLAC that several rows below use with one thing wrong about
    // the request.
    AudioCDRip::processPCM(source, frames, flac, noCancel());

    // One channel of 16 bits takes 2 bytes a frame, so 5000 frames are 10000 bytes. The length is
    // thus right and the channel count is the one thing left to refuse.
    test::AiffSpec mono;
    mono.channels = 1;
    mono.pcm = pcm.left(frames * 2);
    test::AiffSpec rate48;
    rate48.sampleRate = 48000;
    rate48.pcm = pcm;
    // Two channels of 8 bits also take 2 bytes a frame, which again keeps the frame count at 5000.
    test::AiffSpec bits8;
    bits8.bitsPerSample = 8;
    bits8.pcm = pcm.left(frames * 2);

    // The encode flag decides whether a target path is passed, which matters because an AIFF is
    // accepted only with a target and a FLAC only without one.
    struct Case {
        const char *name;
        QString path;
        qint64 frames;
        bool encode;
    };
    // Each row departs from an acceptable request in what its name says. The 24-bit row needs 6
    // bytes a frame (2 channels of 3 bytes), hence frames * 6. A request for zero frames is
    // refused even though the file itself is fine.
    const Case cases[] = {
        {"FLAC one frame short of the record", flac, frames + 1, false},
        {"FLAC one frame longer than the record", flac, frames - 1, false},
        {"AIFF one frame short", source, frames + 1, true},
        {"nothing expected", source, 0, true},
        {"24-bit FLAC", referenceFlac(dir, QStringLiteral("b24.flac"), QByteArray(frames * 6, '\1'), 2, 24, 44100), frames, false},
        {"mono FLAC", referenceFlac(dir, QStringLiteral("mono.flac"), pcm.left(frames * 2), 1, 16, 44100), frames, false},
        {"48 kHz FLAC", referenceFlac(dir, QStringLiteral("r48.flac"), pcm, 2, 16, 48000), frames, false},
        {"AIFF without an encode target", source, frames, false},
        {"FLAC with an encode target", flac, frames, true},
        {"mono AIFF", dir.write(QStringLiteral("mono.aiff"), test::aiffBytes(mono)), frames, true},
        {"48 kHz AIFF", dir.write(QStringLiteral("r48.aiff"), test::aiffBytes(rate48)), frames, true},
        {"8-bit AIFF", dir.write(QStringLiteral("b8.aiff"), test::aiffBytes(bits8)), frames, true},
        {"text", dir.write(QStringLiteral("notes.txt"), "not audio"), frames, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each row, so that a file left by one row could not make a later one
        // fail for another reason.
        const QString target = dir.file(QStringLiteral("out%1.flac").arg(n++));
        const std::optional<QString> encodeTo = c.encode ? std::optional<QString>(target) : std::nullopt;
        EXPECT_EQ(messageOf([&] { AudioCDRip::processPCM(c.path, c.frames, encodeTo, noCancel()); }),
                  QFileInfo(c.path).fileName() + QStringLiteral(" does not contain the expected 16-bit CD audio at 44.1 kHz."));
        // The refusal has to come before the target is created, so the caller has nothing to
        // remove. For rows without a target this holds trivially.
        EXPECT_FALSE(QFile::exists(target));
    }

    // The number in the message follows the default locale, so the same refusal now has a decimal
    // comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(messageOf([&] { AudioCDRip::processPCM(flac, frames + 1, std::nullopt, noCancel()); }),
              QStringLiteral("a.flac does not contain the expected 16-bit CD audio at 44,1 kHz."));
}

TEST_F(AudioCDRipAudio, ShortDataAndFileErrors) {
    test::TempDir dir;
    const QByteArray pcm = test::generatedPcm(40000);
    test::AiffSpec spec;
    spec.pcm = pcm;
    QByteArray cut = test::aiffBytes(spec);
    // A stereo 16-bit frame is 4 bytes, so this drops the last 100 frames while the header still
    // announces 40000. The length check passes and the shortage is met only while reading, which
    // is why the message differs from the format refusal.
    cut.chop(4 * 100);
    const QString source = dir.write(QStringLiteral("cut.aiff"), cut);
    EXPECT_EQ(messageOf([&] { AudioCDRip::processPCM(source, 40000, dir.file("cut.flac"), noCancel()); }),
              QStringLiteral("An audio track ended before all its frames were read."));
    // The partly written FLAC is finished and closed; the caller removes it.
    EXPECT_TRUE(QFile::exists(dir.file("cut.flac")));

    const QString whole = aiff(dir, QStringLiteral("whole.aiff"), pcm);
    // The target already exists with content of its own. It must be created exclusively: the call
    // fails with EEXIST and the old bytes stay as they were.
    const QString taken = dir.write(QStringLiteral("taken.flac"), "keep");
    try {
        AudioCDRip::processPCM(whole, 40000, taken, noCancel());
        // Reached only if nothing was thrown; without it a call that wrongly succeeds would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const PosixError &e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(taken), QByteArray("keep"));
    try {
        AudioCDRip::processPCM(dir.file("missing.flac"), 40000, std::nullopt, noCancel());
        ADD_FAILURE();
    } catch (const PosixError &e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

TEST_F(AudioCDRipAudio, CancellationIsPolledBeforeEveryBuffer) {
    test::TempDir dir;
    // Two full buffers of 32768 frames and a rest of 5, so three buffers are read and three polls
    // expected. A poll after the last buffer would make it four.
    const qint64 frames = 32768 * 2 + 5;
    const QString source = aiff(dir, QStringLiteral("s.aiff"), test::generatedPcm(frames));
    int polls = 0;
    AudioCDRip::processPCM(source, frames, dir.file("a.flac"), [&] { ++polls; });
    EXPECT_EQ(polls, 3);
    polls = 0;
    // The second poll throws, after one buffer has gone through. The exception must come out with
    // its own type, and the count staying at 2 shows that nothing polls again afterwards.
    EXPECT_THROW(AudioCDRip::processPCM(source, frames, dir.file("b.flac"),
                                        [&] {
                                            if (++polls == 2)
                                                throw CancellationError();
                                        }),
                 CancellationError);
    EXPECT_EQ(polls, 2);
}

TEST_F(AudioCDRipAudio, VerifyAcceptsTheUntouchedFileOnly) {
    test::TempDir dir;
    const qint64 frames = 44100;
    const QByteArray pcm = test::generatedPcm(frames, 4);
    const QString flac = dir.file("01 Intro.flac");
    const QByteArray digest = AudioCDRip::processPCM(aiff(dir, QStringLiteral("s.aiff"), pcm), frames, flac, noCancel());
    // The record holds the track number, file name, frame count and digest as hex text, which is
    // what verify holds the file against.
    AudioCDRipRecord::VerifiedTrack record{1, QStringLiteral("01 Intro.flac"), frames, AudioCDRip::hex(digest)};

    // On success the result is the stamp of the file that was checked, which lets a caller tell
    // later whether it is still that file.
    EXPECT_EQ(AudioCDRip::verify(record, flac, noCancel()), LocalFileStamp::of(flac));

    const QString noMatch = QStringLiteral("The rip file no longer matches its verification report.");
    const QString unavailable = QStringLiteral("The verified rip file is unavailable.");
    // The digest is compared as text, so the same value in upper case is a mismatch.
    auto upper = record;
    upper.pcmSHA256 = record.pcmSHA256.toUpper();
    EXPECT_EQ(messageOf([&] { AudioCDRip::verify(upper, flac, noCancel()); }), noMatch);
    auto other = record;
    other.pcmSHA256 = AudioCDRip::hex(test::sha256("other"));
    EXPECT_EQ(messageOf([&] { AudioCDRip::verify(other, flac, noCancel()); }), noMatch);
    // A wrong frame count surfaces as the format message, not the mismatch one, because the length
    // is checked before a digest can be compared.
    auto longer = record;
    longer.frames = frames + 1;
    EXPECT_EQ(messageOf([&] { AudioCDRip::verify(longer, flac, noCancel()); }),
              QStringLiteral("01 Intro.flac does not contain the expected 16-bit CD audio at 44.1 kHz."));

    // The link leads to the very file that just passed, yet it is refused: the path itself must be
    // a regular file. The folder below gets the same answer, while a missing file keeps its errno.
    const QString link = dir.file("link.flac");
    ASSERT_EQ(::symlink(QFile::encodeName(flac).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(messageOf([&] { AudioCDRip::verify(record, link, noCancel()); }), unavailable);
    QDir(dir.path()).mkdir(QStringLiteral("folder.flac"));
    EXPECT_EQ(messageOf([&] { AudioCDRip::verify(record, dir.file("folder.flac"), noCancel()); }), unavailable);
    try {
        AudioCDRip::verify(record, dir.file("missing.flac"), noCancel());
        ADD_FAILURE();
    } catch (const PosixError &e) {
        EXPECT_EQ(e.code(), ENOENT);
    }

    // Damaged audio: a flipped bit in the middle of the frames.
    QByteArray bytes = test::readFile(flac);
    // Flipping one bit keeps the size and the start of the file intact. The damage must be
    // reported as a mismatch with the report, not as some decoder error.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
    const QString damaged = dir.write(QStringLiteral("damaged.flac"), bytes);
    EXPECT_EQ(messageOf([&] { AudioCDRip::verify(record, damaged, noCancel()); }), noMatch);
}

TEST_F(AudioCDRipAudio, VerifyNoticesAFileChangedWhileDecoding) {
    test::TempDir dir;
    // Three buffers give three polls, so the second one falls in the middle of the decode.
    const qint64 frames = 32768 * 3;
    const QString flac = dir.file("t.flac");
    const QByteArray digest =
        AudioCDRip::processPCM(aiff(dir, QStringLiteral("s.aiff"), test::generatedPcm(frames)), frames, flac, noCancel());
    const AudioCDRipRecord::VerifiedTrack record{1, QStringLiteral("t.flac"), frames, AudioCDRip::hex(digest)};
    int polls = 0;
    EXPECT_EQ(messageOf([&] {
                  AudioCDRip::verify(record, flac, [&] {
                      if (++polls == 2) {
                          // The first slot is the access time, left alone by UTIME_OMIT, and the
                          // second sets a new modification time. The audio bytes do not change and
                          // the digest still matches, so only comparing the file's stamp from
                          // before and after can catch this.
                          const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
                          ::utimensat(AT_FDCWD, QFile::encodeName(flac).constData(), times, 0);
                      }
                  });
              }),
              QStringLiteral("The rip file no longer matches its verification report."));
}

TEST_F(AudioCDRipAudio, TrackStepWritesATaggedFlacOfTheSameAudio) {
    test::TempDir dir;
    const qint64 frames = 44100 * 2;
    const QByteArray pcm = test::generatedPcm(frames, 7);
    const QString source = aiff(dir, QStringLiteral("source.aiff"), pcm);
    LocalTrack track;
    track.trackNumber = 7;
    track.title = QStringLiteral("Blue Harbour");
    const QStringList tags = {QStringLiteral("TITLE=Blue Harbour"), QStringLiteral("TRACKNUMBER=7")};
    BlockingAudioWork::Cancellation cancellation;
    const QString final = dir.file("07 Blue Harbour.flac");
    // The source is encoded to the first path and the tagged result written to the second. The
    // returned digest is again that of the bare samples, so tags must not influence it.
    const QByteArray digest = AudioCDRip::encodeTrack(cancellation, source, frames, dir.file("encoded.flac"), final, tags,
                                                      std::nullopt, track);
    EXPECT_EQ(digest, test::sha256(pcm));
    EXPECT_EQ(test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("-s"), final}).exitCode, 0);
    EXPECT_EQ(test::sha256(decodedByReference(final)), digest);
    const auto listed = test::runTool(QStringLiteral("metaflac"), {QStringLiteral("--export-tags-to=-"), final});
    EXPECT_EQ(listed.out, QByteArray("TITLE=Blue Harbour\nTRACKNUMBER=7\n"));
    // Neither the source nor the intermediate FLAC is removed by the step; that is left to its
    // caller.
    EXPECT_TRUE(QFile::exists(source));
    EXPECT_TRUE(QFile::exists(dir.file("encoded.flac")));

    // A cancelled job stops at its next poll.
    cancellation.set();
    // New target names, so that the files from the first run cannot cause an EEXIST in place of
    // the cancellation.
    EXPECT_THROW(AudioCDRip::encodeTrack(cancellation, source, frames, dir.file("e2.flac"), dir.file("f2.flac"), tags,
                                         std::nullopt, track),
                 CancellationError);
}

TEST_F(AudioCDRipAudio, TrackStepRefusesAFinalFileThatDecodesDifferently) {
    test::TempDir dir;
    // 1,323,000 frames take about 41 buffers of 32768, which leaves many polls between the start
    // of the final decode and its last frames.
    const qint64 frames = 44100 * 30;
    const QString source = aiff(dir, QStringLiteral("source.aiff"), test::generatedPcm(frames, 8));
    LocalTrack track;
    track.trackNumber = 7;
    const QStringList tags = {QStringLiteral("TRACKNUMBER=7")};
    // A first run tells the size of the finished file.
    AudioCDRip::encodeTrack(noCancel(), source, frames, dir.file("e1.flac"), dir.file("f1.flac"), tags, std::nullopt, track);
    const qint64 finishedSize = QFileInfo(dir.file("f1.flac")).size();
    // A large file keeps the damaged end far from what the decoder has read when the size is first
    // seen to be complete.
    ASSERT_GT(finishedSize, 2'000'000);

    // In the second run, once the final file is complete (the decode of it has begun), damage its
    // last frames on disk.
    const QString final = dir.file("07 Track.flac");
    bool damaged = false;
    // Works as a cancellation poll that never cancels. It does nothing until the final file has
    // its finished size (a missing file counts as size 0), then flips one bit 1000 bytes before
    // the end. The flag makes it act once: a second flip would restore the byte.
    auto poll = [&] {
        if (damaged || QFileInfo(final).size() != finishedSize)
            return;
        // The file object goes out of scope when the poll returns, which flushes and closes it, so
        // the damage is on disk before decoding continues.
        QFile file(final);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(finishedSize - 1000);
        const QByteArray byte = file.read(1);
        file.seek(finishedSize - 1000);
        file.write(QByteArray(1, char(byte[0] ^ 0x20)));
        damaged = true;
    };
    EXPECT_EQ(messageOf([&] {
                  AudioCDRip::encodeTrack(poll, source, frames, dir.file("e2.flac"), final, tags, std::nullopt, track);
              }),
              QStringLiteral("The FLAC for track 7 did not match the CD audio."));
    // Confirms that the poll did hit its moment, so the message above comes from the damage made
    // here.
    EXPECT_TRUE(damaged);
}
