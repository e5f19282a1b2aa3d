/*
 * Decodes SCSI command blocks handed to ioctl(), runs them against a shared SimulatedCDDrive and
 * writes status, sense data and residue back into the sg_io_hdr. open() hooks this into an
 * SgioCDTransport through callbacks, so a request passes from the transport to ioctl(), then
 * sgio(), then the handler for its opcode. sgio() settles the drive's scripted conditions before
 * it looks at the opcode. A handler normally ends in good() or checkCondition(), which also record
 * the command, or in deviceGone(), which fails the ioctl itself. Pending conditions and recorded
 * commands live in the drive under its mutex_, so handles on one drive share them.
 */
#include "platform/SimulatedMMCDrive.h"

#include "platform/SgioCDTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/cdrom.h>
#include <scsi/sg.h>

namespace tavro {

namespace {

constexpr std::uint8_t opReadCD = 0xBE;
constexpr std::uint8_t opReadTOC = 0x43;
constexpr std::uint8_t opModeSense10 = 0x5A;
constexpr std::uint8_t opStartStopUnit = 0x1B;

// Sense keys and additional sense codes.
constexpr int keyNotReady = 0x02;
constexpr int keyMediumError = 0x03;
constexpr int keyIllegalRequest = 0x05;
constexpr int keyUnitAttention = 0x06;
constexpr int ascUnrecoveredReadError = 0x11;
constexpr int ascInvalidOperationCode = 0x20;
constexpr int ascAddressOutOfRange = 0x21;
constexpr int ascInvalidFieldInCDB = 0x24;
constexpr int ascMediumMayHaveChanged = 0x28;
constexpr int ascMediumNotPresent = 0x3A;
constexpr int ascIllegalModeForTrack = 0x64;
constexpr int ascNotReady = 0x04;
constexpr int ascqBecomingReady = 0x01;
constexpr int ascMediumRemovalPrevented = 0x53;
constexpr int ascqRemovalPrevented = 0x02;

// The kernel's answer for a device that went away: the ioctl itself fails.
int deviceGone() {
    // Nothing is written to the request and no command is recorded on this path; callers pass the
    // -1 straight back as the ioctl's result.
    errno = ENODEV;
    return -1;
}

std::uint32_t be32(const std::uint8_t *d) {
    // Each high byte is widened to unsigned before its shift, since a first byte of 0x80 or more
    // shifted by 24 as an int would reach the sign bit.
    return std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
}

void putAddress(std::vector<std::uint8_t> &out, qint64 lba, bool msf) {
    if (msf) {
        // MSF time starts 150 blocks before address 0, with 75 blocks a second and 4,500 a minute.
        // Address 0 becomes 00:02:00, and 16,000 gives 16,150 blocks, so 03:35:25. Addresses below
        // -150 are held at 00:00:00.
        const qint64 blocks = std::max<qint64>(0, lba + 150);
        out.insert(out.end(), {0, std::uint8_t(blocks / 4500), std::uint8_t(blocks / 75 % 60), std::uint8_t(blocks % 75)});
    } else {
        // Negative addresses go out in two's complement, high byte first: -150 becomes FF FF FF
        // 6A.
        const auto value = std::uint32_t(std::int32_t(lba));
        out.insert(out.end(), {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)});
    }
}

std::uint8_t controlOf(const CDTableOfContents::Track &track) {
    // A data track gives 0x14, a plain audio track 0x10 and one with pre-emphasis 0x11.
    return std::uint8_t(0x10 | (track.data ? 0x04 : 0) | (track.preEmphasis ? 0x01 : 0)); // ADR 1
}

// The answer to READ TOC in `format`, or none for a format or start the drive does not know.
// With `bcd` the full TOC's points and minute, second and frame fields are binary-coded decimal.
std::optional<std::vector<std::uint8_t>> tocAnswer(const CDTableOfContents &toc, int format, bool msf, int from,
                                                   bool bcd = false) {
    // The four header bytes are reserved first: two for the length, which is known only at the
    // end, and two for the first and last track or session number.
    std::vector<std::uint8_t> out(4, 0);
    std::vector<CDTableOfContents::Track> tracks;
    for (const auto &session : toc.sessions)
        tracks.insert(tracks.end(), session.tracks.begin(), session.tracks.end());
    // The cases below take front() and back() of the tracks, so a table without tracks gives no
    // answer, which readTOC() reports as an invalid field.
    if (tracks.empty())
        return std::nullopt;
    switch (format) {
    case 0: {
        out[2] = std::uint8_t(tracks.front().number);
        out[3] = std::uint8_t(tracks.back().number);
        // With tracks 1 to 12, a start of 5 lists 5 to 12 and the lead-out, and 13 is refused.
        // 0xAA is let through because it asks for the lead-out alone: the loop then skips the
        // tracks, whose numbers are lower.
        if (from > tracks.back().number && from != 0xAA)
            return std::nullopt;
        for (const auto &track : tracks) {
            if (track.number < from)
                continue;
            out.insert(out.end(), {0, controlOf(track), std::uint8_t(track.number), 0});
            putAddress(out, track.start, msf);
        }
        out.insert(out.end(), {0, controlOf(tracks.back()), 0xAA, 0});
        putAddress(out, toc.sessions.back().leadOut, msf);
        break;
    }
    case 1: {
        out[2] = std::uint8_t(toc.sessions.front().number);
        out[3] = std::uint8_t(toc.sessions.back().number);
        const auto &first = toc.sessions.back().tracks.front();
        out.insert(out.end(), {0, controlOf(first), std::uint8_t(first.number), 0});
        putAddress(out, first.start, msf);
        break;
    }
    case 2: {
        out[2] = std::uint8_t(toc.sessions.front().number);
        out[3] = std::uint8_t(toc.sessions.back().number);
        // In BCD, 35 becomes 0x35 instead of 0x23.
        auto field = [bcd](int value) { return std::uint8_t(bcd ? (value / 10 % 10) << 4 | value % 10 : value); };
        // Appends one 11-byte descriptor. Points from 0xA0 up are markers and not track numbers,
        // so they keep their value in BCD form too.
        auto entry = [&out, &field](int session, std::uint8_t control, int point, int pmin, int psec, int pframe) {
            out.insert(out.end(), {std::uint8_t(session), control, 0, point >= 0xA0 ? std::uint8_t(point) : field(point),
                                   0, 0, 0, 0, field(pmin), field(psec), field(pframe)});
        };
        // The full TOC carries its addresses as minute, second and frame whatever `msf` says, with
        // the same 150-block offset as putAddress().
        auto at = [&entry](int session, std::uint8_t control, int point, qint64 lba) {
            const qint64 blocks = std::max<qint64>(0, lba + 150);
            entry(session, control, point, int(blocks / 4500), int(blocks / 75 % 60), int(blocks % 75));
        };
        for (const auto &session : toc.sessions) {
            if (session.tracks.empty())
                continue;
            // A0 and A1 carry the session's first and last track number in the minute field; only
            // A2 and the track entries hold a time.
            entry(session.number, controlOf(session.tracks.front()), 0xA0, session.tracks.front().number, 0, 0);
            entry(session.number, controlOf(session.tracks.back()), 0xA1, session.tracks.back().number, 0, 0);
            at(session.number, controlOf(session.tracks.back()), 0xA2, session.leadOut);
            for (const auto &track : session.tracks)
                at(session.number, controlOf(track), track.number, track.start);
        }
        break;
    }
    default:
        return std::nullopt;
    }
    // The length excludes its own two bytes. Format 0 with two tracks has 4 + 3 * 8 = 28 bytes and
    // states 26.
    const std::size_t length = out.size() - 2;
    out[0] = std::uint8_t(length >> 8);
    out[1] = std::uint8_t(length);
    return out;
}

SimulatedCDDrive::ReadForm formOf(bool anySectorType, bool allFields) {
    using Form = SimulatedCDDrive::ReadForm;
    if (allFields)
        return anySectorType ? Form::anyAllFields : Form::cddaAllFields;
    return anySectorType ? Form::anyUserData : Form::cddaUserData;
}

} // namespace

