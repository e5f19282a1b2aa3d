#pragma once
// A simulated CD drive behind the transport interface (CDTransport.h), so that everything above
// the transport runs without hardware: tests, demos, and a tavro-cddafs mount backed by it.
// It is reachable through openCDTransport() only when code attaches it (tests) or when the
// environment names a description file (TAVRO_SIMULATED_DRIVES, demos and child processes).
//
// The disc (SimulatedCDDrive::Disc):
//  - tracks with their sector counts, in order from track 1; data tracks, pre-emphasis, later
//    sessions, index-0 pregaps of tracks 2 and up, and index 2+ marks inside a track;
//  - `pregap` sectors of audio before track 1 (track 1 then starts at that logical address);
//  - deterministic audio: audio(sector) is the true 2,352 bytes of any sector (big-endian samples,
//    left first), pseudo-random per `seed` except in `silence` ranges; everything outside the
//    audio of the disc (before 0, after a lead-out, data tracks, session gaps) is digital silence;
//  - subchannel(sector): the true 96 raw P-W bytes with a valid mode-1 Q frame (CRC included).
//
// The drive (SimulatedCDDrive::Settings):
//  - read offset c in stereo frames: at raw frame f the drive returns the disc's true frame f − c,
//    so a reader that applies the correction c gets the truth back;
//  - byte order of the samples it returns (little-endian like most drives, or big-endian);
//  - C2 pointers: supported, rejected (the command fails), ignored (only audio arrives, a short
//    transfer) or garbled (the audio is displaced by the pointers);
//  - a per-sector fault script, indexed by how often the sector was physically read (audio reads
//    only; a read served from the cache is not physical, and subchannel reads never fault);
//  - a cache of the last N sectors physically read, which answers reads of them with the stale
//    bytes until enough other sectors push them out;
//  - how far past the last lead-out it reads; how many sectors one command may carry;
//  - subchannel: raw, all zeros or rejected, and per-sector corruption of the Q frame (its CRC);
//  - unreadable sectors: data tracks, session gaps, and anything past a lead-out beyond the
//    overread limit fail the whole command with EIO;
//  - medium events (swap, removal, disconnect, a swap the kernel has not noticed, the drive
//    resetting itself) at a given command number; on the command layer also the states between
//    them (becoming ready, unit attentions, a swap the kernel has not noticed), the kernel's status
//    check that takes unit attentions and its media poll that then raises the medium identity,
//    table reads that time out, and another process holding the drive open, which makes the eject
//    ioctl refuse;
//  - vendor, product and the medium's identity;
//  - optionally the command layer of a real drive (Settings::commands): the drive is then opened
//    as the SG_IO transport over an emulated device (SimulatedMMCDrive.h) and may refuse READ CD
//    forms and READ TOC formats the way real drives do.
//
// Records: every command (number, range, area, result), physical reads per sector, ejects, and
// the number of transports open on it; on the command layer also every command block with the
// sense it got. All members are thread-safe.
#include "platform/CDTransport.h"

#include <QJsonObject>
#include <QStringList>

#include <array>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace tavro {

class SimulatedCDDrive : public std::enable_shared_from_this<SimulatedCDDrive> {
public:
    struct Track {
        qint64 sectors = 0;         // from this track's start up to the next track's start (or the lead-out)
        bool data = false;          // a data track: unreadable as CD-DA
        bool preEmphasis = false;
        int session = 1;            // tracks of a session follow each other; sessions start at 1 and rise
        qint64 pregap = 0;          // index-0 sectors before this track's start, counted in the previous
                                    // track's `sectors` (ignored for the first track of a session)
        std::vector<qint64> indexes; // sectors after this track's start where index 2, 3, … begin
        friend bool operator==(const Track &, const Track &) = default;
    };

    struct Disc {
        std::vector<Track> tracks;
        qint64 pregap = 0;                 // logical address of track 1: audio before it
        quint64 seed = 1;                  // picks the audio
        std::vector<SectorRange> silence;  // sectors of digital silence
        // Between the lead-out of one session and the first track of the next.
        static constexpr qint64 sessionGap = 11400;

        // A single-session audio disc with these track lengths.
        static Disc withTracks(std::vector<qint64> trackSectors, qint64 pregap = 0, quint64 seed = 1);

