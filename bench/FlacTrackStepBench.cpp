// Cost of one track's encode step next to the reference flac tool doing the same work.
//
// Generates several minutes of stereo CD audio, then times, on the same files in the same run:
//  - ours: AudioCDRip::encodeTrack on a 16-bit AIFF copy: decode, hash, encode (library default
//    level), metadata rewrite with fsync, decode the result again, hash, compare;
//  - the reference: "flac -5" encoding the same audio from a WAV file plus "flac -d" decoding it.
// Each side runs several times; the best time of each is compared. Prints both and their ratio.
//
//   build/bench_FlacTrackStepBench [minutes=5] [runs=3] [folder=$TMPDIR]
#include "rip/AudioCDRip.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace tavro;

namespace {

using Clock = std::chrono::steady_clock;

// Writes one piece of generated audio as both AIFF and WAV, then times two ways of encoding and
// checking it. One is AudioCDRip::encodeTrack inside this process, the other two runs of the flac
// tool as child processes. Both go through best, which clears the earlier output off the clock and
// keeps the fastest run. The audio files must be complete before either side starts, and the
// result is printed only, without effect on the exit status.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Music-like audio: a few drifting tones, a slow envelope and a little noise, so the encoder meets
// something between silence and white noise.
void writeAudio(const QString &aiffPath, const QString &wavPath, qint64 frames) {
    QFile aiff(aiffPath);
    QFile wav(wavPath);
    if (!aiff.open(QIODevice::WriteOnly) || !wav.open(QIODevice::WriteOnly))
        qFatal("cannot write the audio files");
    const quint32 dataBytes = quint32(frames * 4);

    QByteArray aiffHeader("FORM");
    auto be32 = [](QByteArray &out, quint32 v) {
        char b[4];
        qToBigEndian(v, b);
        out.append(b, 4);
    };
    auto le32 = [](QByteArray &out, quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    // The chunk sizes behind the FORM header: 4 for "AIFF", 26 for COMM, 16 for the start of SSND,
    // then the samples.
    be32(aiffHeader, 4 + 26 + 16 + dataBytes);
    aiffHeader += "AIFFCOMM";
    be32(aiffHeader, 18);
    aiffHeader += QByteArray("\x00\x02", 2);
    be32(aiffHeader, quint32(frames));
    aiffHeader += QByteArray("\x00\x10\x40\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 12);
    aiffHeader += "SSND";
    be32(aiffHeader, 8 + dataBytes);
    be32(aiffHeader, 0);
    be32(aiffHeader, 0);
    aiff.write(aiffHeader);

    QByteArray wavHeader("RIFF");
    // The WAV header has 44 bytes, and the RIFF size leaves out the first 8: 4 for "WAVE", 24 for
    // the fmt chunk and 8 for the data chunk's header make 36.
    le32(wavHeader, 36 + dataBytes);
    wavHeader += "WAVEfmt ";
    le32(wavHeader, 16);
    wavHeader += QByteArray("\x01\x00\x02\x00", 4);
    le32(wavHeader, 44100);
    // Bytes per second: 44,100 frames of 4 bytes, or 176,400.
    le32(wavHeader, 44100 * 4);
    wavHeader += QByteArray("\x04\x00\x10\x00", 4);
    wavHeader += "data";
    le32(wavHeader, dataBytes);
    wav.write(wavHeader);

    // A fixed start value makes the noise the same in each run of the program, so timings of equal
    // length compare the same audio.
    quint32 state = 12345;
    const qint64 block = 44100;
    QByteArray big(block * 4, Qt::Uninitialized);
    QByteArray little(block * 4, Qt::Uninitialized);
    for (qint64 start = 0; start < frames; start += block) {
        // The last block may be short: 100,000 frames are written as 44,100, 44,100 and 11,800.
        // The buffers keep their full size, so the writes below pass n * 4 bytes and not the
        // buffer size.
        const qint64 n = std::min(block, frames - start);
        for (qint64 i = 0; i < n; ++i) {
            const double t = double(start + i) / 44100.0;
            const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 0.25 * t);
            state = state * 1664525u + 1013904223u;
            // The top 16 bits give 0 to just under 1, shifted and scaled to noise between -300 and
            // 300.
            const double noise = (double(state >> 16) / 65536.0 - 0.5) * 600.0;
            // Nothing clamps the sum, so the amplitudes must stay in the range of qint16. Here the
            // left peaks at 5000 + 3000 + 1500 + 300 = 9800 and the right at 8500; louder tones
            // need this sum checked again.
            const double left = envelope * (5000 * std::sin(2 * M_PI * 220.0 * t) + 3000 * std::sin(2 * M_PI * 331.0 * t + 0.3 * std::sin(t)) +
                                            1500 * std::sin(2 * M_PI * 1250.0 * t)) + noise;
            const double right = envelope * (4500 * std::sin(2 * M_PI * 277.0 * t) + 2500 * std::sin(2 * M_PI * 440.0 * t + 0.7 * std::sin(1.3 * t)) +
                                             1200 * std::sin(2 * M_PI * 1660.0 * t)) - noise;
            const auto l = qint16(std::lround(left));
            const auto r = qint16(std::lround(right));
            // Both files get the same rounded samples and differ only in byte order, so the two
            // sides encode identical audio.
            qToBigEndian(l, big.data() + i * 4);
            qToBigEndian(r, big.data() + i * 4 + 2);
            qToLittleEndian(l, little.data() + i * 4);
            qToLittleEndian(r, little.data() + i * 4 + 2);
        }
        aiff.write(big.constData(), n * 4);
        wav.write(little.constData(), n * 4);
    }
}

void run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // The -1 lifts the default limit of 30 seconds, which a long encode could pass. A tool that
    // cannot be started also makes waitForFinished return false, so a missing flac ends the
    // benchmark here.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("%s failed", qPrintable(program));
}

// prepare runs before the clock starts. The minimum is kept because other load on the machine only
// adds time: runs of 2.1, 1.9 and 2.4 s count as 1.9.
double best(int runs, const std::function<void()> &prepare, const std::function<void()> &work) {
    double fastest = 1e300;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = Clock::now();
        work();
        fastest = std::min(fastest, seconds(Clock::now() - start));
    }
    return fastest;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 5.0;
    // At least one run, since best with none would return its starting value of 1e300.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir dir((argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath()) + QStringLiteral("/tavro-bench-XXXXXX"));
    if (!dir.isValid())
        qFatal("no temporary folder");
    auto path = [&](const char *name) { return dir.filePath(QString::fromLatin1(name)); };

