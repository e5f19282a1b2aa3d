#pragma once
// A real CD drive on Linux: MMC commands through the SG_IO ioctl of /dev/srN.
//  - Audio: READ CD (0xBE), expected sector type CD-DA, user data, optionally the 294-byte C2 error
//    pointers. Subchannel: READ CD of user data plus raw P-W subchannel (96 bytes), keeping only
//    the subchannel (drives that read audio with subchannel do not all read subchannel alone).
//  - Drives differ in the READ CD forms they take. When a drive refuses a form (ILLEGAL REQUEST
//    that is not about the address), the next one is tried: expected sector type CD-DA or any
//    (byte 1 = 0x04 or 0x00), user data only or every header and user-data field (byte 9 = 0x10
//    or 0xF8); an audio sector gives the same 2,352 bytes in each. The C2 bits and the subchannel
//    byte are those of the request in every form. The first form that delivers a whole request
//    is kept for the open device, separately for audio, audio with C2 and subchannel, so a form
//    that works without C2 never stands in for a read with C2.
//  - Table of contents: READ TOC/PMA/ATIP, format 2 (full TOC, every session), held against
//    format 0 (every track and the last lead-out): the track starts and the lead-out must agree.
//    When they do not, the full TOC is read again as BCD (older drives send it so); when that does
//    not agree either, or the drive refuses the full TOC or answers something that is no table of
//    contents, formats 0 and 1 (first track of the last session) stand in; a first session's
//    lead-out then lies 11,400 sectors before the next session's first track, unless the full TOC
//    holds that session with the same tracks (some drives give only the first session), whose own
//    lead-out is kept. A drive that refuses format 0 gets its full TOC taken as it reads.
//  - A request is split into commands that fit the drive's transfer limit
//    (/sys/block/srN/queue/max_hw_sectors_kb and max_segments), so USB drives that take fewer
//    sectors per command read as well as any other.
//  - Every READ CD reaches the drive from a buffer the kernel maps rather than copies
//    (CDSector::dmaAlignment; queue/dma_alignment where sysfs has it), so that a sector the drive
//    never delivered keeps what the caller's buffer held: the caller's buffer itself when its
//    address and length are aligned, otherwise an aligned buffer of the transport's own that
//    starts with the caller's bytes, with dxfer_len rounded up to the alignment (the drive sends
//    the sectors asked for and the rest is residue).
//  - A read with C2 pointers moves 2,646 bytes per sector, and libata gives an ATAPI command DMA
//    only when its length is a multiple of 16 bytes, judging by the host's length, which the
//    mapping above rounds up; a drive given DMA of any other length may choke. So C2 commands
//    carry multiples of 8 sectors: a count that is none is read as a group of 8 around it inside
//    the audio the table of contents shows (the last one read), the rest dropped. A group that
//    fails at a sector the caller did not ask for (the sense data name it) is moved off that side
//    of the request. Where
//    no group fits, or one fails without naming a sector, the sectors asked for go out at their
//    exact length, which libata moves by PIO (and the kernel copies, so an unfilled sector there
//    arrives as zeros).
//  - Results: a CHECK CONDITION saying "medium not present" or "medium may have changed" gives
//    ENODEV; a vanished device (the ioctl fails with ENODEV/ENXIO, or the host reports no
//    connection) gives ENXIO; everything else, time-outs and short transfers included, EIO.
//  - Drive states: a drive becoming ready (sense 02/04/01, or CDROM_DRIVE_STATUS "not ready") is
//    asked again until it answers or readyWait() has passed; a command answered with a power-on
//    or reset (06/29) is sent once more.
//  - Medium identity: /sys/block/srN/diskseq while CDROM_DRIVE_STATUS says a disc is in; the
//    identity the kernel noticed: diskseq alone, which costs no command. READ TOC and MODE SENSE
//    answered "medium may have changed" are sent again (they ask what the drive holds now).
//  - Eject: CDROMEJECT; when the kernel refuses it because another process has the drive open
//    (EBUSY), START STOP UNIT with LoEj through SG_IO.
// The ioctl and the sysfs reads are injectable, so the command bytes and the result mapping are
// tested without a drive.
#include "common/SafeFile.h"
#include "platform/CDTransport.h"

#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

struct sg_io_hdr;

namespace tavro {

class SgioCDTransport : public CDTransport {
public:
    struct System {
        // ioctl(fd, request, argument); -1 with errno set on failure. Default: the real ioctl.
        std::function<int(int fd, unsigned long request, void *argument)> ioctl;
        // Reads a small sysfs file whole; none when it cannot. Default: a bounded read.
        std::function<std::optional<QByteArray>(const QString &path)> readFile;
        // Where sysfs is mounted.
        QString sysfsRoot = QStringLiteral("/sys");
    };

    // Opens a device path read-only, non-blocking, close-on-exec and without following a symbolic
    // link; it must be a block device named srN. Null with `error` set otherwise (ENOTBLK for
    // anything but a block device, EINVAL for another name).
    static std::shared_ptr<SgioCDTransport> open(const QString &devicePath, int &error);
    static std::shared_ptr<SgioCDTransport> open(const QString &devicePath, int &error, System system);

    // Takes an open descriptor of the drive with its kernel name ("sr0"); used by open() and tests.
    SgioCDTransport(FileDescriptor descriptor, QString name, System system);
    ~SgioCDTransport() override;

