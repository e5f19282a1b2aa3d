#pragma once
// Random damaged discs on the simulated drive, each ripped the way the library rips one (the
// reader entry, then the staged save) and judged against the disc's truth: the fault-injection
// test and its long run (bench/RipFaultBench.cpp) share it.
//
// A trial draws from its seed: one to five tracks (short discs, and more often discs of 4,200 sectors
// or more, as only those are long enough for a vouching report),
// sometimes audio before track 1, a read offset within ±700 frames, either byte order, every C2
// mode, a cache of none, up to 600 or 3,000 sectors or larger than the disc, a drive that states its
// buffer, does not, or states too little for a cache under 4,000 sectors, a lead-out that reads a
// little further or not, up to four damaged sectors (unstable a few reads then stable, never the
// same twice, C2-flagged, unreadable a few times, not delivered by the driver) and, one time in
// five, the disc removed, swapped or the drive lost at a random command. One disc in three is read
// through the emulated SG_IO command layer, with one READ CD form accepted, a limit of 33 to 256
// sectors per command and a sector the driver leaves unfilled once or twice, half of them with
// damaged sectors a little before it, and one in three of those never filled. Drawn aside, so that
// each seed's disc stays as it was: on the command layer half the swaps go unnoticed by the kernel
// (same medium identity, 06/28 to the next command), and one disc in six without another event
// has its drive reset itself (a USB drive after a time-out: 06/29 and 06/28 pending), half of
// those met by a status check from elsewhere, so the kernel raises the medium identity.
//
// Besides, a swap or a reset at each moment of a rip where a read may fail (at()).
#include "platform/SimulatedCDDrive.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tavro::test {

struct RipFaultTrial {
    QString description;              // what was drawn, one line
    bool saved = false;
    bool secure = false;              // the secure reader read the disc (else the mounted tracks)
    QString readMethod;               // the report's "Read method: …" line
    bool claimsIndependent = false;   // that line vouches for independent repeat reads
    std::optional<bool> audioMatches; // a secure rip's tracks equal the truth after offset correction
    QString failure;                  // the failure's text when not saved
    bool clearFailure = false;        // that text is one of the reader's clear messages
    QStringList leftovers;            // what the destination or the journal holds that it should not
    bool commandLayer = false;        // the disc was read through the emulated SG_IO command layer
    // Commands with C2 pointers that libata would send by DMA although the drive's transfer is no
    // multiple of 16 bytes (SimulatedCDDrive::CommandBlock::dma).
    int oddC2DMA = 0;
    // Damaged sectors shortly before a sector the driver leaves unfilled: the reader re-reads them
    // one sector at a time, up to and past the unfilled one.
    bool damagedNeighbours = false;
    qint64 driveSectors = 0;          // sectors the drive was asked to read, all commands together
    qint64 rereadSectors = 0;         // the report's "Sectors recovered by targeted rereads"
    // The disc was replaced by one with another table of contents while the rip still read.
    bool discChanged = false;
    // The read commands the drive saw.
    std::vector<SimulatedCDDrive::Command> commands;
    // The drive reset itself with the same disc in, and nothing else happened to the disc.
    bool resetOnly = false;

    // One trial in `folder`, an empty folder. The same seed gives the same disc, drive and faults.
    static RipFaultTrial run(quint64 seed, const QString &folder);

    // A 7,000-sector disc read through the command layer, with C2 pointers or without, and a drive
    // cache of `cacheSectors`, whose driver never fills one sector next to damage:
    enum class Neighbourhood {
        damagedRun,    // sectors 1,990 to 2,000 each fail their first 6 to 16 reads; 2,003 unfilled
        damagedSector, // one sector fails its first 40 to 64 reads; one up to 10 after it unfilled
        pregap,        // a sector of the audio before track 1 never reads; track 1's second unfilled
    };
    static RipFaultTrial neighbours(Neighbourhood kind, bool c2, int cacheSectors, quint64 seed, const QString &folder);

    // A scratched disc of `sectors` in 15 tracks on a drive with C2 pointers and a stated cache of
    // 1,000 sectors: `scratches` stretches of `shortest` to `longest` sectors (drawn from the
    // seed, apart from each other), every sector of them read wrong by both passes and right
    // afterwards; with no scratches, the clean disc.
    static RipFaultTrial scratched(qint64 sectors, int scratches, qint64 shortest, qint64 longest, quint64 seed,
                                   const QString &folder);

    // Moments of a rip with the disc image (a 4,500-sector disc with audio before track 1, a read
    // offset, one doubtful sector) whose reads tolerate failures.
    enum class Moment {
        probeRead,      // the probe's first raw read
        probeC2Read,    // the probe's read with C2 pointers, right after its first read
        firstEdgeRead,  // the sectors past the lead-out that the offset pulls in, read first
        pregap,         // the audio before track 1
        passOne,
        passTwo,
        displacement,   // reading elsewhere before a re-read
        reread,         // a re-read of the doubtful sector
        secondEdgeRead, // the edge read again
        subchannel,     // the index scan
    };
    static constexpr Moment moments[] = {Moment::probeRead,      Moment::probeC2Read, Moment::firstEdgeRead,
                                         Moment::pregap,         Moment::passOne,     Moment::passTwo,
                                         Moment::displacement,   Moment::reread,      Moment::secondEdgeRead,
                                         Moment::subchannel};
    static QString nameOf(Moment moment);
    enum class Change {
        unnoticedSwap, // another disc behind the same medium identity; the read gets 06/28
        kernelReset,   // the drive resets (the read times out) and the kernel's status check sees it
    };
    // The change at the read of that moment, through the command layer: a swap must end the rip as
    // removed with nothing saved; a reset must not end it.
    static RipFaultTrial at(Moment moment, Change change, quint64 seed, const QString &folder);

    // A promise broken: other audio under a report that vouches for it, a failure without a clear
    // message, something left behind, a rip saved from a disc changed under it, a good disc
    // failed as removed because its drive reset, or a C2 transfer that ATAPI drives choke on.
    bool violates() const;

private:
    static RipFaultTrial ripAndJudge(RipFaultTrial trial, const SimulatedCDDrive::Disc &disc,
                                     const SimulatedCDDrive::Settings &settings, const QString &folder,
                                     bool includeArchive = false);
};

} // namespace tavro::test