    // Rounded to whole frames: 5 minutes are 13,230,000.
    const qint64 frames = qint64(std::llround(minutes * 60 * 44100));
    writeAudio(path("source.aiff"), path("source.wav"), frames);

    LocalTrack track;
    track.trackNumber = 1;
    track.title = QStringLiteral("Benchmark");
    const QStringList tags = {QStringLiteral("TITLE=Benchmark"), QStringLiteral("TRACKNUMBER=1")};
    QByteArray digest;
    const double ours = best(
        runs,
        [&] {
            QFile::remove(path("encoded.flac"));
            QFile::remove(path("track.flac"));
        },
        [&] {
            // The digest of the last run is the one printed; the input is the same in each run.
            digest = AudioCDRip::encodeTrack([] {}, path("source.aiff"), frames, path("encoded.flac"), path("track.flac"),
                                             tags, std::nullopt, track);
        });

    const double reference = best(
        runs,
        [&] {
            // Without -f the flac tool refuses to overwrite a file, so leftovers from the run
            // before would make the next one fail.
            QFile::remove(path("reference.flac"));
            QFile::remove(path("decoded.wav"));
        },
        [&] {
            // The reference time includes starting two processes, which weighs more the shorter
            // the audio is.
            run(QStringLiteral("flac"), {QStringLiteral("-5"), QStringLiteral("-s"), QStringLiteral("-o"), path("reference.flac"),
                                         path("source.wav")});
            run(QStringLiteral("flac"), {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-o"), path("decoded.wav"),
                                         path("reference.flac")});
        });

    const double ratio = ours / reference;
    std::printf("audio:              %.1f minutes, %lld frames (best of %d runs)\n", minutes, static_cast<long long>(frames), runs);
    std::printf("our track step:     %.3f s  (PCM SHA-256 %s)\n", ours, qPrintable(AudioCDRip::hex(digest)));
    std::printf("flac -5 + flac -d:  %.3f s\n", reference);
    std::printf("ratio:              %.2f  (target: at most 1.20)\n", ratio);
    return 0;
}