std::shared_ptr<CDTransport> SimulatedMMCDrive::open(std::shared_ptr<SimulatedCDDrive> drive) {
    auto device = std::make_shared<SimulatedMMCDrive>(std::move(drive));
    SgioCDTransport::System system;
    system.sysfsRoot = QStringLiteral("/simulated-sys");
    // Both callbacks share ownership of the device, so it stays counted as an open handle until
    // the last of them is destroyed. The descriptor passed below can be empty because this
    // callback ignores its first argument.
    system.ioctl = [device](int, unsigned long request, void *argument) { return device->ioctl(request, argument); };
    system.readFile = [device](const QString &path) { return device->readFile(path); };
    return std::make_shared<SgioCDTransport>(FileDescriptor(), QStringLiteral("sr0"), std::move(system));
}

SimulatedMMCDrive::SimulatedMMCDrive(std::shared_ptr<SimulatedCDDrive> drive) : drive_(std::move(drive)) {
    std::lock_guard lock(drive_->mutex_);
    ++drive_->openHandles_;
}

SimulatedMMCDrive::~SimulatedMMCDrive() {
    std::lock_guard lock(drive_->mutex_);
    --drive_->openHandles_;
}

std::optional<QByteArray> SimulatedMMCDrive::readFile(const QString &path) const {
    // Paths are matched by their endings alone, so the sysfs root and device name chosen in open()
    // have no influence on the answers.
    const SimulatedCDDrive::Settings settings = drive_->settings();
    if (path.endsWith(QLatin1String("/device/vendor")))
        return settings.vendor.toLatin1() + '\n';
    if (path.endsWith(QLatin1String("/device/model")))
        return settings.product.toLatin1() + '\n';
    // The medium's ID serves as the disk sequence number, so a change of ID shows up as a new
    // diskseq; without a medium the file has no content to give.
    if (path.endsWith(QLatin1String("/diskseq"))) {
        if (const auto medium = drive_->currentMediumID())
            return QByteArray::number(qulonglong(*medium)) + '\n';
        return std::nullopt;
    }
    // An alignment of 512 bytes would read as 511.
    if (path.endsWith(QLatin1String("/queue/dma_alignment"))) // as a mask, the way the kernel shows it
        return QByteArray::number(qulonglong(CDSector::dmaAlignment - 1)) + '\n';
    if (path.endsWith(QLatin1String("/queue/max_hw_sectors_kb"))) {
        // Whole audio sectors of the drive's per-command limit, in KiB rounded down.
        const qint64 bytes = qint64(std::max(1, settings.maxSectorsPerCommand)) * CDSector::audioBytes;
        // A limit of 32 sectors is 75,264 bytes and reads as 73. A limit of zero or less counts as
        // one sector and reads as 2.
        return QByteArray::number(std::max<qint64>(1, bytes / 1024)) + '\n';
    }
    return std::nullopt;
}

