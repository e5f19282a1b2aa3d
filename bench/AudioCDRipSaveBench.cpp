// A whole rip next to the reference encoder: AudioCDRip::save of a generated fake audio-CD volume
// (mounted-track path: copy, encode, tag, decode and compare each track, read every track again,
// write the report, publish) against "flac -5" encoding the same track files, in the same run.
//
// The volume is a folder with a ".TOC.plist" and one "N Audio Track.aiff" per track, music-like
// audio generated in chunks. Each side runs in a child process, so its CPU time (user + system, all
// threads) and peak resident memory are its own (wait4). A second rip of a disc a quarter as long
// shows whether peak memory depends on disc length.
//
//   build/bench_AudioCDRipSaveBench [minutes=74] [tracks=15] [folder=$TMPDIR]
// Targets: peak memory under 150 MB and the same for both disc lengths; CPU time at most 1.5 times
// the reference encoder's.
#include "model/AudioCDDisc.h"
#include "model/InspectorDiscSource.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipCleanup.h"
#include "rip/AudioCDRipSectorImage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <plist/plist.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavro;

namespace {

using Clock = std::chrono::steady_clock;

// Builds two fake discs in a temporary folder, then runs three jobs one after another: the flac
// tool on the long disc's tracks, a save of the long disc and a save of the short one. The parent
// finishes the volumes before it forks, because the children read them from disk. A child hands
// back only its exit code, and measure joins that with the kernel's figures in a Usage. Finally
// main turns the three results into ratios and an exit status, 0 only when the jobs succeeded and
// the targets hold.
struct Usage {
    double wall = 0;   // seconds
    double cpu = 0;    // seconds, user + system
    double peakMB = 0; // resident, megabytes
    int status = -1;
};

// Whole seconds and microseconds are summed apart, so no carry is needed: 1 s 700,000 µs of user
// time and 0 s 600,000 µs of system time give 1 + 1.3 = 2.3.
double cpuSeconds(const rusage &usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs body() in a child process and measures it.
Usage measure(const std::function<int()> &body) {
    // fork copies the stdio buffer too; if pending text stayed in it, a child that flushed stdout
    // would print it a second time.
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    // The child must leave through _exit and not return into main: its copy of the QTemporaryDir
    // would otherwise delete the folder the parent still uses.
    if (pid == 0)
        ::_exit(body());
    Usage result;
    rusage usage{};
    int status = 0;
    // When fork or wait4 fails, the result keeps its initial status of -1, which print marks as
    // FAILED and main counts as a missed target.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return result;
    result.wall = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = cpuSeconds(usage);
    // Linux gives ru_maxrss in kilobytes, so 153,600 becomes 150 MB.
    result.peakMB = double(usage.ru_maxrss) / 1024.0;
    // A child killed by a signal gets 128 plus the signal's number, as in a shell: signal 9 gives
    // 137, which cannot pass for success.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void writeAll(QFile &file, const QByteArray &bytes) {
    if (file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
}

// An AIFF file of `frames` frames of music-like audio: drifting tones, a slow envelope and a little
// noise, written a second at a time.
void writeTrack(const QString &path, qint64 frames, quint32 seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
    // One frame is 4 bytes, a 16-bit sample for each of two channels. The AIFF size fields have 32
    // bits, so a track must stay under 2^30 frames.
    const quint32 dataBytes = quint32(frames * 4);
    QByteArray header("FORM");
    auto be32 = [&header](quint32 v) {
        char b[4];
        qToBigEndian(v, b);
        header.append(b, 4);
    };
    // The FORM size leaves out its own 8-byte header: 4 bytes for "AIFF", 26 for the COMM chunk,
    // 16 for the SSND header with its two zero fields, then the samples. One second of audio gives
    // 46 + 176,400 = 176,446.
    be32(4 + 26 + 16 + dataBytes);
    header += "AIFFCOMM";
    be32(18);
    // The length is passed because these literals hold zero bytes, at which a plain C string would
    // end.
    header += QByteArray("\x00\x02", 2);
    be32(quint32(frames));
    header += QByteArray("\x00\x10\x40\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 12);
    header += "SSND";
    be32(8 + dataBytes);
    be32(0);
    be32(0);
    writeAll(file, header);

    quint32 state = seed * 2654435761u + 1;
    // The track number is the seed, so neighbouring tracks differ: seed 1 has a base tone of 220
    // Hz, seed 2 of 330 Hz, and seed 5 falls back to 110 Hz.
    const double f1 = 110.0 * (1 + seed % 5), f2 = 329.6 + 7 * (seed % 3), f3 = 1318.5;
    QByteArray chunk;
    for (qint64 done = 0; done < frames; done += 44100) {
        const qint64 count = std::min<qint64>(44100, frames - done);
        chunk.resize(count * 4);
        auto *out = reinterpret_cast<unsigned char *>(chunk.data());
        for (qint64 i = 0; i < count; ++i) {
            // Time runs from the start of the track, not of the chunk, so the tones go on without
            // a jump where two chunks meet.
            const double t = double(done + i) / 44100.0;
            const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 0.21 * t);
            state = state * 1664525u + 1013904223u;
            // The top 12 bits, 0 to 4095, map to -1 up to just under 1. The low bits of such a
            // generator repeat after short periods, so they are left out.
            const double noise = double(int(state >> 20) - 2048) / 2048.0;
            const double left = envelope * (0.35 * std::sin(2 * M_PI * f1 * t) + 0.2 * std::sin(2 * M_PI * f2 * t) +
                                            0.08 * std::sin(2 * M_PI * f3 * t * (1 + 0.001 * std::sin(t)))) +
                                0.02 * noise;
            const double right = envelope * (0.3 * std::sin(2 * M_PI * f1 * 1.0017 * t + 0.5) +
                                             0.25 * std::sin(2 * M_PI * f2 * t + 1.1)) +
                                 0.02 * noise;
            // The left tones and noise add up to at most 0.65, or 19,500 after scaling. The clamp
            // keeps a louder mix within qint16 too, since 30,000 is below 32,767.
            const auto l = qint16(std::lround(std::clamp(left, -1.0, 1.0) * 30000));
            const auto r = qint16(std::lround(std::clamp(right, -1.0, 1.0) * 30000));
            qToBigEndian(l, out + i * 4);
            qToBigEndian(r, out + i * 4 + 2);
        }
        writeAll(file, chunk);
    }
}

// A volume of `tracks` tracks sharing `sectors` sectors, the first at block 150.
void writeVolume(const QString &folder, qint64 sectors, int tracks) {
    QDir().mkpath(folder);
    plist_t root = plist_new_dict();
    plist_t sessions = plist_new_array();
    plist_t session = plist_new_dict();
    plist_t array = plist_new_array();
    qint64 start = 150;
    for (int n = 1; n <= tracks; ++n) {
        // The last track takes the remainder: 100 sectors in 15 tracks give fourteen of 6 and one
        // of 16.
        const qint64 length = sectors / tracks + (n == tracks ? sectors % tracks : 0);
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "Point", plist_new_uint(quint64(n)));
        plist_dict_set_item(entry, "Start Block", plist_new_uint(quint64(start)));
        plist_dict_set_item(entry, "Data", plist_new_bool(0));
        plist_array_append_item(array, entry);
        // A sector holds 588 frames (2352 bytes), so each track file is a whole number of sectors,
        // in step with the start blocks.
        writeTrack(folder + QStringLiteral("/%1 Audio Track.aiff").arg(n), length * 588, quint32(n));
        start += length;
    }
    // After the loop, start is the block just behind the last track: 333,150 for 333,000 sectors.
    plist_dict_set_item(session, "Leadout Block", plist_new_uint(quint64(start)));
    plist_dict_set_item(session, "Track Array", array);
    plist_array_append_item(sessions, session);
    plist_dict_set_item(root, "Sessions", sessions);
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    QFile file(folder + QStringLiteral("/.TOC.plist"));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the table of contents");
    writeAll(file, QByteArray(xml, qsizetype(length)));
    std::free(xml);
    // Frees the whole tree, because each node passed to its parent when it was set or appended;
    // freeing a child as well would be a double free.
    plist_free(root);
}

Task<void> ignoreReport(AudioCDRip::Progress) { co_return; }

// The child's side: one save of the volume into `destination`.
int rip(const QString &volume, const QString &destination, const QString &journal) {
    int argc = 1;
    char name[] = "rip";
    char *argv[] = {name, nullptr};
    // QCoreApplication keeps using argc and argv, so they are locals declared before it and
    // outlive it. It is created in the child, after the fork.
    QCoreApplication app(argc, argv);
    try {
        AudioCDRip plan;
        plan.disc = AudioCDDisc(InspectorDiscSource::load(volume));
        plan.tracks = plan.disc.tracks;
        plan.album = QStringLiteral("Benchmark Album");
        plan.albumArtist = QStringLiteral("Benchmark Artist");
        AudioCDRip::ProgressCallback progress = [](AudioCDRip::Progress report) { return ignoreReport(report); };
        const QString folder = syncWait(plan.save(destination, AudioCDRipCleanup(journal), {}, {}, progress,
                                                  CancellationToken()));
        // A save that returns without its report in the folder exits with 2, one that throws with
        // 1.
        return QFile::exists(folder + QStringLiteral("/Rip Verification.txt")) ? 0 : 2;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "rip failed: %s\n", qPrintable(describe(error)));
        return 1;
    }
}

// exec replaces the child with the flac tool, so the figures from wait4 are the tool's own. The
// function returns only if exec failed, and 127 then becomes the job's status.
int encodeWithFlac(const QString &volume, const QString &output, int tracks) {
    std::vector<QByteArray> arguments{"flac", "-5", "-s", "-f", "--output-prefix=" + QFile::encodeName(output + "/")};
    for (int n = 1; n <= tracks; ++n)
        arguments.push_back(QFile::encodeName(volume + QStringLiteral("/%1 Audio Track.aiff").arg(n)));
    // The pointers lead into the buffers of arguments, so they are taken only once that list is
    // complete, and it must live until exec.
    std::vector<char *> argv;
    for (auto &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execvp("flac", argv.data());
    return 127;
}

qint64 folderBytes(const QString &folder, const QString &suffix) {
    qint64 total = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList({QStringLiteral("*") + suffix}, QDir::Files))
        total += info.size();
    return total;
}

void print(const char *what, const Usage &usage) {
    std::printf("%-34s wall %7.2f s   cpu %7.2f s   peak %7.1f MB%s\n", what, usage.wall, usage.cpu, usage.peakMB,
                usage.status == 0 ? "" : "   FAILED");
}

} // namespace

