/*
 * Extracts an audio disc into one scratch file by reading it twice and settling by repeated reads
 * whatever the two passes leave in doubt. Control runs from extract() through readDisc(), which
 * works out the sector range and creates the file, to sectorImage(). On the open file the order is
 * fixed: first read of edges and pregap, pass 1, a cache displacement for short discs, pass 2 with
 * its confirmations, second read of pregap and edges, sync. Pass 2 needs both the bytes and the
 * suspect list pass 1 left. Drive and file work runs as jobs on the disc queue, awaited one after
 * another.
 */
#include "reader/SecureCDReader.h"

#include "common/Errors.h"
#include "common/SafeFile.h"
#include "platform/CDTransport.h"
#include "reader/MacCDSectorDevice.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace tavro {

namespace {

using Cancellation = BlockingAudioWork::Cancellation;

constexpr qint64 sectorBytes = CDSector::audioBytes;
constexpr qint64 framesPerSector = CDSector::framesPerSector;

void writeAt(int fd, const QByteArray &bytes, qint64 offset) { SafeFile::writeAllAt(fd, bytes, offset); }

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
qint64 readAt(int fd, char *data, qint64 size, qint64 offset) { return SafeFile::readFullyAt(fd, data, size, offset); }

// Measured at the start of the block, so a track begins at 0 and does not reach 1: in a track of
// sectors 100 to 400, the block starting at 250 gives 150 / 300 = 0.5.
double fractionOf(SectorRange block, SectorRange track) {
    return track.isEmpty() ? 0.0 : double(block.lower - track.lower) / double(track.count());
}

// The pass-1 step of one block: stores what was read (zeros for what was not) and returns the
// sectors that need confirmation in pass 2.
std::vector<qint64> passOneBlock(const SecureCDReader &reader, SectorRange block, int scratch, qint64 base,
                                 const Cancellation &cancellation) {
    // One entry per sector in disc order, empty where the sector could not be read, so index i is
    // sector block.lower + i.
    const auto sectors = reader.readBlock(block, cancellation);
    QByteArray bytes(block.count() * sectorBytes, Qt::Uninitialized);
    std::vector<qint64> suspects;
    for (qint64 i = 0; i < block.count(); ++i) {
        char *to = bytes.data() + i * sectorBytes;
        const auto &sector = sectors[size_t(i)];
        if (!sector) {
            // Zeros keep the later sectors at their offsets. They are only a placeholder: the
            // sector goes on the suspect list and is replaced once confirm() has verified it.
            std::memset(to, 0, sectorBytes);
            suspects.push_back(block.lower + i);
            continue;
        }
        std::memcpy(to, sector->audio.constData(), sectorBytes);
        // The audio of a flagged sector is stored all the same, but it has to be confirmed even if
        // pass 2 reads the same bytes.
        if (sector->reportedError)
            suspects.push_back(block.lower + i);
    }
    writeAt(scratch, bytes, (block.lower - base) * sectorBytes);
    return suspects;
}

using Doubtful = SecureCDReader::Doubtful;

// The pass-2 step of one block: compares the new read with what pass 1 stored and returns the
// sectors that need confirming.
std::vector<Doubtful> passTwoBlock(const SecureCDReader &reader, SectorRange block, int scratch, qint64 base,
                                   const std::vector<qint64> &suspects, int track, const Cancellation &cancellation) {
    const auto sectors = reader.readBlock(block, cancellation);
    const qint64 size = block.count() * sectorBytes;
    QByteArray stored(size, Qt::Uninitialized);
    // Pass 1 wrote each block in full, so a short read here means the scratch file no longer holds
    // what was stored, and the extraction ends with EIO.
    if (readAt(scratch, stored.data(), size, (block.lower - base) * sectorBytes) < size)
        throw PosixError(EIO);

    std::vector<Doubtful> doubtful;
    for (qint64 i = 0; i < block.count(); ++i) {
        const qint64 s = block.lower + i;
        const auto &sector = sectors[size_t(i)];
        // The suspect list is asked as well as the bytes, because a sector stored as zeros would
        // match a pass-2 read of real silence. The binary search needs `suspects` in rising order.
        // The test for a missing sector has to come before the two that look inside it.
        if (std::binary_search(suspects.begin(), suspects.end(), s) || !sector || sector->reportedError ||
            std::memcmp(sector->audio.constData(), stored.constData() + i * sectorBytes, sectorBytes) != 0)
            doubtful.push_back({s, track});
    }
    return doubtful;
}

// Whether a doubtful sector at `next` joins the run from `first` to `last` of `count` sectors: the
// run holds fewer than runSectors, `next` lies within a displacement of its last sector, and the
// run's span stays within runSpan().
bool joins(const SecureCDReader &reader, qint64 first, qint64 last, size_t count, qint64 next) {
    // Both limits are distances from sectors already in the run, so they get harder to meet as
    // `next` rises: if one sector cannot join, no later one can either. fillScratch() relies on
    // this to decide when a run is complete.
    const qint64 near = reader.displacementBudget();
    return qint64(count) < SecureCDReader::runSectors && next - last <= near && next - first < reader.runSpan();
}

// How many of the doubtful sectors, from the first, make up its run.
size_t runLength(const SecureCDReader &reader, const std::vector<Doubtful> &doubtful) {
    // A non-empty list gives at least 1, whatever the limits say, so the loop in fillScratch()
    // removes something on each round and comes to an end.
    size_t n = doubtful.empty() ? 0 : 1;
    while (n < doubtful.size() &&
           joins(reader, doubtful.front().sector, doubtful[n - 1].sector, n, doubtful[n].sector))
        ++n;
    return n;
}

struct Confirmed {
    qint64 count = 0;
    qint64 leastDisplaced = std::numeric_limits<qint64>::max(); // fewest sectors a displacement read
};

// Confirms one run and stores what it verified.
Confirmed confirmRun(const SecureCDReader &reader, const std::vector<Doubtful> &run, int scratch, qint64 base,
                     const Cancellation &cancellation) {
    Confirmed result;
    // confirm() returns only when the whole run is verified and throws otherwise, so either all
    // sectors of a run are written or none is.
    const std::vector<QByteArray> verified = reader.confirm(run, cancellation, &result.leastDisplaced);
    for (size_t i = 0; i < run.size(); ++i)
        writeAt(scratch, verified[i], (run[i].sector - base) * sectorBytes);
    result.count = qint64(run.size());
    return result;
}

// The audio of one clean read of the whole range, or none.
std::optional<QByteArray> cleanRead(const SecureCDReader &reader, SectorRange sectors, const Cancellation &cancellation) {
    // All or nothing: one failed, incomplete or flagged request gives none for the whole range.
    // Edges and pregap get no sector-by-sector retry as the two passes do; they are left out
    // instead.
    const auto read = reader.attempt(sectors, cancellation);
    if (!read)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(sectors.count() * sectorBytes);
    for (const SecureCDReader::Sector &sector : *read) {
        if (sector.reportedError)
            return std::nullopt;
        bytes.append(sector.audio);
    }
    return bytes;
}

// The reader is taken by value so that the coroutine frame owns it. The job holds just a pointer
// to that copy, which stays valid because the frame is suspended, not gone, until the job has
// finished.
Task<std::optional<QByteArray>> cleanEdgeOf(SecureCDReader reader, SectorRange sectors, CancellationToken token) {
    const SecureCDReader *self = &reader;
    auto job = [self, sectors](Cancellation &cancellation) { return cleanRead(*self, sectors, cancellation); };
    auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
    co_return co_await std::move(task);
}

// Runs twice over the same sectors: with `verify` false it stores clean reads, with `verify` true
// it reads again and compares with the stored bytes. The first block that is not clean or does not
// match ends it with false; an empty range counts as captured.
Task<bool> capturePregapOf(SecureCDReader reader, SectorRange sectors, int scratch, bool verify, CancellationToken token) {
    if (sectors.isEmpty())
        co_return true;
    const SecureCDReader *self = &reader;
    // The first block's length follows the pass, so the two reads of the pregap are cut into
    // requests the same way as the audio passes.
    const qint64 first = verify ? SecureCDReader::passTwoFirstBlock : SecureCDReader::passOneBlock;
    for (const SectorRange block : SecureCDReader::blocks(sectors, first)) {
        auto job = [self, block, scratch, verify](Cancellation &cancellation) {
            const auto bytes = cleanRead(*self, block, cancellation);
            if (!bytes)
                return false;
            // Whenever the pregap is captured the scratch file starts at sector 0.
            const qint64 offset = block.lower * sectorBytes;
            if (!verify) {
                writeAt(scratch, *bytes, offset);
                return true;
            }
            QByteArray stored(bytes->size(), Qt::Uninitialized);
            return readAt(scratch, stored.data(), stored.size(), offset) == stored.size() && stored == *bytes;
        };
        auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
        const bool kept = co_await std::move(task);
        if (!kept)
            co_return false;
    }
    co_return true;
}

// Steps 4 to 11 of the extraction on the open scratch file, which the caller closes.
Task<SecureCDReader::Extraction> fillScratch(SecureCDReader reader, SecureCDReader::Extraction x,
                                             std::vector<SectorRange> edges, int scratch,
                                             AudioCDRip::ProgressCallback progress, CancellationToken token) {
    using Phase = AudioCDRip::Progress::Phase;
    const qint64 start = reader.program.sectors.lower;
    const qint64 base = x.base;
    const bool includeArchive = x.includeArchive;
    const SecureCDReader *self = &reader;

    // First reads of the edges, kept in memory and index for index with `edges`. Their second
    // reads come after both passes, so much of the disc is read in between.
    std::vector<std::optional<QByteArray>> edgeData;
    for (const SectorRange edge : edges) {
        auto reading = reader.cleanEdge(edge, token);
        edgeData.push_back(co_await std::move(reading));
    }

    const SectorRange pregap(0, start);
    bool pregapWritten = false;
    // Without the archive the file starts at readStart, not at sector 0, and the offsets
    // capturePregapOf() uses would not fit; hence the pregap is written only with it.
    if (includeArchive && start > 0) {
        auto writing = reader.capturePregap(pregap, scratch, false, token);
        pregapWritten = co_await std::move(writing);
    }

    const int count = int(reader.program.tracks.size());
    auto report = [&](Phase phase, int index, SectorRange block) {
        const auto &track = reader.program.tracks[size_t(index)];
        return AudioCDRip::Progress{phase, track.number, index, count, fractionOf(block, track.sectors)};
    };

    std::vector<qint64> suspects; // rising: pass 1 runs in disc order
    // The fewest sectors read elsewhere between two reads of one sector.
    qint64 leastDisplaced = std::numeric_limits<qint64>::max();
    for (int index = 0; index < count; ++index) {
        for (const SectorRange block : SecureCDReader::blocks(reader.program.tracks[size_t(index)].sectors,
                                                              SecureCDReader::passOneBlock)) {
            if (progress) {
                auto reporting = progress(report(Phase::reading, index, block));
                co_await std::move(reporting);
            }
            auto job = [self, block, scratch, base](Cancellation &cancellation) {
                return passOneBlock(*self, block, scratch, base, cancellation);
            };
            // Awaiting each block before the next is started keeps the requests, and therefore the
            // appended suspects, in disc order. A separate job per block also lets other work on
            // the disc queue run in between.
            auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
            const auto found = co_await std::move(task);
            suspects.insert(suspects.end(), found.begin(), found.end());
        }
    }

    // A short audio area may sit whole in the drive's cache, and pass 2 would read pass 1's copy.
    if (x.shortDisc) {
        // One far read around the first sector is enough to move the whole short area out of the
        // cache. Without a displaceCache function the count is 0, which repeatsAfter() then judges
        // as too little displaced.
        auto job = [self, start](Cancellation &cancellation) {
            return self->displaceCache ? self->displaceCache({start, start + 1}, cancellation) : qint64(0);
        };
        auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
        leastDisplaced = co_await std::move(task);
    } else {
        // Between its two reads a sector sees the rest of the audio area read, less what failed.
        const qint64 area = reader.program.sectors.count() - 1 - qint64(suspects.size());
        // An audio area of 10,000 sectors with 3 suspects gives 10,000 - 1 - 3 = 9,996. The lower
        // bound of 0 covers discs where nearly everything was suspect: 2 sectors, both suspect,
        // would give -1.
        leastDisplaced = std::max<qint64>(0, area);
    }

    std::vector<Doubtful> doubtful; // found by pass 2 and not yet confirmed, rising
    for (int index = 0; index < count; ++index) {
        const auto &track = reader.program.tracks[size_t(index)];
        for (const SectorRange block : SecureCDReader::blocks(track.sectors, SecureCDReader::passTwoFirstBlock)) {
            if (progress) {
                auto reporting = progress(report(Phase::verifying, index, block));
                co_await std::move(reporting);
            }
            // Cuts out the suspects inside this block, from block.lower up to but not including
            // block.upper. The job gets its own sorted copy for the binary search in
            // passTwoBlock().
            const auto from = std::lower_bound(suspects.begin(), suspects.end(), block.lower);
            const auto to = std::lower_bound(from, suspects.end(), block.upper);
            std::vector<qint64> blockSuspects(from, to);
            const int number = track.number;
            auto job = [self, block, scratch, base, blockSuspects, number](Cancellation &cancellation) {
                return passTwoBlock(*self, block, scratch, base, blockSuspects, number, cancellation);
            };
            auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
            const std::vector<Doubtful> found = co_await std::move(task);
            doubtful.insert(doubtful.end(), found.begin(), found.end());
            // The runs that no later sector can join are confirmed now; the last may wait for the next blocks.
            const bool last = index + 1 == count && block.upper == track.sectors.upper;
            // `doubtful` can hold several runs at once when its sectors lie far apart, so runs are
            // taken from the front until the list is empty or the remaining run may still grow.
            while (!doubtful.empty()) {
                const size_t n = runLength(reader, doubtful);
                std::vector<Doubtful> run(doubtful.begin(), doubtful.begin() + qsizetype(n));
                // block.upper is the nearest sector a later block could add. If even that one
                // could not join, the run is complete; if it could, the run waits. After the last
                // block of the last track nothing can follow, so the rest is confirmed at once.
                if (n == doubtful.size() && !last && joins(reader, run.front().sector, run.back().sector, n, block.upper))
                    break;
                doubtful.erase(doubtful.begin(), doubtful.begin() + qsizetype(n));
                auto confirming = [self, run = std::move(run), scratch, base](Cancellation &cancellation) {
                    return confirmRun(*self, run, scratch, base, cancellation);
                };
                auto confirmTask = BlockingAudioWork::run(BlockingAudioWork::disc(), token, confirming);
                const Confirmed confirmed = co_await std::move(confirmTask);
                x.confirmed += confirmed.count;
                // The weakest displacement of the whole extraction decides how independent its
                // repeated reads are, so the smallest value is carried along.
                leastDisplaced = std::min(leastDisplaced, confirmed.leastDisplaced);
            }
        }
    }

    // Has to wait until all runs are confirmed, since each of them can still lower leastDisplaced.
    x.repeats = reader.repeatsAfter(leastDisplaced);

    // If the first capture stopped part-way there is nothing complete to compare with, so the
    // second is skipped and pregapCaptured keeps its default.
    if (pregapWritten) {
        auto verifying = reader.capturePregap(pregap, scratch, true, token);
        x.pregapCaptured = co_await std::move(verifying);
    }

    // An edge joins the verified audio only when its second read repeats the first.
    for (size_t i = 0; i < edges.size(); ++i) {
        // An edge whose first read was not clean is given up without a second one; x.available
        // then simply does not extend over it.
        if (!edgeData[i])
            continue;
        const SectorRange edge = edges[i];
        auto reading = reader.cleanEdge(edge, token);
        const auto again = co_await std::move(reading);
        if (!again || *again != *edgeData[i])
            continue;
        const QByteArray bytes = *again;
        auto job = [bytes, scratch, edge, base](Cancellation &) {
            writeAt(scratch, bytes, (edge.lower - base) * sectorBytes);
        };
        auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
        co_await std::move(task);
        // There is at most one edge on each side. The one before the audio ends exactly at
        // `start`; the other begins at the end of the audio, so its upper bound moves the end of
        // the available range. This happens after the write, so the range covers only sectors
        // already in the file.
        if (edge.upper == start)
            x.available.lower = edge.lower;
        else
            x.available.upper = edge.upper;
    }

    // The last job on the file before the caller closes it; a write error that shows up only here
    // still fails the extraction, whereas the result of the close is ignored.
    auto sync = [scratch](Cancellation &) { SafeFile::sync(scratch); };
    auto syncing = BlockingAudioWork::run(BlockingAudioWork::disc(), token, sync);
    co_await std::move(syncing);
    co_return x;
}

Task<SecureCDReader::Extraction> readDiscOf(SecureCDReader reader, QString in, bool includeArchive,
                                            AudioCDRip::ProgressCallback progress, CancellationToken token) {
    // An unknown correction counts as 0. The range is checked before any file is created, so an
    // impossible value leaves nothing behind.
    const qint64 c = reader.correction.value_or(0);
    if (c < -SecureCDReader::maxCorrection || c > SecureCDReader::maxCorrection)
        throw PosixError(EINVAL);

    const qint64 start = reader.program.sectors.lower;
    const qint64 end = reader.program.sectors.upper;
    SecureCDReader::Extraction x;
    x.includeArchive = includeArchive;
    x.correction = c;
    // The wanted range is counted in sample frames, 588 to a sector, and is as long as the audio
    // area, only shifted by the correction. It rarely falls on sector borders, which is why the
    // sectors to read are worked out separately.
    x.wantedStart = start * framesPerSector + c;
    x.wantedEnd = end * framesPerSector + c;
    // Division truncates toward zero: a wanted start before sample 0 reads from sector 0.
    const qint64 readStart = std::min(start, std::max<qint64>(0, x.wantedStart / framesPerSector));
    // Rounded up to whole sectors. With audio from sector 150 to 1,000 and a correction of +30,
    // the wanted end is 588,030 and (588,030 + 587) / 588 = 1,001, so sector 1,000 becomes an
    // edge. With -30 the wanted start is 88,170, which divided by 588 gives 149, and the edge lies
    // in front instead. The min and max keep the audio area itself always inside the range.
    const qint64 readEnd = std::max(end, (x.wantedEnd + framesPerSector - 1) / framesPerSector);
    x.readSectors = {readStart, readEnd};
    // The sector stored at file offset 0. All offsets in the scratch file are (sector - base) ×
    // 2,352, so it must not change once writing has begun.
    x.base = includeArchive ? 0 : readStart;
    x.available = {start, end};
    x.bufferKilobytes = reader.bufferKilobytes;
    // When the audio area is no longer than one displacement, reading the rest of it between the
    // two passes is not enough to push a sector out of the cache.
    x.shortDisc = end - start <= reader.displacementBudget();
    x.scratchFile = in + QLatin1Char('/') + SecureCDReader::scratchFileName;

    std::vector<SectorRange> edges;
    if (readStart < start)
        edges.push_back({readStart, start});
    if (end < readEnd)
        edges.push_back({end, readEnd});

    const QByteArray path = QFile::encodeName(x.scratchFile);
    auto create = [path](Cancellation &) {
        // O_EXCL and O_NOFOLLOW make an existing file or symbolic link of that name an error, so
        // the extraction starts on a new, empty file and does not overwrite one.
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw PosixError(errno);
        return fd;
    };
    auto creating = BlockingAudioWork::run(BlockingAudioWork::disc(), token, create);
    const int scratch = co_await std::move(creating);
    std::optional<SecureCDReader::Extraction> filled;
    // co_await is not allowed inside a catch block, and closing has to be awaited. The exception
    // is therefore kept here and thrown again after the file is closed.
    std::exception_ptr failure;
    try {
        auto filling = fillScratch(std::move(reader), std::move(x), std::move(edges), scratch, std::move(progress), token);
        filled.emplace(co_await std::move(filling));
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing can wait on the disk (a network folder writes its data back then), so it is a job
    // too, on every way out; after the sync it cannot lose data, and its error does not matter.
    auto close = [scratch](Cancellation &) { ::close(scratch); };
    // An empty token instead of the caller's: with that one, a cancelled extraction would cancel
    // its own close as well and leave the descriptor open.
    auto closing = BlockingAudioWork::run(BlockingAudioWork::disc(), CancellationToken(), close);
    co_await std::move(closing);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*filled);
}

Task<AudioCDRip::SectorImage> extractOf(SecureCDReader reader, QString in, bool includeArchive,
                                        SecureCDReader::ReadSubchannel readSubchannel,
                                        AudioCDRip::ProgressCallback progress, CancellationToken token) {
    // readDisc() gets a copy of `progress` because sectorImage() still needs it afterwards; only
    // the second call may move it.
    auto reading = reader.readDisc(in, includeArchive, progress, token);
    SecureCDReader::Extraction extraction = co_await std::move(reading);
    auto building = reader.sectorImage(std::move(extraction), std::move(readSubchannel), std::move(progress), token);
    co_return co_await std::move(building);
}

} // namespace

