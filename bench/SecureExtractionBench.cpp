// Cost of a secure extraction next to a plain sequential read of the same number of bytes.
//
// Extracts an error-free simulated disc (15 tracks, no artificial latency, no drive cache, C2
// pointers read as on a drive that has them, no read offset) into a scratch file in a temporary
// folder, then reads the scratch file from start to end in 1 MiB pieces twice: first from storage
// (its pages dropped from the page cache after the extraction's sync), then from the page cache.
// Extraction reads every sector twice, so about 2 is the floor of the ratio; the target is at most
// 3. Besides the two drive passes, the extraction writes the whole disc to the page cache, syncs it
// to storage and reads it back, and runs one disc-queue job per block (about 10,400 for 74 minutes).
//
// With "sgio" the drive is read through its emulated SG_IO command layer, audio without C2
// pointers ("sgio-c2": with them), and the sectors the drive read are counted against the disc's,
// and the commands a real drive would be sent (status checks included) against the READ CD commands.
//
//   build/bench_SecureExtractionBench [minutes] [folder] [sgio|sgio-c2]
#include "reader/MacCDSectorDevice.h"
#include "reader/SecureCDReader.h"

#include "platform/SimulatedCDDrive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

SecureCDReader readerFor(const std::shared_ptr<SimulatedCDDrive> &drive, bool c2) {
    const auto disc = *drive->disc();
    auto transport = drive->open();
    MacCDSectorDevice::Device device{transport,           QStringLiteral("sr0"), *transport->mediumID(),
                                     transport->vendor(), transport->product(), transport->bufferKilobytes()};
    // As an opened device holds it, so that reads go the way a rip's do.
    if (CDTableOfContents toc; transport->readTableOfContents(toc) == 0)
        device.tableOfContents = std::move(toc);
    SecureCDReader reader;
    for (int number = 1; number <= disc.trackCount(); ++number)
        reader.program.tracks.push_back({number, disc.trackSectors(number)});
    reader.program.sectors = disc.program();
    reader.driveName = device.name();
    reader.correction = 0;
    reader.usesC2 = c2;
    reader.bufferKilobytes = device.bufferKilobytes;
    // The simulated drive delivers little-endian samples, as most drives do.
    reader.read = [device, c2](SectorRange sectors) { return device.read(sectors, c2, true); };
    const SectorRange program = reader.program.sectors;
    reader.displaceCache = [device, program](SectorRange around, const BlockingAudioWork::Cancellation &cancellation) {
        return device.displaceCache(around, program, cancellation);
    };
    return reader;
}

// Reads the file from start to end in 1 MiB pieces, after dropping its pages from the page cache
// when asked; returns the byte count, or -1.
qint64 plainRead(const QString &path, bool fromStorage) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fromStorage)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            total = -1;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    ::close(fd);
    return total;
}

// Notes when pass 2 begins.
Task<void> note(Clock::time_point *secondPass, AudioCDRip::Progress report) {
    if (report.phase == AudioCDRip::Progress::Phase::verifying && *secondPass == Clock::time_point())
        *secondPass = Clock::now();
    co_return;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 74.0;
    const QString parent = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    const QByteArray layer = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    const bool sgio = layer == "sgio" || layer == "sgio-c2";
    const bool c2 = !sgio || layer == "sgio-c2";
    const int tracks = 15;
    const qint64 sectors = qint64(minutes * 60 * 75);
    if (sectors < tracks) {
        std::fprintf(stderr, "the disc needs at least %d sectors\n", tracks);
        return 1;
    }

    std::vector<qint64> lengths(tracks, sectors / tracks);
    lengths.back() += sectors % tracks;
    SimulatedCDDrive::Settings settings;
    settings.commands.sgio = sgio;
    auto drive = std::make_shared<SimulatedCDDrive>(SimulatedCDDrive::Disc::withTracks(lengths, 0, 74), settings);
    const SecureCDReader reader = readerFor(drive, c2);

    QTemporaryDir folder(parent + QStringLiteral("/tavro-extraction-bench-XXXXXX"));
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(parent));
        return 1;
    }

    Clock::time_point secondPass;
    auto *mark = &secondPass;
    const auto start = Clock::now();
    auto extracting = reader.extract(folder.path(), false, {},
                                     [mark](AudioCDRip::Progress report) { return note(mark, report); },
                                     CancellationToken());
    const AudioCDRip::SectorImage image = syncWait(std::move(extracting));
    const auto end = Clock::now();
    const double extraction = seconds(end - start);

    auto timed = [&](bool fromStorage) {
        const auto begin = Clock::now();
        const qint64 bytes = plainRead(image.scratchFile, fromStorage);
        return std::pair(bytes, seconds(Clock::now() - begin));
    };
    const auto [storageBytes, storage] = timed(true);
    const auto [cachedBytes, cached] = timed(false);

    std::printf("disc: %.1f minutes, %lld sectors, %.1f MB in %d tracks\n", minutes, static_cast<long long>(sectors),
                double(sectors) * 2352 / 1e6, tracks);
    std::printf("secure extraction: %.3f s (pass 1 %.3f s; pass 2 and the sync %.3f s)\n", extraction,
                seconds(secondPass - start), seconds(end - secondPass));
    std::printf("plain read of %lld bytes from storage: %.3f s, ratio %.2f\n", static_cast<long long>(storageBytes),
                storage, storage > 0 ? extraction / storage : 0.0);
    std::printf("plain read of %lld bytes from the page cache: %.3f s, ratio %.2f\n",
                static_cast<long long>(cachedBytes), cached, cached > 0 ? extraction / cached : 0.0);
    std::printf("target: ratio at most 3\n");
    if (sgio) {
        qint64 read = 0;
        for (const auto &command : drive->commands())
            read += command.count;
        std::printf("through SG_IO, %s C2: the drive read %lld sectors, %.4f per sector of the disc\n",
                    c2 ? "with" : "without", static_cast<long long>(read), double(read) / double(sectors));
        // What a real drive is sent: every SG_IO command, and every status check (a TEST UNIT READY).
        qint64 readCD = 0;
        const auto blocks = drive->commandBlocks();
        for (const auto &block : blocks)
            readCD += std::uint8_t(block.cdb[0]) == 0xBE;
        std::printf("commands sent: %lld READ CD, %lld others, %d status checks: %.3f per READ CD\n",
                    static_cast<long long>(readCD), static_cast<long long>(qint64(blocks.size()) - readCD),
                    drive->statusChecks(),
                    readCD > 0 ? double(qint64(blocks.size()) + drive->statusChecks()) / double(readCD) : 0.0);
    }
    return 0;
}
