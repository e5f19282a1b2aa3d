#pragma once
// Small audio fixtures for tests: generated CD audio, AIFF/AIFF-C files built byte by byte, and
// a runner for the reference tools (flac, metaflac) that judge what we write.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tavro::test {

// Deterministic stereo 16-bit little-endian PCM (a tone with some noise, so FLAC has work to do).
QByteArray generatedPcm(qint64 frames, unsigned seed = 1);

struct AiffSpec {
    QByteArray pcm;            // interleaved 16-bit little-endian samples (converted as the container needs)
    int channels = 2;
    int bitsPerSample = 16;     // only 16 converts pcm; other depths write pcm bytes as they are
    double sampleRate = 44100.0;
    QByteArray compression;    // empty: plain AIFF; "NONE" or "sowt" (or anything else): AIFF-C
    quint32 ssndOffset = 0;    // bytes of padding before the first frame
    bool soundBeforeComm = false;
    qint64 commFrames = -1;    // frame count written into COMM; -1: taken from pcm
};
QByteArray aiffBytes(const AiffSpec &spec);

// 80-bit IEEE extended, big-endian.
QByteArray extended(double value);

struct ToolResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
// Runs program with arguments in a UTF-8 locale (30 s limit); exitCode -1 when it could not run or timed out.
ToolResult runTool(const QString &program, const QStringList &arguments);

QByteArray sha256(const QByteArray &bytes);
QByteArray readFile(const QString &path);

} // namespace tavro::test