int SimulatedMMCDrive::ioctl(unsigned long request, void *argument) {
    if (request == SG_IO)
        return sgio(*static_cast<sg_io_hdr *>(argument));
    if (request == CDROM_DRIVE_STATUS) {
        const int status = drive_->statusCheck();
        return status < 0 ? deviceGone() : status;
    }
    if (request == CDROMEJECT) {
        if (const int error = drive_->ejectMedium(true)) {
            errno = error;
            return -1;
        }
        return 0;
    }
    // ENOTTY is the usual errno for a request that a device does not implement.
    errno = ENOTTY;
    return -1;
}

void SimulatedMMCDrive::record(const sg_io_hdr &header, int key, int asc) {
    // The bytes a READ CD moves: its count times 2,352, with 294 of C2 pointers or 96 of subchannel.
    std::size_t dataLength = 0;
    // The length comes from the command block alone, so a refused or failed READ CD is recorded
    // with the bytes it asked for. Ten sectors with C2 pointers give 10 * (2,352 + 294) = 26,460;
    // other commands record 0.
    if (header.cmd_len >= 12 && header.cmdp[0] == opReadCD) {
        const std::uint8_t *cdb = header.cmdp;
        const std::size_t count = std::size_t(cdb[6]) << 16 | std::size_t(cdb[7]) << 8 | cdb[8];
        const bool c2 = ((cdb[9] >> 1) & 0x03) != 0;
        const bool subchannel = (cdb[10] & 0x07) != 0;
        dataLength = count * (CDSector::audioBytes + (c2 ? CDSector::c2Bytes : 0) +
                              (subchannel ? CDSector::subchannelBytes : 0));
    }
    // The mutex is taken here, so callers reach this point after releasing their own lock on it.
    // The command bytes are copied, as the caller's block need not outlive the request.
    std::lock_guard lock(drive_->mutex_);
    drive_->commandBlocks_.push_back({QByteArray(reinterpret_cast<const char *>(header.cmdp), header.cmd_len), key,
                                      asc, header.dxfer_len, dataLength});
}

