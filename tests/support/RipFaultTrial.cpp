/*
 * Rips simulated discs in drives that misread, reset, or lose or swap the disc, and records
 * whether the outcome was honest. The functions at, neighbours, scratched and run each turn a seed
 * into a disc, drive settings and a description, and pass them to ripAndJudge, which does the rip
 * in the given folder and fills in what violates() weighs. The order of the random draws is part
 * of a seed's meaning: a draw inserted in the middle changes what follows it. While it rips,
 * ripAndJudge redirects the caches folder of AppPaths, so trials in one process should run one
 * after another.
 */
#include "support/RipFaultTrial.h"

#include "common/AppPaths.h"
#include "common/Errors.h"
#include "model/InspectorDiscSource.h"
#include "platform/SimulatedCDDrive.h"
#include "reader/CDDriveOffset.h"
#include "reader/MacCDSectorDevice.h"
#include "reader/SecureCDReader.h"
#include "rip/AudioCDRipCleanup.h"
#include "rip/FlacDecoder.h"
#include "support/FakeSystem.h"
#include "support/SimulatedDisc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <random>

namespace tavro::test {

namespace {

using Drive = SimulatedCDDrive;
using Fault = Drive::Fault;

// This text and the next are compared for equality with the rip's error message, so a change of
// wording there has to be made here as well.
const QString removed = QStringLiteral("The CD was removed during ripping.");
const QString driveGone = QStringLiteral("The CD drive was disconnected during ripping.");

// Hidden and system entries are listed too, so that a forgotten temporary file shows up. A folder
// that does not exist gives an empty list.
QStringList entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

Task<void> ignoreProgress(AudioCDRip::Progress) { co_return; }

// A seeded source of choices; both bounds of between() are inclusive. The standard fixes the
// numbers of mt19937_64 but not how the distributions use them, so another standard library may
// draw another disc from the same seed.
struct Draw {
    std::mt19937_64 random;
    explicit Draw(quint64 seed) : random(seed) {}
    qint64 between(qint64 lo, qint64 hi) { return std::uniform_int_distribution<qint64>(lo, hi)(random); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random); }
};

// The order follows the cases of the fault switch in run(), which passes its kind here, and 4 is
// also passed directly for unfilled sectors. The index is not checked.
const char *faultName(int kind) {
    static const char *names[] = {"unstable", "never-same", "c2", "unreadable", "undelivered", "wrong-once"};
    return names[kind];
}

// The samples of a FLAC file, 16-bit little-endian interleaved; empty when it cannot be decoded.
QByteArray decode(const QString &path) {
    try {
        FlacDecoder decoder(path);
        // A frame is two 16-bit samples, so 4 bytes. The array starts uninitialized and is
        // returned only once the loop has filled it.
        QByteArray pcm(decoder.format().frames * 4, Qt::Uninitialized);
        qint64 done = 0;
        while (done < decoder.format().frames) {
            const qint64 got = decoder.read(reinterpret_cast<std::int16_t *>(pcm.data() + done * 4),
                                            decoder.format().frames - done);
            // A stream that ends before its announced frame count gives an empty result, which
            // then differs from the expected audio instead of matching a part of it.
            if (got <= 0)
                return {};
            done += got;
        }
        return pcm;
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace

// Tells whether the trial broke a promise: independent repeats claimed without audio that matched,
// a failure without a known message, files left behind, a secure rip saved although the disc
// changed, a mere reset reported as a removed CD, or a C2 transfer of uneven length.
bool RipFaultTrial::violates() const {
    return (claimsIndependent && audioMatches != true) || (!saved && !clearFailure) || !leftovers.isEmpty() ||
           (discChanged && saved && secure) || (resetOnly && !saved && failure == removed) || oddC2DMA > 0;
}

// The switch has no default, so a compiler can warn when a new moment lacks a name; a value
// outside the enum gives a null string.
QString RipFaultTrial::nameOf(Moment moment) {
    switch (moment) {
    case Moment::probeRead:
        return QStringLiteral("probe read");
    case Moment::probeC2Read:
        return QStringLiteral("probe C2 read");
    case Moment::firstEdgeRead:
        return QStringLiteral("first edge read");
    case Moment::pregap:
        return QStringLiteral("pregap");
    case Moment::passOne:
        return QStringLiteral("pass 1");
    case Moment::passTwo:
        return QStringLiteral("pass 2");
    case Moment::displacement:
        return QStringLiteral("cache displacement");
    case Moment::reread:
        return QStringLiteral("re-read");
    case Moment::secondEdgeRead:
        return QStringLiteral("second edge read");
    case Moment::subchannel:
        return QStringLiteral("subchannel scan");
    }
    return {};
}

// Strikes a rip at one chosen moment. A first rip with the same settings but no event shows which
// read command belongs to that moment, and a second rip gets the event at that command's number.
// This works because both rips send the same commands up to the event.
RipFaultTrial RipFaultTrial::at(Moment moment, Change change, quint64 seed, const QString &folder) {
    Draw draw(seed);
    RipFaultTrial trial;
    trial.commandLayer = true;
    const Drive::Disc disc = Drive::Disc::withTracks({1500, 2000, 1000}, 40, seed * 7 + 1);
    constexpr qint64 doubtful = 1200; // read wrong by both passes, right afterwards
    constexpr qint64 passRead = 1000;

    Drive::Settings settings;
    settings.vendor = QStringLiteral("HL-DT-ST");
    settings.product = QStringLiteral("DVDRAM GH24NSB0");
    // The shift of 48 samples is less than the 588 of a sector, so correcting it needs part of
    // just one sector beyond the end.
    settings.readOffset = 48; // the edge: one sector past the lead-out
    settings.cacheSectors = int(draw.between(0, 600));
    settings.commands = Drive::Commands::acceptingOnly(static_cast<Drive::ReadForm>(draw.between(0, 3)));
    settings.maxSectorsPerCommand = int(draw.between(33, 256));
    settings.faults[doubtful].reads = {Fault::garbage, Fault::garbage};

    // The commands of the undisturbed rip tell which one is the moment's (one rip per seed).
    static std::map<quint64, std::vector<Drive::Command>> undisturbed;
    // The commands are kept for the life of the process, by seed alone. That suffices because the
    // disc and settings above depend on nothing but the seed, so further moments and changes of a
    // seed save a rip.
    if (!undisturbed.count(seed)) {
        QDir().mkpath(folder + QStringLiteral("/undisturbed"));
        undisturbed[seed] = ripAndJudge({}, disc, settings, folder + QStringLiteral("/undisturbed"), true).commands;
    }
    const std::vector<Drive::Command> &reads = undisturbed[seed];
    // A command's range excludes its end: one that starts at 100 with 33 sectors covers 100 to
    // 132.
    auto covers = [](const Drive::Command &command, qint64 sector) {
        return command.first <= sector && sector < command.first + command.count;
    };
    // Returns the list's size when nothing matches, and also when the start lies beyond the end.
    // Searches can therefore be chained with + 1, and one check after the switch catches a miss at
    // any step.
    auto find = [&](std::size_t from, auto wanted) {
        for (std::size_t i = from; i < reads.size(); ++i)
            if (wanted(reads[i]))
                return i;
        return reads.size();
    };
    // The first two reads are the probe. The searches below start after them, so that a probe that
    // happens to touch a wanted sector is not taken for a later step.
    constexpr std::size_t probeReads = 2;
    const qint64 edge = disc.leadOut();
    std::size_t index = reads.size();
    bool afterTransfer = false;
    switch (moment) {
    case Moment::probeRead:
        index = 0;
        break;
    case Moment::probeC2Read:
        index = 0; // the disc changes once this read delivered; the next one meets it
        afterTransfer = true;
        break;
    case Moment::firstEdgeRead:
        // The edge is known by a read that starts exactly at the lead-out.
        index = find(probeReads, [&](const Drive::Command &c) { return c.first == edge; });
        break;
    case Moment::secondEdgeRead:
        // Keeps the last such read. If the rip read the edge once, this is the same command as for
        // the first edge read.
        for (std::size_t i = probeReads; i < reads.size(); ++i)
            if (reads[i].first == edge)
                index = i;
        break;
    case Moment::pregap:
        index = find(probeReads, [&](const Drive::Command &c) { return c.first == 0; });
        break;
    case Moment::passOne:
        index = find(probeReads, [&](const Drive::Command &c) { return covers(c, passRead); });
        break;
    case Moment::passTwo:
        // Sector 1000 has no fault, so the first command that covers it belongs to pass one and
        // the next to pass two.
        index = find(find(probeReads, [&](const Drive::Command &c) { return covers(c, passRead); }) + 1,
                     [&](const Drive::Command &c) { return covers(c, passRead); });
        break;
    case Moment::displacement:
    case Moment::reread: {
        const std::size_t passOne = find(probeReads, [&](const Drive::Command &c) { return covers(c, doubtful); });
        const std::size_t passTwo = find(passOne + 1, [&](const Drive::Command &c) { return covers(c, doubtful); });
        // The re-read waits for its run to close, and a displacement reads just before it.
        const std::size_t reread = find(passTwo + 1, [&](const Drive::Command &c) { return covers(c, doubtful); });
        // A displacement exists only if some command lies between pass two and the re-read. With
        // pass two at index 10 and the re-read at 14, it is 13; with the re-read at 11 there is
        // none, and the trial ends below.
        index = moment == Moment::displacement ? (reread > passTwo + 1 && reread < reads.size() ? reread - 1 : reads.size())
                                               : reread;
        break;
    }
    case Moment::subchannel:
        index = find(probeReads, [](const Drive::Command &c) { return c.area == CDReadArea::subchannel; });
        break;
    }
    // The undisturbed rip never came to this moment, so there is nothing to disturb. The trial
    // returns without a second rip and with the reason as its failure.
    if (index >= reads.size()) {
        trial.description = QStringLiteral("seed %1: no %2 in the undisturbed rip").arg(seed).arg(nameOf(moment));
        trial.failure = trial.description;
        return trial;
    }
    // Events go by the drive's own command number, not by the index in this list.
    const int command = reads[index].number;
    if (change == Change::unnoticedSwap) {
        // The other disc has a last track of 1100 sectors instead of 1000 and a different seed, so
        // both its table of contents and its audio differ.
        settings.events.push_back({Drive::MediumEvent::Kind::unnoticedSwap, command, afterTransfer,
                                   Drive::Disc::withTracks({1500, 2000, 1100}, 40, seed * 7 + 2)});
        trial.discChanged = true;
    } else {
        // The last value says that the kernel saw the reset. The disc stays the same, so a rip
        // that then reports a removed CD counts as a violation.
        settings.events.push_back({Drive::MediumEvent::Kind::reset, command, afterTransfer, std::nullopt, true});
        trial.resetOnly = true;
    }
    trial.description = QStringLiteral("seed %1: %2 at the %3 (read command %4, %5), cache %6, SG_IO (%7 sectors per command)")
                            .arg(seed)
                            .arg(change == Change::unnoticedSwap ? "another disc behind the same medium identity"
                                                                 : "a reset the kernel saw")
                            .arg(nameOf(moment))
                            .arg(command)
                            .arg(afterTransfer ? "after it delivered" : "failing it")
                            .arg(settings.cacheSectors)
                            .arg(settings.maxSectorsPerCommand);
    QDir().mkpath(folder + QStringLiteral("/changed"));
    return ripAndJudge(std::move(trial), disc, settings, folder + QStringLiteral("/changed"), true);
}

// Puts a sector that the drive never fills a little after sectors that fail with read errors, so
// that re-reading the damaged ones takes place close to the unfilled one.
RipFaultTrial RipFaultTrial::neighbours(Neighbourhood kind, bool c2, int cacheSectors, quint64 seed,
                                        const QString &folder) {
    Draw draw(seed);
    RipFaultTrial trial;
    trial.commandLayer = true;
    trial.damagedNeighbours = true;
    const qint64 pregap = kind == Neighbourhood::pregap ? draw.between(40, 150) : 0;
    const Drive::Disc disc = Drive::Disc::withTracks({2500, 3000, 1500}, pregap, seed * 7 + 1);

    Drive::Settings settings;
    settings.vendor = QStringLiteral("HL-DT-ST");
    settings.product = QStringLiteral("DVDRAM GH24NSB0");
    settings.c2 = c2 ? Drive::C2::supported : Drive::C2::rejected;
    settings.cacheSectors = cacheSectors;
    settings.commands = Drive::Commands::acceptingOnly(static_cast<Drive::ReadForm>(draw.between(0, 3)));
    settings.maxSectorsPerCommand = int(draw.between(16, 256));
    QString faults;
    // The sector fails the given number of times and then reads well, so a reader that is patient
    // enough can still recover it.
    auto damage = [&](qint64 sector, int reads) {
        settings.faults[sector].reads.assign(std::size_t(reads), Fault::readError);
        faults += QStringLiteral("unreadable@%1×%2 ").arg(sector).arg(reads);
    };
    qint64 unfilled = 0;
    switch (kind) {
    case Neighbourhood::damagedRun:
        // Eleven sectors in a row, 1990 to 2000, fail 6 to 16 times each. Sectors 2001 and 2002
        // stay good, and 2003 is the one never filled.
        for (qint64 sector = 1990; sector <= 2000; ++sector)
            damage(sector, int(draw.between(6, 16)));
        unfilled = 2003;
        break;
    case Neighbourhood::damagedSector: {
        const qint64 sector = draw.between(1000, 6000);
        // One sector fails far longer, 40 to 64 times. The unfilled one follows at most 10 sectors
        // later, so at 6010 at the latest, within the 7000 sectors of the tracks.
        damage(sector, int(draw.between(40, 64)));
        unfilled = sector + draw.between(1, 10);
        break;
    }
    case Neighbourhood::pregap: {
        // The damaged sector lies in the last 30 sectors of the pregap and never recovers. A
        // pregap of 40 gives a sector from 10 to 39, and 41 as the unfilled one.
        const qint64 sector = draw.between(std::max<qint64>(0, pregap - 30), pregap - 1);
        settings.faults[sector].afterwards = Fault::readError;
        faults += QStringLiteral("never-readable@%1 ").arg(sector);
        unfilled = pregap + 1;
        break;
    }
    }
    // No reads are scripted before this, so the fault holds from the first read on. The sector
    // lies after the damaged ones in all three kinds, so their scripts stay as they are.
    settings.faults[unfilled].afterwards = Fault::unfilled;
    trial.description = QStringLiteral("seed %1: damaged neighbours, pregap %2, C2 %3, cache %4, faults [%5never-filled@%6], "
                                       "SG_IO (%7 sectors per command)")
                            .arg(seed)
                            .arg(pregap)
                            .arg(c2 ? "read" : "rejected")
                            .arg(cacheSectors)
                            .arg(faults)
                            .arg(unfilled)
                            .arg(settings.maxSectorsPerCommand);
    return ripAndJudge(std::move(trial), disc, settings, folder);
}

// Makes long stretches that both passes read wrongly and that a later read gets right, so that the
// cost of recovering them can be taken from driveSectors and rereadSectors. The longest scratch
// must fit on the disc, or the range for its first sector would be reversed.
RipFaultTrial RipFaultTrial::scratched(qint64 sectors, int scratches, qint64 shortest, qint64 longest, quint64 seed,
                                       const QString &folder) {
    Draw draw(seed);
    RipFaultTrial trial;
    const int trackCount = 15;
    std::vector<qint64> tracks(std::size_t(trackCount), sectors / trackCount);
    // The last track takes the remainder: 100,000 sectors give fourteen tracks of 6666 and one of
    // 6676.
    tracks.back() += sectors % trackCount;
    const Drive::Disc disc = Drive::Disc::withTracks(tracks, 0, seed * 7 + 1);

    Drive::Settings settings;
    settings.vendor = QStringLiteral("HL-DT-ST");
    settings.product = QStringLiteral("DVDRAM GH24NSB0");
    settings.cacheSectors = 1000;
    // Scratches at least a long scratch apart, so that each stays one stretch.
    std::vector<SectorRange> placed;
    // Places are drawn at random and rejected when too close to an earlier one. The limit on tries
    // ends the search on a crowded disc, which then has fewer scratches than asked for.
    for (int tries = 0; int(placed.size()) < scratches && tries < 100000; ++tries) {
        const qint64 length = draw.between(shortest, longest);
        const qint64 first = draw.between(0, sectors - length);
        const SectorRange scratch(first, first + length);
        const bool apart = std::none_of(placed.begin(), placed.end(), [&](const SectorRange &other) {
            // Ranges exclude their upper end. With a longest scratch of 50 and one placed at 100
            // to 200, a new one must start at 250 or later, or end at 50 or before.
            return scratch.lower < other.upper + longest && other.lower < scratch.upper + longest;
        });
        if (apart)
            placed.push_back(scratch);
    }
    std::sort(placed.begin(), placed.end(), [](const SectorRange &a, const SectorRange &b) { return a.lower < b.lower; });
    QStringList faults;
    for (const SectorRange &scratch : placed) {
        // Two wrong reads use up both passes, and the third read is right. The description names
        // the last scratched sector, one less than the upper end.
        for (qint64 s = scratch.lower; s < scratch.upper; ++s)
            settings.faults[s].reads = {Fault::garbage, Fault::garbage};
        faults << QStringLiteral("%1-%2").arg(scratch.lower).arg(scratch.upper - 1);
    }
    trial.description = QStringLiteral("seed %1: %2 sectors, cache 1000 (stated), scratches [%3]")
                            .arg(seed)
                            .arg(sectors)
                            .arg(faults.join(QLatin1Char(' ')));
    return ripAndJudge(std::move(trial), disc, settings, folder);
}

// Draws a whole disc, drive, faults and perhaps an event from one seed. Later additions draw from
// generators of their own or at the very end, so the earlier parts of a known seed stay the same.
RipFaultTrial RipFaultTrial::run(quint64 seed, const QString &folder) {
    Draw draw(seed);
    RipFaultTrial trial;

    // The disc.
    const int trackCount = int(draw.between(1, 5));
    // Small discs have 300 to 3000 sectors, the others 4200 to 7000. The minimum of 300 is just
    // enough for five tracks of 60.
    const qint64 total = draw.chance(0.4) ? draw.between(300, 3000) : draw.between(4200, 7000);
    std::vector<qint64> tracks(std::size_t(trackCount), 60);
    // Each track starts with 60 sectors, and the rest is dealt out in random pieces. Capping a
    // piece at what is left makes the lengths add up to the total.
    for (qint64 left = total - 60 * trackCount; left > 0;) {
        const qint64 piece = std::min(left, draw.between(1, total));
        tracks[std::size_t(draw.between(0, trackCount - 1))] += piece;
        left -= piece;
    }
    const qint64 pregap = draw.chance(0.3) ? draw.between(1, 150) : 0;
    const Drive::Disc disc = Drive::Disc::withTracks(tracks, pregap, seed * 7 + 1);
    const SectorRange program = disc.program();

    // The drive.
    Drive::Settings settings;
    settings.vendor = QStringLiteral("HL-DT-ST");
    settings.product = QStringLiteral("DVDRAM GH24NSB0");
    settings.readOffset = int(draw.between(-700, 700));
    settings.byteOrder = draw.chance(0.5) ? Drive::ByteOrder::littleEndian : Drive::ByteOrder::bigEndian;
    settings.c2 = std::array{Drive::C2::supported, Drive::C2::rejected, Drive::C2::ignored,
                             Drive::C2::garbled}[std::size_t(draw.between(0, 3))];
    switch (draw.between(0, 3)) {
    case 0:
        settings.cacheSectors = 0;
        break;
    case 1:
        settings.cacheSectors = int(draw.between(1, 600));
        break;
    case 2:
        settings.cacheSectors = int(draw.between(1, 3000));
        break;
    default:
        // The cache is at least as large as the end of the program area, so reading elsewhere on
        // the disc may not push a sector out of it.
        settings.cacheSectors = int(program.upper + draw.between(0, 1500)); // larger than the disc
        break;
    }
    settings.bufferAnswer = draw.chance(0.3) ? Drive::Settings::BufferAnswer::none : Drive::Settings::BufferAnswer::cache;
    // Some drives state less than they cache (drawn aside, so the other draws stay as they were);
    // only caches under 4,000 sectors, which 4,096 sectors read elsewhere overflow.
    Draw aside(seed ^ 0x5354415445ull);
    if (settings.bufferAnswer == Drive::Settings::BufferAnswer::cache && settings.cacheSectors < 4000 &&
        aside.chance(0.3)) {
        settings.bufferAnswer = Drive::Settings::BufferAnswer::stated;
        settings.statedBufferKilobytes = int(std::array{64, 128, 512, 2048}[std::size_t(aside.between(0, 3))]);
    }
    settings.leadOutOverread = draw.chance(0.5) ? 10 : 0;

    QStringList faults;
    // A sector drawn a second time has its script replaced by the later one.
    for (qint64 n = draw.between(0, 4); n > 0; --n) {
        const qint64 sector = draw.between(program.lower, program.upper - 1);
        const int kind = int(draw.between(0, 5));
        // Drawn for each kind, even those that ignore it, so that a fault always uses the same
        // number of draws.
        const int times = int(draw.between(1, 4));
        Drive::FaultScript script;
        switch (kind) {
        case 0:
            script.reads.assign(std::size_t(times), Fault::garbage);
            break;
        case 1:
            // With no scripted reads, garbage comes back on each read, so repeats never settle on
            // a value.
            script.afterwards = Fault::garbage;
            break;
        case 2:
            script.reads.assign(std::size_t(times), Fault::c2Garbage);
            break;
        case 3:
            script.reads.assign(std::size_t(times), Fault::readError);
            break;
        case 4:
            // A sector is left unfilled at most twice, although the description shows the number
            // drawn.
            script.reads.assign(std::size_t(std::min(times, 2)), Fault::unfilled);
            break;
        default:
            // Wrong on the first read only, and right from then on.
            script.reads = {Fault::wrongValue};
            break;
        }
        settings.faults[sector] = script;
        faults << QStringLiteral("%1@%2×%3").arg(QLatin1String(faultName(kind))).arg(sector).arg(times);
    }
    QString event = QStringLiteral("none");
    if (draw.chance(0.2)) {
        const auto kind = std::array{Drive::MediumEvent::Kind::removal, Drive::MediumEvent::Kind::swap,
                                     Drive::MediumEvent::Kind::disconnect}[std::size_t(draw.between(0, 2))];
        // A total of 640 sectors gives a command from 1 to 60. The number can lie beyond the rip's
        // last read, so ripAndJudge checks whether a swap was ever met.
        const int command = int(draw.between(1, 2 * total / 64 + 40));
        // Another table of contents: a disc with the same one is taken for the same disc.
        std::optional<Drive::Disc> replacement;
        if (kind == Drive::MediumEvent::Kind::swap)
            replacement = Drive::Disc::withTracks({total + 75}, 0, seed + 99);
        settings.events.push_back({kind, command, draw.chance(0.5), replacement});
        event = QStringLiteral("%1@%2").arg(kind == Drive::MediumEvent::Kind::removal ? "removal"
                                            : kind == Drive::MediumEvent::Kind::swap  ? "swap"
                                                                                      : "disconnect")
                    .arg(command);
    }
    // One disc in three behind the command layer of a real drive: one READ CD form accepted, a
    // limit per command, and a sector the driver leaves unfilled. Drawn last, so that the rest of
    // each seed's disc stays as it was.
    QString layer = QStringLiteral("direct");
    if (draw.chance(1.0 / 3)) {
        const auto form = static_cast<Drive::ReadForm>(draw.between(0, 3));
        settings.commands = Drive::Commands::acceptingOnly(form);
        // 33 to 256 sectors per command (the damaged-neighbour discs draw from 16).
        settings.maxSectorsPerCommand = int(draw.between(33, 256));
        const qint64 sector = draw.between(program.lower, program.upper - 1);
        const int times = int(draw.between(1, 2));
        // A sector that already has a fault keeps it, and then no damaged neighbours are added
        // either.
        if (!settings.faults.count(sector)) {
            settings.faults[sector].reads.assign(std::size_t(times), Fault::unfilled);
            faults << QStringLiteral("%1@%2×%3").arg(QLatin1String(faultName(4))).arg(sector).arg(times);
            // Half of these with damaged sectors a little before, which the reader re-reads one
            // by one up to the unfilled one (drawn aside, so the other draws stay as they were).
            Draw near(seed ^ 0x4E454152ull);
            if (near.chance(0.5)) {
                // The end is exclusive. For sector 500 and draws of 3 and 5, sectors 492 to 496
                // are damaged. Near the start of the program begin is clamped and may reach or
                // pass end, which leaves nothing damaged.
                const qint64 end = sector - near.between(1, 10);
                const qint64 begin = std::max(program.lower, end - near.between(1, 11));
                for (qint64 damaged = begin; damaged < end; ++damaged)
                    if (!settings.faults.count(damaged))
                        settings.faults[damaged].reads.assign(std::size_t(near.between(6, 16)), Fault::readError);
                // In a third of these the sector stays unfilled after its scripted reads, so it
                // never delivers.
                if (near.chance(1.0 / 3))
                    settings.faults[sector].afterwards = Fault::unfilled;
                faults << QStringLiteral("damaged@%1-%2%3").arg(begin).arg(end - 1).arg(
                    settings.faults[sector].afterwards == Fault::unfilled ? QStringLiteral(", never filled") : QString());
                // Set only when the range holds at least one sector.
                trial.damagedNeighbours = begin < end;
            }
        }
        layer = QStringLiteral("SG_IO (form %1, %2 sectors per command)").arg(int(form)).arg(settings.maxSectorsPerCommand);
    }
    trial.commandLayer = settings.commands.sgio;
    // On the command layer the kernel may not have noticed a swap; a drive may reset itself.
    Draw kernel(seed ^ 0x4B45524E454Cull);
    // A separate generator decides about the kernel, so the disc and faults drawn above do not
    // depend on it. Half of the swaps on the command layer become unnoticed ones.
    if (!settings.events.empty() && settings.events.front().kind == Drive::MediumEvent::Kind::swap &&
        trial.commandLayer && kernel.chance(0.5)) {
        settings.events.front().kind = Drive::MediumEvent::Kind::unnoticedSwap;
        event += QStringLiteral(" (unnoticed)");
    } else if (settings.events.empty() && kernel.chance(1.0 / 6)) {
        // A reset is added only where no other event exists, so resetOnly means that the same disc
        // stayed in the drive throughout.
        const int command = int(kernel.between(1, 2 * total / 64 + 40));
        const bool seen = kernel.chance(0.5);
        settings.events.push_back({Drive::MediumEvent::Kind::reset, command, kernel.chance(0.5), std::nullopt, seen});
        event = QStringLiteral("reset@%1%2").arg(command).arg(seen ? QStringLiteral(" (seen by the kernel)") : QString());
        trial.resetOnly = true;
    }

    QStringList lengths;
    for (qint64 length : tracks)
        lengths << QString::number(length);
    trial.description =
        QStringLiteral("seed %1: tracks %2, pregap %3, offset %4, %5, C2 %6, cache %7 (%8), overread %9, faults [%10], event %11, %12")
            .arg(seed)
            .arg(lengths.join(QLatin1Char('+')))
            .arg(pregap)
            .arg(settings.readOffset)
            .arg(settings.byteOrder == Drive::ByteOrder::littleEndian ? "little-endian" : "big-endian")
            .arg(int(settings.c2))
            .arg(settings.cacheSectors)
            .arg(settings.bufferAnswer == Drive::Settings::BufferAnswer::none     ? QStringLiteral("not stated")
                 : settings.bufferAnswer == Drive::Settings::BufferAnswer::stated ? QStringLiteral("stated as %1 KB")
                                                                                        .arg(settings.statedBufferKilobytes)
                                                                                  : QStringLiteral("stated"))
            .arg(settings.leadOutOverread)
            .arg(faults.join(QLatin1Char(' ')))
            .arg(event, layer);
    return ripAndJudge(std::move(trial), disc, settings, folder);
}

// Sets up the volume, the offset page and the destination, rips, and then compares the report, the
// audio and the remaining files with what the simulation knows. The settings and the description
// must be complete on entry; the trial comes back with its verdict fields filled in.
RipFaultTrial RipFaultTrial::ripAndJudge(RipFaultTrial trial, const SimulatedCDDrive::Disc &disc,
                                         const SimulatedCDDrive::Settings &settings, const QString &folder,
                                         bool includeArchive) {
    // The volume, the drive's offset listed, the plan.
    FakeSystem system;
    SimulatedDriveVolume cd(system, folder + QStringLiteral("/Audio CD"), disc, settings, QStringLiteral("sr0"),
                            SimulatedDriveVolume::TrackFiles::asReadByDrive);
    // Redirected before cacheFile() is asked for its path, so that the page lands in the trial's
    // own folder.
    AppPaths::setCachesFolder(folder + QStringLiteral("/Caches"));
    {
        // The page lists the drive with the very offset the simulation applies, so the correction
        // should give back the disc's true samples. The block closes the file before the rip can
        // read it.
        const QString cache = CDDriveOffset::cacheFile();
        QDir().mkpath(QFileInfo(cache).absolutePath());
        QFile page(cache);
        if (page.open(QIODevice::WriteOnly))
            page.write(QStringLiteral("<table><tr><th>CD Drive</th><th>Correction Offset</th></tr>\n"
                                      "<tr><td>LG Electronics - DVDRAM GH24NSB0</td><td>%1</td><td>25</td><td>100%</td></tr>\n")
                           .arg(settings.readOffset)
                           .toLatin1());
    }
    AudioCDRip rip;
    rip.disc = AudioCDDisc(InspectorDiscSource::load(cd.volume.path()));
    rip.tracks = rip.disc.tracks;
    rip.album = QStringLiteral("Fault Lines");
    rip.albumArtist = QStringLiteral("The Scratches");
    for (auto &track : rip.tracks)
        track.title = QStringLiteral("Song %1").arg(track.trackNumber);
    // Read before the rip, so the reader gets the table of contents of the disc that was there at
    // the start.
    const QByteArray tableOfContents = InspectorDiscSource::readTableOfContents(cd.volume.path());

    const QString destination = folder + QStringLiteral("/Music");
    const QString journal = folder + QStringLiteral("/Cleanup");
    QDir().mkpath(destination);
    // The cleanup is told of no mounted volumes, and each path has the same volume identifier, so
    // the machine's real disks play no part.
    AudioCDRipCleanup::Volumes volumes{
        [](std::optional<QStringList>) { return std::vector<AudioCDRipCleanup::Volume>{}; },
        [](const QString &) { return std::optional<QString>(QStringLiteral("TEST-VOLUME")); }};
    AudioCDRipCleanup cleanup(journal, volumes);
    CancellationToken token;
    QString album;
    try {
        // An empty result means that no secure reader was made; save() then gets an empty
        // ReadSectors, and the audio is not compared below.
        const auto reader = syncWait(MacCDSectorDevice::reader(rip, tableOfContents, includeArchive, token));
        trial.secure = reader.has_value();
        AudioCDRip::ProgressCallback progress = ignoreProgress;
        album = syncWait(rip.save(destination, cleanup, reader.value_or(AudioCDRip::ReadSectors()), {}, progress, token));
        trial.saved = true;
    } catch (const std::exception &error) {
        trial.failure = describe(error);
    }
    // Reached after a failed rip too, since the error was caught above.
    AppPaths::setCachesFolder(QString());
    // Counts repeated reads as well, so it measures the work of the drive and not the size of the
    // disc.
    for (const auto &command : cd.drive->commands())
        trial.driveSectors += command.count;
    for (const auto &block : cd.drive->commandBlocks())
        if (std::uint8_t(block.cdb[0]) == 0xBE && (block.cdb[9] & 0x06) && block.dma() && block.dataLength % 16 != 0)
            ++trial.oddC2DMA;
    trial.commands = cd.drive->commands();
    // A swap counts once a read came after it.
    const int sent = int(trial.commands.size());
    // With 5 commands sent, an event at command 5 counts if it failed that command, but not if it
    // came after the transfer, since no read then met the new disc.
    for (const auto &event : settings.events)
        if ((event.kind == Drive::MediumEvent::Kind::swap || event.kind == Drive::MediumEvent::Kind::unnoticedSwap) &&
            (event.command < sent || (event.command == sent && !event.afterTransfer)))
            trial.discChanged = true;

    // The pattern covers the whole message, with or without the clause about the cache, which is
    // escaped so that its punctuation is taken literally.
    static const QRegularExpression unverified(
        QStringLiteral("^Track [0-9]+, CD sector [0-9]+: repeated reads couldn’t verify the audio(%1)?\\.$")
            .arg(QRegularExpression::escape(SecureCDReader::cacheClause)));
    trial.clearFailure = trial.saved || trial.failure == removed || trial.failure == driveGone ||
                         unverified.match(trial.failure).hasMatch();

    if (trial.saved) {
        // A report that cannot be opened gives no lines. The read method then stays unset, and a
        // secure rip is judged not to match.
        QFile reportFile(album + QStringLiteral("/Rip Verification.txt"));
        const QStringList report = reportFile.open(QIODevice::ReadOnly)
                                       ? QString::fromUtf8(reportFile.readAll()).split(QLatin1Char('\n'))
                                       : QStringList();
        static const QRegularExpression rereads(QStringLiteral("Sectors recovered by targeted rereads: ([0-9]+)\\.$"));
        for (const QString &line : report) {
            if (line.startsWith(QStringLiteral("Read method:")))
                trial.readMethod = line;
            if (const auto match = rereads.match(line); match.hasMatch())
                trial.rereadSectors = match.captured(1).toLongLong();
        }
        // The whole line must equal the one SecureCDReader writes for independent repeats, so a
        // weaker wording is not taken for the claim.
        trial.claimsIndependent =
            trial.readMethod == SecureCDReader::readMethodLine(SecureCDReader::Repeats::independent);
        if (trial.secure) {
            // The truth after offset correction, with the silence the report owns up to at the edges.
            static const QRegularExpression edges(QStringLiteral(
                "^Unavailable disc-edge samples filled with silence: ([0-9]+) at the start, ([0-9]+) at the end\\.$"));
            // The value -1 means that the report has no line about the edges, which makes the
            // comparison fail.
            qint64 lead = -1, trail = -1;
            for (const QString &line : report)
                if (const auto match = edges.match(line); match.hasMatch())
                    lead = match.captured(1).toLongLong(), trail = match.captured(2).toLongLong();
            bool matches = lead >= 0;
            for (const LocalTrack &track : rip.tracks) {
                QByteArray want = trackPCM(disc, track.trackNumber);
                // The reported silence is cut from the expected audio at 4 bytes a sample, so 48
                // samples clear 192 bytes, at most the whole track. On a disc with one track both
                // this and the next condition apply.
                if (track.trackNumber == rip.tracks.front().trackNumber)
                    std::fill_n(want.data(), std::min<qint64>(lead * 4, want.size()), '\0');
                if (track.trackNumber == rip.tracks.back().trackNumber)
                    std::fill_n(want.data() + want.size() - std::min<qint64>(trail * 4, want.size()),
                                std::min<qint64>(trail * 4, want.size()), '\0');
                // The comparison is byte for byte, and an undecodable file gives an empty array
                // that cannot match. After the first mismatch the remaining tracks are not
                // decoded.
                matches = matches && decode(album + QLatin1Char('/') + AudioCDRip::trackFileName(track)) == want;
            }
            trial.audioMatches = matches;
        }
        const QStringList kept = entries(destination);
        // After a saved rip the destination may hold the album folder and nothing beside it.
        if (kept != QStringList{QFileInfo(album).fileName()})
            trial.leftovers << QStringLiteral("destination: ") + kept.join(QLatin1Char(','));
        for (const QString &name : entries(album))
            if (!name.endsWith(QStringLiteral(".flac")) && name != QStringLiteral("Rip Verification.txt"))
                trial.leftovers << QStringLiteral("album: ") + name;
    } else if (!entries(destination).isEmpty()) {
        // A failed rip must leave the destination as empty as it was.
        trial.leftovers << QStringLiteral("destination: ") + entries(destination).join(QLatin1Char(','));
    }
    // The cleanup journal has to be empty after success and failure alike; an entry would mean
    // unfinished tidying.
    if (!entries(journal).isEmpty())
        trial.leftovers << QStringLiteral("journal: ") + entries(journal).join(QLatin1Char(','));
    return trial;
}

} // namespace tavro::test