int main(int argc, char **argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 74.0;
    const int tracks = argc > 2 ? std::atoi(argv[2]) : 15;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/tavro-rip-bench-XXXXXX"));
    if (!dir.isValid() || minutes <= 0 || tracks < 1 || tracks > 99)
        return 2;
    const QString root = dir.path();
    const qint64 sectors = qint64(minutes * 60 * 75);
    // A quarter of the disc, but at least one sector for each track: 333,000 sectors give 83,250,
    // or 18.5 minutes at 4,500 sectors a minute.
    const qint64 shortSectors = std::max<qint64>(sectors / 4, tracks);

    std::printf("Generating %.1f and %.1f minutes of audio in %d tracks...\n", minutes, double(shortSectors) / 4500,
                tracks);
    writeVolume(root + QStringLiteral("/Long CD"), sectors, tracks);
    writeVolume(root + QStringLiteral("/Short CD"), shortSectors, tracks);
    for (const char *folder : {"/Long Music", "/Short Music", "/Reference"})
        QDir().mkpath(root + QLatin1String(folder));

    const Usage reference = measure([&] { return encodeWithFlac(root + "/Long CD", root + "/Reference", tracks); });
    const Usage longRip = measure([&] { return rip(root + "/Long CD", root + "/Long Music", root + "/Cleanup"); });
    const Usage shortRip = measure([&] { return rip(root + "/Short CD", root + "/Short Music", root + "/Cleanup"); });

    std::printf("\n%.1f-minute disc, %d tracks (%.0f MB of audio)\n", minutes, tracks, double(sectors) * 2352 / 1e6);
    print("flac -5 of the track files", reference);
    print("rip (AudioCDRip::save)", longRip);
    print("rip of a quarter-length disc", shortRip);
    // The folder name is made of the album artist and album set in rip; if they change there, this
    // must follow or the FLAC total reads 0.
    const QString album = root + QStringLiteral("/Long Music/Benchmark Artist - Benchmark Album");
    std::printf("\nFLAC bytes: ours %.1f MB, reference %.1f MB\n", double(folderBytes(album, ".flac")) / 1e6,
                double(folderBytes(root + "/Reference", ".flac")) / 1e6);
    const double ratio = reference.cpu > 0 ? longRip.cpu / reference.cpu : 0;
    std::printf("CPU time ratio (rip / flac -5): %.2f (target at most 1.5)\n", ratio);
    std::printf("Peak memory: %.1f MB long, %.1f MB short (target under 150 MB, independent of length)\n",
                longRip.peakMB, shortRip.peakMB);
    // The long rip may use a quarter more memory than the short one plus 5 MB: with 80 MB for the
    // short rip, the long one must stay under 105 MB.
    const bool ok = reference.status == 0 && longRip.status == 0 && shortRip.status == 0 && ratio <= 1.5 &&
                    longRip.peakMB < 150 && longRip.peakMB < shortRip.peakMB * 1.25 + 5;
    std::printf("%s\n", ok ? "Targets met." : "Targets NOT met.");
    return ok ? 0 : 1;
}
