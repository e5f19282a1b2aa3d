#pragma once
// The simulated drive (SimulatedCDDrive.h) behind the command layer of a real one: SG_IO with MMC
// command blocks in; data, status, sense data and residue out. SimulatedCDDrive::open() gives the
// SG_IO transport (SgioCDTransport.h) over it when the drive's settings ask for the command layer,
// so the real drive's code (its command forms, fallbacks and error mapping) runs without hardware.
//
// What it answers:
//  - READ CD (0xBE): expected sector type CD-DA or any; byte 9 = 0x10 or 0xF8 (an audio sector
//    gives its 2,352 bytes either way), with or without the C2 error pointers (01b); byte 10 none
//    or raw P-W subchannel, which comes after the 2,352 bytes and never together with C2. Other
//    sector types give ILLEGAL MODE FOR THIS TRACK, other field values and the forms the settings
//    refuse INVALID FIELD IN CDB. The read itself is the simulated drive's own command (faults,
//    cache, medium events, records); its failures become MEDIUM ERROR, LOGICAL BLOCK ADDRESS OUT
//    OF RANGE past the last lead-out and the drive's overread, MEDIUM NOT PRESENT, or MEDIUM MAY
//    HAVE CHANGED after a swap; a lost drive fails the ioctl with ENODEV, as the kernel does. A
//    MEDIUM ERROR names the sector that failed in its INFORMATION field.
//    Data reaches the request's buffer as the kernel moves it: a buffer whose address and length
//    are multiples of 512 bytes is mapped, so only the bytes the drive writes change (a sector the
//    drive leaves unfilled keeps what the buffer held; a length longer than the command's data
//    leaves the rest as residue); any other is copied back whole from a zero-filled buffer.
//  - READ TOC/PMA/ATIP (0x43): formats 0 (tracks and the last lead-out), 1 (first track of the
//    last session) and 2 (full TOC: A0, A1, A2 and the tracks of every session), addresses as
//    logical block addresses or MSF; refused formats give INVALID FIELD IN CDB. The full TOC may
//    come in BCD or as the format-0 answer, as some drives send it (Commands).
//  - START STOP UNIT (0x1B): LoEj with Start clear ejects, as the eject ioctl does, also while
//    the drive is open elsewhere; anything else succeeds and changes nothing.
//  - any other command: INVALID COMMAND OPERATION CODE.
//  - the CDROM_DRIVE_STATUS and CDROMEJECT ioctls, and the sysfs files the transport reads
//    (device/vendor, device/model, diskseq, queue/max_hw_sectors_kb, queue/dma_alignment).
//  - the drive states SimulatedCDDrive scripts: "becoming ready" (CDS_DRIVE_NOT_READY, 02/04/01)
//    and unit attentions, answered before any command is looked at; READ TOC commands that time
//    out (host status DID_TIME_OUT). CDROM_DRIVE_STATUS is the kernel's TEST UNIT READY, which
//    takes pending unit attentions and marks the drive changed; the kernel's next media poll
//    raises diskseq (SimulatedCDDrive::statusCheck).
// Every command block is recorded with its sense in the drive (SimulatedCDDrive::commandBlocks),
// with the host's length and the bytes a READ CD moves, so that a test sees which commands libata
// would send by DMA (CommandBlock::dma) and whether the drive's transfer suits it.
#include "platform/SimulatedCDDrive.h"

struct sg_io_hdr;

namespace tavro {

class SimulatedMMCDrive {
public:
    // The SG_IO transport over the drive's command layer; counted as an open handle of the drive.
    static std::shared_ptr<CDTransport> open(std::shared_ptr<SimulatedCDDrive> drive);

    explicit SimulatedMMCDrive(std::shared_ptr<SimulatedCDDrive> drive);
    ~SimulatedMMCDrive();
    SimulatedMMCDrive(const SimulatedMMCDrive &) = delete;
    SimulatedMMCDrive &operator=(const SimulatedMMCDrive &) = delete;

    // ioctl(fd, request, argument) as the kernel answers it: -1 with errno set on failure.
    int ioctl(unsigned long request, void *argument);
    // A sysfs file of the drive, or none.
    std::optional<QByteArray> readFile(const QString &path) const;

private:
    int sgio(sg_io_hdr &header);
    int readCD(sg_io_hdr &header, const std::uint8_t *cdb);
    int readTOC(sg_io_hdr &header, const std::uint8_t *cdb);
    int modeSense(sg_io_hdr &header, const std::uint8_t *cdb);
    int startStopUnit(sg_io_hdr &header, const std::uint8_t *cdb);
    // Ends a command with CHECK CONDITION and fixed-format sense data; `information`, when given,
    // goes into the INFORMATION field with VALID set.
    int checkCondition(sg_io_hdr &header, int key, int asc, int ascq = 0, std::optional<qint64> information = {});
    // Ends a command with GOOD status, delivering as much of `data` as the request holds.
    int good(sg_io_hdr &header, const std::byte *data, std::size_t size);
    // The same for `delivered` bytes already in the request's buffer.
    int good(sg_io_hdr &header, std::size_t delivered);
    void record(const sg_io_hdr &header, int key, int asc);

    std::shared_ptr<SimulatedCDDrive> drive_;
};

} // namespace tavro