int SimulatedMMCDrive::checkCondition(sg_io_hdr &header, int key, int asc, int ascq, std::optional<qint64> information) {
    // Byte 7 counts the bytes after itself: 10 of the 18.
    std::uint8_t sense[18] = {0x70, 0, std::uint8_t(key), 0, 0, 0, 0, 10, 0, 0, 0, 0, std::uint8_t(asc), std::uint8_t(ascq)};
    // The address of the block that failed, as drives report a medium error.
    if (information) {
        // Stored high byte first: sector 1,000 becomes 00 00 03 E8, and the first sense byte turns
        // from 0x70 into 0xF0.
        const auto value = std::uint32_t(*information);
        sense[0] |= 0x80; // VALID
        sense[3] = std::uint8_t(value >> 24), sense[4] = std::uint8_t(value >> 16), sense[5] = std::uint8_t(value >> 8),
        sense[6] = std::uint8_t(value);
    }
    // The caller's sense buffer may be shorter than 18 bytes; it then gets only the beginning.
    const int length = std::min<int>(header.mx_sb_len, int(sizeof sense));
    if (header.sbp && length > 0)
        std::memcpy(header.sbp, sense, std::size_t(length));
    header.sb_len_wr = std::uint8_t(std::max(0, length));
    header.status = 0x02; // CHECK CONDITION
    header.masked_status = 0x01;
    header.driver_status = 0x08; // DRIVER_SENSE
    // The whole request counts as residue, so the caller takes no byte of its buffer as delivered.
    // The ioctl still returns 0, because the failure lies in the status and sense data.
    header.resid = int(header.dxfer_len);
    record(header, key, asc);
    return 0;
}

int SimulatedMMCDrive::good(sg_io_hdr &header, const std::byte *data, std::size_t size) {
    // Data beyond the request's length is dropped. `data` may be null when `size` is 0, as then
    // nothing is copied.
    const std::size_t delivered = std::min<std::size_t>(size, header.dxfer_len);
    if (delivered > 0)
        std::memcpy(header.dxferp, data, delivered);
    // A buffer the kernel does not map gets its whole length back from a zero-filled copy.
    if (header.dxferp && !isDMAAligned(header.dxferp, header.dxfer_len))
        std::memset(static_cast<std::byte *>(header.dxferp) + delivered, 0, header.dxfer_len - delivered);
    return good(header, delivered);
}

int SimulatedMMCDrive::good(sg_io_hdr &header, std::size_t delivered) {
    header.status = 0;
    header.masked_status = 0;
    header.driver_status = 0;
    header.sb_len_wr = 0;
    // `delivered` must not exceed dxfer_len, or the unsigned subtraction would wrap; both callers
    // limit it first. A request for 4,704 bytes that gets 2,352 has a residue of 2,352.
    header.resid = int(header.dxfer_len - delivered);
    record(header, 0, 0);
    return 0;
}