    std::optional<std::uint64_t> mediumID() override;
    // /sys/block/srN/diskseq alone, no command (kernels without it: mediumID()).
    std::optional<std::uint64_t> noticedMediumID() override;
    QString vendor() const override { return vendor_; }
    QString product() const override { return product_; }
    int readTableOfContents(CDTableOfContents &toc) override;
    int eject() override;
    std::uint32_t maxSectorsPerCommand(CDReadArea area) const override;
    // MODE SENSE(10) of the capabilities and mechanical status page (2Ah), current values, no
    // block descriptors: its "Buffer Size Supported" field.
    std::optional<std::uint32_t> bufferKilobytes() override;
    // The field out of a MODE SENSE(10) answer of `length` bytes; none when the answer is too
    // short, is another page, or says 0.
    static std::optional<std::uint32_t> bufferKilobytesOf(const std::uint8_t *answer, std::size_t length);
    // The drive status request fails with ENODEV or ENXIO.
    bool isGone() override;

    // The bytes one command may carry, from sysfs (64 KiB when sysfs tells nothing).
    std::size_t transferLimit() const { return transferLimit_; }
    // The DMA alignment every read buffer is given (CDSector::dmaAlignment, or more where sysfs
    // says the queue needs more).
    std::size_t dmaAlignment() const { return alignment_; }

    // The errno for a finished SG_IO call: ioctlResult and ioctlErrno of the call itself, then
    // the header's status, host status, sense data and residue. `transferred` gets the bytes
    // that arrived (dxfer_len - resid).
    static int resultOf(int ioctlResult, int ioctlErrno, const sg_io_hdr &header, std::size_t &transferred);
    // Per-command time-out in milliseconds.
    static constexpr unsigned timeoutMs = 30000;

    // C2 commands carry a multiple of this many sectors (8 × 2,646 bytes is a multiple of 16).
    static constexpr std::uint32_t c2SectorGroup = 8;
    // The sectors a C2 read of [first, first + count) is sent as: `count` rounded up to a multiple
    // of c2SectorGroup, taking in the asked sectors, as near a multiple of the group as can be,
    // inside the audio of the disc around them (from sector 0 when no table of contents is known)
    // and inside `within`; none when no such group fits.
    static std::optional<SectorRange> c2GroupOf(std::uint32_t first, std::uint32_t count,
                                                const std::optional<CDTableOfContents> &toc,
                                                SectorRange within = {0, qint64(UINT32_MAX) + 1});

    // The READ CD forms in the order they are tried.
    struct ReadCDForm {
        std::uint8_t sectorType; // byte 1: expected sector type field
        std::uint8_t fields;     // byte 9 without the C2 bits
    };
    static constexpr ReadCDForm readCDForms[] = {{0x04, 0x10}, {0x00, 0x10}, {0x04, 0xF8}, {0x00, 0xF8}};
    static constexpr int readCDFormCount = int(std::size(readCDForms));
    // The form kept for a kind of read (an index into readCDForms); none until one has worked.
    std::optional<int> readCDForm(CDReadArea area) const;

protected:
    int command(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                std::size_t &transferred) override;

private:
    // `refused`, when given, tells whether the drive refused the command itself: ILLEGAL REQUEST
    // for anything but the address.
    // `failedSector`, when given, gets the block a MEDIUM ERROR names in its INFORMATION field.
    int execute(const std::uint8_t *cdb, int cdbLength, void *data, std::size_t length, std::size_t &transferred,
                bool *refused = nullptr, std::optional<std::uint32_t> *failedSector = nullptr,
                bool *mayHaveChanged = nullptr);
    // execute() for a command that asks what the drive holds now (READ TOC, MODE SENSE): one
    // answered "medium may have changed" is sent again, up to CDSameDisc::repeats times; its
    // answer is then the drive's as it is, which callers hold against what they expect.
    int ask(const std::uint8_t *cdb, int cdbLength, void *data, std::size_t length, std::size_t &transferred);
    int commandInForm(int form, std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                      std::size_t &transferred, bool *refused);
    // A C2 command of a count that is no multiple of c2SectorGroup (see c2GroupOf).
    int c2CommandInForm(std::uint8_t *cdb, std::uint32_t first, std::uint32_t count, std::span<std::byte> buffer,
                        std::size_t &transferred, bool *refused);
    int readDriveTableOfContents(CDTableOfContents &toc);
    // READ TOC in `format`, addresses as MSF or logical; `length` bytes of `data` hold the answer.
    int readTocFormat(std::uint8_t format, bool msf, std::vector<std::uint8_t> &data, std::size_t &length);
    // Format 0: every track and the last session's lead-out.
    int readTrackList(std::vector<CDTableOfContents::Track> &tracks, qint64 &leadOut);
    // Sessions from the track list and format 1.
    int readTracksAndLastSession(std::vector<CDTableOfContents::Track> tracks, qint64 leadOut, CDTableOfContents &toc);
    std::optional<QByteArray> sysfs(const QString &relative) const;
    // /sys/block/srN/diskseq; none when sysfs does not show it.
    std::optional<std::uint64_t> diskSequence() const;

    FileDescriptor descriptor_;
    QString name_;
    // Per CDReadArea: the index of the READ CD form kept, -1 while none has worked.
    std::array<std::atomic<int>, 3> readCDForm_{-1, -1, -1};
    System system_;
    QString vendor_;
    QString product_;
    std::size_t transferLimit_ = 64 * 1024;
    std::size_t alignment_ = CDSector::dmaAlignment;
    // The table of contents read last, where C2 groups may reach.
    mutable std::mutex tocMutex_;
    std::optional<CDTableOfContents> toc_;
};

} // namespace tavro
