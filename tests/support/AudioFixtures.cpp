/*
 * Generates repeatable CD audio, wraps samples in AIFF or AIFF-C containers assembled chunk by
 * chunk, and runs external tools on files. aiffBytes() builds the chunk bodies first and the
 * enclosing FORM last, because each header holds the size of what follows it. The fields of
 * AiffSpec are written largely as given, so a test can also ask for files whose header disagrees
 * with their samples.
 */
#include "support/AudioFixtures.h"

#include "common/Digest.h"

#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <cmath>

namespace tavro::test {

QByteArray generatedPcm(qint64 frames, unsigned seed) {
    QByteArray pcm(frames * 4, Qt::Uninitialized);
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same noise on each run.
    quint32 state = seed * 2654435761u + 1;
    auto *out = reinterpret_cast<uchar *>(pcm.data());
    for (qint64 i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = double(i) / 44100.0;
        // The top eight bits give 0 to 255, shifted to -128 to 127. The louder channel peaks near
        // 9000 + 127, well within 16 bits.
        const int noise = int(state >> 24) - 128;
        const auto left = qint16(std::lround(9000.0 * std::sin(2 * M_PI * 440.0 * t)) + noise);
        const auto right = qint16(std::lround(7000.0 * std::sin(2 * M_PI * 659.25 * t + seed)) - noise);
        qToLittleEndian<qint16>(left, out + i * 4);
        qToLittleEndian<qint16>(right, out + i * 4 + 2);
    }
    return pcm;
}

QByteArray extended(double value) {
    QByteArray bytes(10, '\0');
    auto *p = reinterpret_cast<uchar *>(bytes.data());
    if (value == 0)
        return bytes;
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(value), &exponent); // [0.5, 1)
    // The format stores its leading 1 explicitly, so the mantissa fills all 64 bits. For 44100,
    // frexp gives exponent 16: the first field is 16 - 1 + 16383 = 0x400E and the mantissa starts
    // with 0xAC44.
    const auto bits = quint64(std::ldexp(mantissa, 64));
    qToBigEndian<quint16>(quint16((value < 0 ? 0x8000 : 0) | (exponent - 1 + 16383)), p);
    qToBigEndian<quint64>(bits, p + 2);
    return bytes;
}

namespace {
QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian<quint32>(v, b.data());
    return b;
}
QByteArray be16(quint16 v) {
    QByteArray b(2, '\0');
    qToBigEndian<quint16>(v, b.data());
    return b;
}
QByteArray chunk(const char *id, const QByteArray &body) {
    // The size field leaves out the pad byte that keeps chunks at even offsets.
    QByteArray c = QByteArray(id, 4) + be32(quint32(body.size())) + body;
    if (body.size() & 1)
        c.append('\0');
    return c;
}
} // namespace

QByteArray aiffBytes(const AiffSpec &spec) {
    const bool aifc = !spec.compression.isEmpty();
    QByteArray samples = spec.pcm;
    // AIFF samples are big-endian while "sowt" marks little-endian ones, which stay as they are.
    // The swap works on a copy, so spec.pcm is unchanged.
    if (spec.bitsPerSample == 16 && spec.compression != "sowt") {
        auto *p = reinterpret_cast<quint16 *>(samples.data());
        for (qsizetype i = 0; i < samples.size() / 2; ++i)
            p[i] = qbswap(p[i]);
    }
    // Depths are rounded up to whole bytes: 12 bits take 2, so a stereo frame has 4.
    const int frameBytes = spec.channels * ((spec.bitsPerSample + 7) / 8);
    const qint64 frames = spec.commFrames >= 0 ? spec.commFrames : spec.pcm.size() / frameBytes;
    QByteArray comm = be16(quint16(spec.channels)) + be32(quint32(frames)) + be16(quint16(spec.bitsPerSample))
                      + extended(spec.sampleRate);
    if (aifc)
        comm += spec.compression.left(4) + QByteArray("\x00\x00", 2);
    QByteArray ssnd = be32(spec.ssndOffset) + be32(0) + QByteArray(int(spec.ssndOffset), '\0') + samples;
    QByteArray body = QByteArray(aifc ? "AIFC" : "AIFF");
    if (aifc)
        body += chunk("FVER", be32(0xA2805140));
    if (spec.soundBeforeComm)
        body += chunk("SSND", ssnd) + chunk("COMM", comm);
    else
        body += chunk("COMM", comm) + chunk("SSND", ssnd);
    return "FORM" + be32(quint32(body.size())) + body;
}

ToolResult runTool(const QString &program, const QStringList &arguments) {
    QProcess process;
    // The tools print tags in the locale's character set: make it UTF-8.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolResult result;
    if (!process.waitForStarted(10000))
        return result;
    // A tool that reads standard input gets end of file instead of waiting until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // A crashed tool also gives -1, but keeps the output it had written.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QByteArray sha256(const QByteArray &bytes) { return Digest::sha256(bytes); }

QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace tavro::test