int SimulatedMMCDrive::sgio(sg_io_hdr &header) {
    if (header.interface_id != 'S' || !header.cmdp || header.cmd_len < 1) {
        errno = EINVAL;
        return -1;
    }
    header.host_status = 0;
    bool becomingReady = false;
    int unitAttention = 0;
    {
        // The lock covers only the choice of a pending condition. It is released before
        // checkCondition(), whose record() takes the same mutex.
        std::lock_guard lock(drive_->mutex_);
        const bool answers = drive_->state_ != SimulatedCDDrive::State::disconnected;
        if (drive_->pollDue_)
            drive_->pollMediaLocked();
        // One command uses up at most one condition, and "becoming ready" goes first: with two
        // such answers and one unit attention pending, the third command gets the unit attention
        // and the fourth is carried out. A disconnected drive uses up neither.
        if (answers && drive_->becomingReady_ > 0) {
            --drive_->becomingReady_;
            becomingReady = true;
        } else if (answers && !drive_->unitAttentions_.empty()) {
            unitAttention = drive_->unitAttentions_.front();
            drive_->unitAttentions_.erase(drive_->unitAttentions_.begin());
        }
    }
    if (becomingReady)
        return checkCondition(header, keyNotReady, ascNotReady, ascqBecomingReady);
    if (unitAttention)
        return checkCondition(header, keyUnitAttention, unitAttention);
    // The zero-filled copy lets handlers read fixed offsets whatever the length of the caller's
    // block.
    std::uint8_t cdb[16] = {};
    std::memcpy(cdb, header.cmdp, std::min<std::size_t>(header.cmd_len, sizeof cdb));
    // A block shorter than its opcode requires matches no branch and ends as an invalid operation
    // code.
    if (cdb[0] == opReadCD && header.cmd_len >= 12)
        return readCD(header, cdb);
    if (cdb[0] == opReadTOC && header.cmd_len >= 10)
        return readTOC(header, cdb);
    if (cdb[0] == opModeSense10 && header.cmd_len >= 10)
        return modeSense(header, cdb);
    if (cdb[0] == opStartStopUnit && header.cmd_len >= 6)
        return startStopUnit(header, cdb);
    return checkCondition(header, keyIllegalRequest, ascInvalidOperationCode);
}

// Only the CD capabilities and mechanical status page, and in it only the buffer size; a drive that
// states no buffer refuses the page as a drive without it would.
int SimulatedMMCDrive::modeSense(sg_io_hdr &header, const std::uint8_t *cdb) {
    constexpr std::uint8_t capabilitiesPage = 0x2A;
    const auto kilobytes = drive_->bufferKilobytes();
    if ((cdb[2] & 0x3F) != capabilitiesPage || !kilobytes)
        return checkCondition(header, keyIllegalRequest, ascInvalidFieldInCDB);
    constexpr std::size_t pageLength = 28;
    // An 8-byte mode header, the page code and length bytes, and 28 bytes of page. The 38 bytes
    // together state a mode length of 36, which leaves out the length field itself.
    std::uint8_t answer[8 + 2 + pageLength] = {};
    const std::size_t modeLength = sizeof answer - 2;
    answer[0] = std::uint8_t(modeLength >> 8);
    answer[1] = std::uint8_t(modeLength);
    std::uint8_t *page = answer + 8;
    page[0] = capabilitiesPage;
    page[1] = std::uint8_t(pageLength);
    // The field has 16 bits, so larger buffers are stated as 65,535. A buffer of 2,048 is stored
    // as 08 00.
    const std::uint32_t stated = std::min<std::uint32_t>(*kilobytes, 0xFFFF);
    page[12] = std::uint8_t(stated >> 8);
    page[13] = std::uint8_t(stated);
    const std::size_t allocation = (std::size_t(cdb[7]) << 8) | cdb[8];
    // The allocation length only shortens what is sent; the length inside the answer stays
    // complete, so a short first request can learn how much to ask for.
    return good(header, reinterpret_cast<const std::byte *>(answer), std::min(sizeof answer, allocation));
}

int SimulatedMMCDrive::startStopUnit(sg_io_hdr &header, const std::uint8_t *cdb) {
    const bool loadEject = (cdb[4] & 0x02) != 0;
    const bool start = (cdb[4] & 0x01) != 0;
    // Of the four combinations only 0x02 in the low two bits ejects; 0x03, which asks to load,
    // falls under this branch.
    if (!loadEject || start)
        return good(header, nullptr, 0);
    // Any error other than ENXIO is reported as a prevented removal, with sense 05/53/02.
    switch (drive_->ejectMedium()) {
    case 0:
        return good(header, nullptr, 0);
    case ENXIO:
        return deviceGone();
    default:
        return checkCondition(header, keyIllegalRequest, ascMediumRemovalPrevented, ascqRemovalPrevented);
    }
}