        int trackCount() const { return int(tracks.size()); }
        // Logical start (index 1) of track `number` (1-based); the range up to the next start.
        qint64 trackStart(int number) const;
        SectorRange trackSectors(int number) const;
        // Every track's range, in track order.
        std::vector<SectorRange> trackRanges() const;
        // Where session `session`'s lead-out begins.
        qint64 leadOut(int session = 1) const;
        // The first session's audio program: track 1 start up to its lead-out.
        SectorRange program() const { return {trackStart(1), leadOut(1)}; }
        CDTableOfContents tableOfContents() const;

        // The true audio of a sector: 2,352 bytes, big-endian samples.
        QByteArray audio(qint64 sector) const;
        // `count` true stereo frames from frame `first` (any integers) into out (count × 4 bytes).
        void frames(qint64 first, qint64 count, std::byte *out) const;
        // The true raw subchannel of a sector (96 bytes, P and Q set, R-W zero).
        QByteArray subchannel(qint64 sector) const;
        // Whether a sector holds audio the drive reads as CD-DA (inside an audio track or before track 1).
        bool isAudio(qint64 sector) const;

        QJsonObject toJson() const;
        static std::optional<Disc> fromJson(const QJsonObject &json);
        friend bool operator==(const Disc &, const Disc &) = default;
    };

    // What one physical read of a sector gives.
    enum class Fault {
        none,       // the true audio
        readError,  // the command fails with EIO when it reaches the sector
        garbage,    // fresh random audio on every read, no C2 flag
        wrongValue, // the same wrong audio on every read, no C2 flag
        c2Flagged,  // the true audio, but the C2 pointers flag it
        c2Garbage,  // fresh random audio, flagged in the C2 pointers
        unfilled,   // a driver that misreports its transfer: the command succeeds with its full
                    // length, but this sector's bytes never reach the buffer (it keeps what it held)
    };
    struct FaultScript {
        std::vector<Fault> reads;          // reads[i] for the (i+1)-th physical read
        Fault afterwards = Fault::none;    // every read after those
        friend bool operator==(const FaultScript &, const FaultScript &) = default;
    };

    enum class ByteOrder { littleEndian, bigEndian };
    enum class C2 { supported, rejected, ignored, garbled };
    enum class Subchannel { raw, zeros, rejected };

    // A READ CD form: the expected sector type of byte 1 (CD-DA or any) and the fields of byte 9
    // (user data alone or every header and user-data field), the C2 bits apart.
    enum class ReadForm { cddaUserData, anyUserData, cddaAllFields, anyAllFields };
    // How the drive answers on the command layer.
    struct Commands {
        bool sgio = false; // open() gives the SG_IO transport over the emulated device
        // Refused with ILLEGAL REQUEST, INVALID FIELD IN CDB, per form and kind of read.
        std::set<std::pair<ReadForm, CDReadArea>> refusedReads;
        std::set<int> refusedTocFormats;  // READ TOC formats refused the same way
        bool fullTocAsFormatZero = false; // answers a full-TOC request with the format-0 answer
        bool fullTocInBCD = false;        // answers the full TOC with BCD points and addresses
        // The command layer, accepting only this form for every kind of read.
        static Commands acceptingOnly(ReadForm form);
        friend bool operator==(const Commands &, const Commands &) = default;
    };
    // One command block as the emulated device saw it, with the sense it answered (0, 0: GOOD).
    struct CommandBlock {
        QByteArray cdb;
        int senseKey = 0;
        int asc = 0;
        unsigned dxferLength = 0;      // the host's length of the request (SG_IO dxfer_len)
        std::size_t dataLength = 0;    // the bytes the drive moves for a READ CD: count × the stride
        // How libata sends an ATAPI command with data: by DMA only when the host's length is a
        // multiple of 16 bytes, else by PIO. A drive given DMA of a transfer that is no such
        // multiple is what "quite a few ATAPI devices choke on".
        bool dma() const { return dxferLength > 0 && dxferLength % 16 == 0; }
    };

    struct MediumEvent {
        enum class Kind {
            swap,       // another medium (the replacement disc, or the same pressing): ENODEV once
            removal,    // the drive is empty: ENODEV
            disconnect, // the drive is gone: ENXIO
            // On the command layer: the replacement goes in before the kernel notices, as
            // swapUnnoticed() (the command that fails because of it gets 06/28 itself).
            unnoticedSwap,
            // The drive resets itself with the same disc in, as a USB drive recovering from a
            // time-out does: the command that fails because of it times out (EIO), and the next
            // commands get UNIT ATTENTION 06/29, then 06/28.
            reset,
        };
        Kind kind = Kind::swap;
        int command = 1;             // 1-based number of the read command at which it happens
        bool afterTransfer = false;  // false: the command fails because of it; true: the command
                                     // delivers its data, then the event happens
        std::optional<Disc> replacement;
        // Another program asks the drive's status right after the event (the desktop polling the
        // drive, a file system's look): its status check takes the unit attentions, and the
        // kernel's media poll raises the medium identity before the next command.
        bool seenByKernel = false;
    };