// Like the other task-returning members here, it passes a copy of *this to a free coroutine. A
// coroutine member would keep just the `this` pointer, and the task would depend on the caller's
// object outliving it.
Task<AudioCDRip::SectorImage> SecureCDReader::extract(QString in, bool includeArchive, ReadSubchannel readSubchannel,
                                                      AudioCDRip::ProgressCallback progress,
                                                      CancellationToken token) const {
    return extractOf(*this, std::move(in), includeArchive, std::move(readSubchannel), std::move(progress),
                     std::move(token));
}

Task<SecureCDReader::Extraction> SecureCDReader::readDisc(QString in, bool includeArchive,
                                                          AudioCDRip::ProgressCallback progress,
                                                          CancellationToken token) const {
    return readDiscOf(*this, std::move(in), includeArchive, std::move(progress), std::move(token));
}

// Rounds up so that a partly filled sector counts: 2,048 KB are 2,097,152 bytes, or 891.6 sectors,
// which gives 892. A stated size of 0 is treated as unknown.
std::optional<qint64> SecureCDReader::bufferSectors(std::optional<quint32> kilobytes) {
    if (!kilobytes || *kilobytes == 0)
        return std::nullopt;
    return (qint64(*kilobytes) * 1024 + sectorBytes - 1) / sectorBytes;
}