int SimulatedMMCDrive::readCD(sg_io_hdr &header, const std::uint8_t *cdb) {
    // Type 0 accepts any sector and type 1 asks for CD-DA.
    const int sectorType = (cdb[1] >> 2) & 0x07;
    const std::uint32_t first = be32(cdb + 2);
    const std::uint32_t count = std::uint32_t(cdb[6]) << 16 | std::uint32_t(cdb[7]) << 8 | cdb[8];
    const int fields = cdb[9] & 0xF8;
    const int c2 = (cdb[9] >> 1) & 0x03;
    const int subchannel = cdb[10] & 0x07;
    // Every sector of this disc that reads at all is CD-DA.
    if (sectorType != 0 && sectorType != 1)
        return checkCondition(header, keyIllegalRequest, ascIllegalModeForTrack);
    // Byte 9 packs three things: 0x12 is the user data field (0x10) with C2 mode 1 and passes,
    // while 0x14 selects C2 mode 2 and is refused.
    if ((fields != 0x10 && fields != 0xF8) || c2 > 1 || (cdb[9] & 0x01) || subchannel > 1 || (subchannel && c2))
        return checkCondition(header, keyIllegalRequest, ascInvalidFieldInCDB);
    const CDReadArea area = subchannel ? CDReadArea::subchannel : c2 ? CDReadArea::audioWithC2 : CDReadArea::audio;
    const SimulatedCDDrive::Settings settings = drive_->settings();
    if (settings.commands.refusedReads.count({formOf(sectorType == 0, fields == 0xF8), area}))
        return checkCondition(header, keyIllegalRequest, ascInvalidFieldInCDB);
    // The form has been checked by now, so a count of zero tells a caller whether the drive
    // accepts a form without moving data.
    if (count == 0)
        return good(header, nullptr, 0);
    // More than the drive takes at once fails as the drive's own command does, before any buffer.
    if (qint64(count) > settings.maxSectorsPerCommand)
        return checkCondition(header, keyMediumError, ascUnrecoveredReadError);

    // As the kernel moves the data: straight into a buffer whose address and length (which may be
    // longer than the data; the rest is residue) meet the DMA alignment, so that only the bytes the
    // drive writes change there; any other through a zero-filled buffer that is copied back whole.
    const std::size_t wanted = std::size_t(count) * std::size_t(strideOf(area));
    // Subchannel reads are never mapped, because the drive delivers only the subchannel here and
    // the audio still has to be interleaved with it.
    const bool mapped = area != CDReadArea::subchannel && header.dxferp && header.dxfer_len >= wanted &&
                        isDMAAligned(header.dxferp, header.dxfer_len);
    // The buffer starts zero-filled, so bytes the drive leaves unwritten reach the caller as
    // zeros.
    std::vector<std::byte> bounce(mapped ? 0 : wanted);
    const std::span<std::byte> data = mapped ? std::span<std::byte>(static_cast<std::byte *>(header.dxferp), wanted)
                                             : std::span<std::byte>(bounce);
    std::size_t transferred = 0;
    const int error = drive_->readCommand(first, count, area, data, transferred);
    switch (error) {
    case 0:
        break;
    case ENXIO:
        return deviceGone();
    case ENODEV:
        // ENODEV stands for two situations: if a medium is present now, the disc was changed;
        // otherwise the drive is empty.
        if (drive_->currentMediumID())
            return checkCondition(header, keyUnitAttention, ascMediumMayHaveChanged);
        return checkCondition(header, keyNotReady, ascMediumNotPresent);
    default: {
        const auto disc = drive_->disc();
        // Without a disc or tracks the end is 0, so the address check below catches every failed
        // read.
        const qint64 end = disc && !disc->tracks.empty()
                               ? disc->leadOut(disc->tracks.back().session) + settings.leadOutOverread
                               : 0;
        // With an end of 1,000, ten sectors from 990 stop exactly there and count as a medium
        // error, while eleven are out of range. The sum is 64-bit, so an address near the top of
        // the 32-bit range cannot wrap to a small one.
        if (qint64(first) + count > end)
            return checkCondition(header, keyIllegalRequest, ascAddressOutOfRange);
        std::optional<qint64> failed;
        {
            std::lock_guard lock(drive_->mutex_);
            // If no failed sector is known, the sense data goes out with VALID clear.
            failed = drive_->failedSector_;
        }
        return checkCondition(header, keyMediumError, ascUnrecoveredReadError, 0, failed);
    }
    }
    // The data is already in the caller's buffer, so only status and residue remain to be set.
    if (mapped)
        return good(header, std::min<std::size_t>(transferred, header.dxfer_len));
    if (area != CDReadArea::subchannel)
        return good(header, data.data(), transferred);
    // The subchannel follows each sector's 2,352 bytes.
    const std::size_t stride = CDSector::audioBytes + CDSector::subchannelBytes;
    const std::size_t sectors = transferred / CDSector::subchannelBytes;
    // Sector i starts at i * 2,448, with its subchannel 2,352 bytes further on: for sector 2 that
    // is 4,896 and 7,248. good() cuts the result to the request's length.
    std::vector<std::byte> wire(sectors * stride);
    for (std::size_t i = 0; i < sectors; ++i) {
        const QByteArray audio = drive_->rawAudio(qint64(first) + qint64(i));
        std::memcpy(wire.data() + i * stride, audio.constData(), CDSector::audioBytes);
        std::memcpy(wire.data() + i * stride + CDSector::audioBytes, data.data() + i * CDSector::subchannelBytes,
                    CDSector::subchannelBytes);
    }
    return good(header, wire.data(), wire.size());
}