    struct Settings {
        QString vendor = QStringLiteral("TAVRO");
        QString product = QStringLiteral("SIMULATED CD");
        int readOffset = 0;
        ByteOrder byteOrder = ByteOrder::littleEndian;
        C2 c2 = C2::supported;
        int cacheSectors = 0;
        // What the drive answers when asked for its buffer size (MODE SENSE page 2Ah): its cache
        // in kilobytes (rounded up, 0 without a cache), no answer, or `statedBufferKilobytes`
        // whatever the cache holds (a drive that states too small a buffer).
        enum class BufferAnswer { cache, none, stated };
        BufferAnswer bufferAnswer = BufferAnswer::cache;
        int statedBufferKilobytes = 0;
        qint64 leadOutOverread = 0;     // sectors past the last lead-out that still read (as silence)
        int maxSectorsPerCommand = 256; // commands beyond this fail with EIO
        Subchannel subchannel = Subchannel::raw;
        std::set<qint64> corruptQ;      // sectors whose Q frame arrives with a broken CRC
        Commands commands;              // the command layer (part of the plain settings)
        std::map<qint64, FaultScript> faults; // by physical (raw) sector
        std::vector<MediumEvent> events;
        quint64 mediumID = 1;           // a swap or insert raises it
        int ejectError = 0;             // errno that eject() gives, 0 for success
        bool openElsewhere = false;     // another process has the drive open: on the command layer the
                                        // eject ioctl refuses with EBUSY, as the kernel does

        QJsonObject toJson() const;     // the plain settings and the faults (no events, no corruption)
        static Settings fromJson(const QJsonObject &json);
    };

    // One command as the drive saw it.
    struct Command {
        int number = 0;       // 1-based, counting read commands
        qint64 first = 0;
        qint64 count = 0;
        CDReadArea area = CDReadArea::audio;
        int error = 0;        // errno it gave, 0 for success
        friend bool operator==(const Command &, const Command &) = default;
    };

    explicit SimulatedCDDrive(Disc disc);
    SimulatedCDDrive(Disc disc, Settings settings);

    // A new transport on this drive (counted in openHandles() until destroyed).
    std::shared_ptr<CDTransport> open();

    // Settings and disc; editing takes effect with the next command.
    Settings settings() const;
    void setSettings(Settings settings);
    void edit(const std::function<void(Settings &)> &change);
    void setFaults(qint64 sector, FaultScript script);
    // The disc now in the drive (none when empty).
    std::optional<Disc> disc() const;

    // Medium changes at once: another disc (or the same one again), an empty drive, a lost drive.
    void insert(Disc disc);
    void remove();
    void disconnect();

    // States a real drive passes through, answered on the command layer (Settings::commands.sgio):
    // for its next `answers` answers the drive is becoming ready: CDROM_DRIVE_STATUS says "not
    // ready" and commands get NOT READY, BECOMING READY (02/04/01).
    void becomeReadyAfter(int answers);
    // The next command gets UNIT ATTENTION with this additional sense code (0x28 medium may have
    // changed, 0x29 power on or reset) instead of being carried out; several wait in turn.
    void raiseUnitAttention(int asc);
    // Another disc goes in before the kernel notices: the medium identity stays the same and the
    // next command gets UNIT ATTENTION 06/28.
    void swapUnnoticed(Disc disc);
    // The kernel's drive status request (CDROM_DRIVE_STATUS), as any program sends it: the answer
    // (CDS_DISC_OK, CDS_NO_DISC, CDS_DRIVE_NOT_READY), or -1 for a drive that is gone. Like the sr
    // driver it first lets the media poll that ran since the last check raise the medium identity
    // when the drive was marked changed; then its TEST UNIT READY, tried up to three times, takes
    // pending unit attentions for itself and marks the (removable) drive changed, so that such a
    // reset or swap shows only in the identity, at the next check.
    int statusCheck();
    // How many status checks the drive answered.
    int statusChecks() const;
    // The next `count` READ TOC commands time out (the host gives up on them).
    void failTableReads(int count);

