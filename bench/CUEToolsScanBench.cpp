// Cost of the CUETools checksum scan next to one plain zlib crc32 pass over the same PCM.
//
// Feeds a 74-minute album of already decoded PCM (15 tracks, every track window present, a disc
// checksum that does not match, so every window is searched) in decode buffers of 32,768 frames,
// then asks for the outcome. The album's bytes are a 32 MiB block of pseudo-random samples repeated,
// so the run needs little memory while every byte still goes through memory, not a cache.
//
//   build/bench_CUEToolsScanBench [minutes]
#include "rip/CUEToolsVerification.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>

using namespace tavro::CUEToolsVerification;

namespace {

constexpr qint64 bufferBytes = 32768 * 4;
constexpr qint64 blockBytes = qint64(32) << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
void forEachBuffer(const QByteArray &block, qint64 total, F f) {
    for (qint64 at = 0; at < total; at += bufferBytes) {
        const qint64 size = std::min(bufferBytes, total - at);
        f(QByteArrayView(block.constData() + at % blockBytes, size));
    }
}

} // namespace

int main(int argc, char **argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 74.0;
    const int tracks = 15;
    const qint64 sectors = qint64(minutes * 60 * 75);
    std::vector<qint64> trackFrames(tracks, sectors / tracks * 588);
    trackFrames.back() += sectors % tracks * 588;
    const qint64 total = std::accumulate(trackFrames.begin(), trackFrames.end(), qint64(0)) * 4;

    QByteArray block(blockBytes + bufferBytes, Qt::Uninitialized);
    std::mt19937_64 random(74);
    for (qint64 i = 0; i + 8 <= block.size(); i += 8) {
        const quint64 v = random();
        std::memcpy(block.data() + i, &v, 8);
    }

    std::vector<Reference> references{{0x12345678, 3, std::vector<quint32>(size_t(tracks), 0x9abcdef0)}};

    double best = 1e9;
    double bestPlain = 1e9;
    unsigned long sink = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        uLong crc = 0;
        forEachBuffer(block, total, [&](QByteArrayView buffer) {
            crc = crc32_z(crc, reinterpret_cast<const Bytef *>(buffer.data()), size_t(buffer.size()));
        });
        bestPlain = std::min(bestPlain, seconds(std::chrono::steady_clock::now() - start));
        sink ^= crc;

        start = std::chrono::steady_clock::now();
        ChecksumScan scan(trackFrames, references);
        forEachBuffer(block, total, [&](QByteArrayView buffer) { scan.feed(buffer); });
        const Outcome outcome = scan.outcome([] {});
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
        sink ^= outcome.tracks.size();
    }

    std::printf("PCM: %.1f minutes, %.1f MB, %d tracks\n", minutes, double(total) / 1e6, tracks);
    std::printf("plain crc32 pass:       %8.3f s  (%.0f MB/s)\n", bestPlain, double(total) / 1e6 / bestPlain);
    std::printf("scan (feed + outcome):  %8.3f s\n", best);
    std::printf("ratio scan / crc32:     %8.2f  (target at most 3)\n", best / bestPlain);
    return sink == 0xFFFFFFFFFFFFul ? 1 : 0;
}