std::vector<SectorRange> SecureCDReader::blocks(SectorRange range, qint64 firstBlock) {
    // Only the first block has its own length; the later ones follow in steps of blockSectors and
    // the last is cut at the end of the range. From sector 100 with a first block of 4, the second
    // starts at 104. A different first length thus shifts all later request borders. An empty
    // range gives one empty block.
    const qint64 firstEnd = std::min(range.lower + std::max<qint64>(0, firstBlock), range.upper);
    std::vector<SectorRange> result{{range.lower, firstEnd}};
    for (qint64 b = firstEnd; b < range.upper; b += blockSectors)
        result.push_back({b, std::min(b + blockSectors, range.upper)});
    return result;
}

std::optional<std::vector<SecureCDReader::Sector>> SecureCDReader::attempt(SectorRange sectors,
                                                                          const Cancellation &cancellation) const {
    // One request, with three outcomes: the sectors, none for a failure the caller may retry, or
    // an exception for cancellation and for a disc that is gone, where trying again is pointless.
    cancellation.check();
    std::vector<Sector> result;
    try {
        result = read(sectors);
    } catch (const CancellationError &) {
        // Needs its own handler, because the catch-all below would turn a cancellation into an
        // ordinary failed read and the retries would go on.
        throw;
    } catch (const std::system_error &error) {
        if (MacCDSectorDevice::isDiscGone(error.code().value()))
            throw PosixError(error.code().value());
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    // Asked again after the read, which may have blocked for long, so that a cancelled job does
    // not go on to store its result.
    cancellation.check();
    // A wrong number of sectors, or one of the wrong size, counts as a failed read. Callers index
    // the result by sector and copy 2,352 bytes from each without checking again.
    if (qint64(result.size()) != sectors.count())
        return std::nullopt;
    for (const Sector &sector : result)
        if (sector.audio.size() != sectorBytes)
            return std::nullopt;
    return result;
}

std::vector<std::optional<SecureCDReader::Sector>> SecureCDReader::readBlock(SectorRange sectors,
                                                                            const Cancellation &cancellation) const {
    std::vector<std::optional<Sector>> result;
    result.reserve(size_t(sectors.count()));
    if (auto whole = attempt(sectors, cancellation)) {
        for (Sector &sector : *whole)
            result.emplace_back(std::move(sector));
        return result;
    }
    // The failed request does not tell which sector was at fault, so each is read alone and only
    // the bad ones stay empty. A block of 10 sectors with one unreadable sector costs 11 requests.
    for (qint64 s = sectors.lower; s < sectors.upper; ++s) {
        auto one = attempt({s, s + 1}, cancellation);
        if (one)
            result.emplace_back(std::move(one->front()));
        else
            result.emplace_back(std::nullopt);
    }
    return result;
}

SecureCDReader::Repeats SecureCDReader::repeatsAfter(qint64 leastDisplaced) const {
    const auto cache = bufferSectors(bufferKilobytes);
    if (!cache)
        return Repeats::cacheUnknown;
    // Enough displacement settles the matter; the tests after it only look for the reason there
    // was too little. Their order matters: a cache as large as the disc is named before a disc too
    // short for a full displacement, and read errors are what remains when neither applies.
    const qint64 budget = displacementSectors(cache);
    if (leastDisplaced >= budget)
        return Repeats::independent;
    if (*cache >= program.sectors.count())
        return Repeats::cacheMayHoldDisc;
    // A displacement reads from sector 0 up to the lead-out.
    if (program.sectors.upper - displacementGap < budget)
        return Repeats::discTooShort;
    return Repeats::readErrors;
}

qint64 SecureCDReader::runSpan() const {
    // A displacement leaves the run and the sectors around it unread, and reads from sector 0 up
    // to the lead-out: the run may take what is left beyond one full displacement.
    const qint64 budget = displacementBudget();
    // With an audio end at sector 10,000, a gap of 101 and a budget of 4,096, the span would be
    // 10,000 - 100 - 4,096 = 5,804. On a short disc the result is 1, and since joins() requires a
    // smaller distance, each sector is then confirmed alone.
    return std::max<qint64>(1, program.sectors.upper - (displacementGap - 1) - budget);
}

std::vector<QByteArray> SecureCDReader::confirm(const std::vector<Doubtful> &run, const Cancellation &cancellation,
                                                qint64 *leastDisplaced) const {
    // A sector still waiting for two equal clean reads. `index` leads back to its place in `run`,
    // which its position in `open` no longer shows once others have been removed.
    struct Open {
        size_t index;                 // in `run`
        qint64 sector;
        std::vector<QByteArray> seen; // distinct clean reads; the passes' reads do not count
    };
    std::vector<Open> open;
    open.reserve(run.size());
    for (size_t i = 0; i < run.size(); ++i)
        open.push_back({i, run[i].sector, {}});
    std::vector<QByteArray> verified(run.size()); // null until settled
    // A clean read settles its sector when an equal one came before.
    auto take = [&](Open &sector, const std::optional<Sector> &read) {
        if (!read || read->reportedError)
            return;
        // The two equal reads need not follow each other: reads A, B, A settle on A at the third.
        // Failed and flagged reads neither count nor erase what was seen before.
        if (std::find(sector.seen.begin(), sector.seen.end(), read->audio) != sector.seen.end())
            verified[sector.index] = read->audio;
        else
            sector.seen.push_back(read->audio);
    };
    qint64 fewest = std::numeric_limits<qint64>::max();
    for (int tries = 0; tries < confirmationTries && !open.empty(); ++tries) {
        cancellation.check();
        // One displacement around every sector still open, then one fresh read of each: nothing
        // the cache held before the displacement answers them.
        const SectorRange around(open.front().sector, open.back().sector + 1);
        const qint64 displaced = displaceCache ? displaceCache(around, cancellation) : 0;
        fewest = std::min(fewest, displaced);
        // Lowered, never raised, so the caller has to set a starting value. It is updated on each
        // try so that it also covers the tries before a failure.
        if (leastDisplaced)
            *leastDisplaced = std::min(*leastDisplaced, displaced);
        for (size_t k = 0; k < open.size();) {
            // Close sectors in one request of at most a block; what lies between is read along.
            size_t end = k + 1;
            // With open sectors 100, 103 and 200 and a rereadGap of 10, the first request covers
            // 100 to 103 and the second 200 alone. The second condition keeps a request within
            // blockSectors, counting both its ends.
            while (end < open.size() && open[end].sector - open[end - 1].sector <= rereadGap &&
                   open[end].sector - open[k].sector < blockSectors)
                ++end;
            const SectorRange request(open[k].sector, open[end - 1].sector + 1);
            if (auto whole = attempt(request, cancellation)) {
                for (size_t m = k; m < end; ++m)
                    take(open[m], (*whole)[size_t(open[m].sector - request.lower)]);
            } else if (end - k > 1) {
                // The group failed as one request, so its open sectors are read singly and one bad
                // neighbour does not cost the others their try. A request for a single sector is
                // not repeated here; it waits for the next displacement.
                for (size_t m = k; m < end; ++m) {
                    auto one = attempt({open[m].sector, open[m].sector + 1}, cancellation);
                    take(open[m], one ? std::optional<Sector>(std::move(one->front())) : std::nullopt);
                }
            }
            k = end;
        }
        // Settled sectors drop out of later tries.
        std::erase_if(open, [&](const Open &sector) { return !verified[sector.index].isNull(); });
    }
    if (open.empty())
        return verified;
    // A cache that kept the sector answers every try with the same flagged or failed read.
    const QString cause = repeatsAfter(fewest) == Repeats::independent ? QString() : cacheClause;
    // Names the first sector still open; removing settled ones keeps the order, so it is also the
    // lowest. The sectors of this run that were verified are discarded with the exception.
    throw UserFacingError(QStringLiteral("Track %1, CD sector %2: repeated reads couldn’t verify the audio%3.")
                              .arg(run[open.front().index].track)
                              .arg(open.front().sector)
                              .arg(cause));
}

Task<std::optional<QByteArray>> SecureCDReader::cleanEdge(SectorRange sectors, CancellationToken token) const {
    return cleanEdgeOf(*this, sectors, std::move(token));
}

Task<bool> SecureCDReader::capturePregap(SectorRange sectors, int scratch, bool verify, CancellationToken token) const {
    return capturePregapOf(*this, sectors, scratch, verify, std::move(token));
}

} // namespace tavro