    // Called before every read command with its number, range and area, outside the drive's
    // lock, so it may change the drive (schedule a swap, cancel a job, …).
    void setCommandHook(std::function<void(const Command &)> hook);

    // Records.
    std::vector<Command> commands() const;
    int commandCount() const;
    void clearCommands();
    int physicalReads(qint64 sector) const;
    int ejectCount() const;
    int openHandles() const;
    // The drive's cache, oldest first.
    std::vector<qint64> cachedSectors() const;
    // The command blocks the emulated device answered, in order.
    std::vector<CommandBlock> commandBlocks() const;
    // The buffer size in kilobytes the drive states (Settings::bufferAnswer); none for no answer,
    // an answer of 0, or a drive that is gone.
    std::optional<std::uint32_t> bufferKilobytes() const;

    // The drive's answer without the side effects of a command: raw frames at raw address `sector`
    // (offset applied, byte order as the drive delivers them).
    QByteArray rawAudio(qint64 sector) const;

    // Attaches the drive under a device path for openCDTransport(), or detaches it.
    static void attach(const QString &devicePath, std::shared_ptr<SimulatedCDDrive> drive);
    static void detach(const QString &devicePath);
    // The drive attached under a path: attached ones first, then those described by the JSON file
    // named in TAVRO_SIMULATED_DRIVES ({"drives": [{"path": …, "disc": {…}, "settings": {…}}]},
    // with Disc::toJson and Settings::toJson), read once per value of the variable.
    static std::shared_ptr<SimulatedCDDrive> attached(const QString &devicePath);
    // The device paths that the TAVRO_SIMULATED_DRIVES file describes; none when it is not set.
    static QStringList described();

    // Q frame helpers: the 12 Q bytes of a mode-1 position frame with its inverted CRC-16, and the
    // 96 raw bytes that carry a Q frame (bit 6) and the P flag (bit 7).
    static std::array<std::uint8_t, 12> qFrame(int control, int track, int index, qint64 relative, qint64 sector);
    static QByteArray rawSubchannel(const std::array<std::uint8_t, 12> &q, bool p = false);
    static std::uint16_t crc16(const std::uint8_t *bytes, std::size_t length);

private:
    class Handle;
    friend class Handle;
    friend class SimulatedMMCDrive;
    enum class State { present, removed, disconnected };
    struct CacheEntry {
        QByteArray audio;
        bool flagged = false;
    };

    int readCommand(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                    std::size_t &transferred);
    int readLocked(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                   std::size_t &transferred);
    void applyEvent(const MediumEvent &event);
    std::optional<std::uint64_t> currentMediumID() const;
    int statusCheckLocked();
    // The kernel's media poll: a drive marked changed gets a new medium identity.
    void pollMediaLocked();
    // Whether a READ TOC is to time out; counts it down.
    bool tableReadTimesOut();
    int tableOfContents(CDTableOfContents &toc) const;
    // By the kernel's eject ioctl: refused while the drive is open elsewhere.
    int ejectMedium(bool byIoctl = false);
    void rawFramesLocked(qint64 sector, qint64 count, std::byte *out) const;
    void noise(std::byte *out, std::size_t size);
    void cacheInsert(qint64 sector, const QByteArray &audio, bool flagged);

    mutable std::recursive_mutex mutex_;
    std::optional<Disc> disc_;
    Settings settings_;
    State state_ = State::present;
    std::function<void(const Command &)> hook_;
    std::vector<Command> commands_;
    int commandNumber_ = 0;
    std::unordered_map<qint64, int> physicalReads_;
    int ejects_ = 0;
    int openHandles_ = 0;
    std::list<std::pair<qint64, CacheEntry>> cache_; // oldest first
    std::unordered_map<qint64, std::list<std::pair<qint64, CacheEntry>>::iterator> cacheIndex_;
    quint64 noiseCounter_ = 0;
    std::vector<std::byte> scratch_; // one command's audio
    std::vector<CommandBlock> commandBlocks_;
    int becomingReady_ = 0;           // answers still to say "becoming ready"
    std::vector<int> unitAttentions_; // additional sense codes of unit attentions to come, in order
    bool changed_ = false;            // a status check took a unit attention (the kernel's mark)
    bool pollDue_ = false;            // the kernel polls before the next command
    int statusChecks_ = 0;
    int failingTableReads_ = 0;
    std::vector<std::pair<std::size_t, QByteArray>> unfilled_; // buffer bytes to put back (Fault::unfilled)
    std::optional<qint64> failedSector_; // where the last read command failed with EIO, when a sector did it
};

} // namespace tavro