int SimulatedMMCDrive::readTOC(sg_io_hdr &header, const std::uint8_t *cdb) {
    const bool msf = (cdb[1] & 0x02) != 0;
    int format = cdb[2] & 0x0F;
    const int from = cdb[6];
    const std::size_t allocation = std::size_t(cdb[7]) << 8 | cdb[8];
    // The timeout is checked before medium and format, so it also hits requests that would
    // otherwise be refused.
    if (drive_->tableReadTimesOut()) {
        // The host gives up on the command: no status, no sense, no data.
        constexpr unsigned short hostTimeOut = 0x03;
        header.status = 0;
        header.masked_status = 0;
        header.driver_status = 0;
        header.sb_len_wr = 0;
        header.host_status = hostTimeOut;
        header.resid = int(header.dxfer_len);
        // Recorded with key 0 like a success; only host_status tells the caller that the command
        // failed.
        record(header, 0, 0);
        return 0;
    }
    CDTableOfContents toc;
    switch (drive_->tableOfContents(toc)) {
    case 0:
        break;
    case ENXIO:
        return deviceGone();
    default:
        return checkCondition(header, keyNotReady, ascMediumNotPresent);
    }
    const SimulatedCDDrive::Commands commands = drive_->settings().commands;
    // Refusals are looked up by the format the host asked for, before a full TOC request is turned
    // into format 0, so refusing format 0 does not affect that substitution.
    if (commands.refusedTocFormats.count(format))
        return checkCondition(header, keyIllegalRequest, ascInvalidFieldInCDB);
    if (format == 2 && commands.fullTocAsFormatZero)
        format = 0;
    // The starting track counts only for format 0, including a replaced full TOC, whose byte 6 is
    // then read as a track number. That replacement also follows the MSF bit and is never BCD.
    const auto answer = tocAnswer(toc, format, msf, format == 0 ? from : 0, format == 2 && commands.fullTocInBCD);
    if (!answer)
        return checkCondition(header, keyIllegalRequest, ascInvalidFieldInCDB);
    return good(header, reinterpret_cast<const std::byte *>(answer->data()), std::min(answer->size(), allocation));
}

} // namespace tavro
