#include "platform/SgioCDTransport.h"

#include "platform/CDSameDisc.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <map>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace tavro {

namespace {

constexpr std::uint8_t readCD = 0xBE;
constexpr std::uint8_t readTOC = 0x43;
constexpr std::uint8_t c2Pointers = 0x02;       // byte 9, C2 error field 01b: 294 bytes
constexpr std::uint8_t rawSubchannel = 0x01;    // byte 10: raw P-W

constexpr int senseLength = 32;
constexpr int senseNotReady = 0x02;
constexpr int senseMediumError = 0x03;
constexpr int senseIllegalRequest = 0x05;
constexpr int senseUnitAttention = 0x06;
// LOGICAL UNIT IS IN PROCESS OF BECOMING READY; POWER ON, RESET OR BUS DEVICE RESET OCCURRED.
constexpr int ascNotReady = 0x04;
constexpr int ascqBecomingReady = 0x01;
constexpr int ascPowerOnOrReset = 0x29;
constexpr int ascMediumMayHaveChanged = 0x28;
// Additional sense codes of an ILLEGAL REQUEST about the address rather than the command.
constexpr int ascAddressOutOfRange = 0x21;
constexpr int ascEndOfUserArea = 0x63;
// Between a session's lead-out and the next session's first track: 90 s of lead-out, 60 s of
// lead-in and the 2 s pregap.
constexpr qint64 sessionGap = 11400;
// Host statuses that mean the device is no longer reachable.
constexpr unsigned short hostNoConnect = 0x01;
constexpr unsigned short hostBadTarget = 0x04;
// SCSI statuses.
constexpr std::uint8_t statusGood = 0x00;
constexpr std::uint8_t statusCheckCondition = 0x02;
// driver_status low nibble: DRIVER_OK and DRIVER_SENSE are not errors by themselves.
constexpr unsigned short driverSense = 0x08;

// Bytes per sector on the wire; subchannel is read together with the audio.
std::size_t wireStride(CDReadArea area) {
    return area == CDReadArea::subchannel ? std::size_t(CDSector::audioBytes + CDSector::subchannelBytes)
                                          : std::size_t(strideOf(area));
}

int defaultIoctl(int fd, unsigned long request, void *argument) { return ::ioctl(fd, request, argument); }

std::optional<QByteArray> defaultReadFile(const QString &path) {
    try {
        return SafeFile::readBounded(path, 4096);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

struct Sense {
    int key = -1;
    int asc = -1;
    int ascq = -1;
    std::optional<std::uint32_t> information; // fixed format with VALID set: the block it is about
};

Sense parseSense(const std::uint8_t *sense, int length) {
    Sense result;
    if (length < 1)
        return result;
    const int response = sense[0] & 0x7F;
    if ((response == 0x70 || response == 0x71) && length >= 3) {
        result.key = sense[2] & 0x0F;
        if ((sense[0] & 0x80) && length >= 7)
            result.information = std::uint32_t(sense[3]) << 24 | std::uint32_t(sense[4]) << 16 |
                                 std::uint32_t(sense[5]) << 8 | sense[6];
        if (length >= 13)
            result.asc = sense[12];
        if (length >= 14)
            result.ascq = sense[13];
    } else if ((response == 0x72 || response == 0x73) && length >= 2) {
        result.key = sense[1] & 0x0F;
        if (length >= 3)
            result.asc = sense[2];
        if (length >= 4)
            result.ascq = sense[3];
    }
    return result;
}

// The first sector and the sector count of a READ CD command block.
void setReadCDRange(std::uint8_t *cdb, std::uint32_t first, std::uint32_t count) {
    cdb[2] = std::uint8_t(first >> 24);
    cdb[3] = std::uint8_t(first >> 16);
    cdb[4] = std::uint8_t(first >> 8);
    cdb[5] = std::uint8_t(first);
    cdb[6] = std::uint8_t(count >> 16);
    cdb[7] = std::uint8_t(count >> 8);
    cdb[8] = std::uint8_t(count);
}

// Whether a table of contents read from the drive can be a disc's: every session has tracks and
// a lead-out after them, track numbers rise and so do the addresses, session after session.
bool isPlausible(const CDTableOfContents &toc) {
    if (toc.sessions.empty())
        return false;
    int number = 0;
    qint64 lowest = 0; // the next address must be at least this
    for (const auto &session : toc.sessions) {
        if (session.tracks.empty())
            return false;
        for (const auto &track : session.tracks) {
            if (track.number <= number || track.start < lowest)
                return false;
            number = track.number;
            lowest = track.start + 1;
        }
        if (session.leadOut < lowest)
            return false;
        lowest = session.leadOut;
    }
    return true;
}

// A full TOC answer (READ TOC format 2, MSF) as sessions; none when it holds no session or is not
// plausible. With `bcd` the point and the minute, second and frame fields are read as binary-coded
// decimal, the way some older drives send them.
std::optional<CDTableOfContents> fullTableOf(const std::uint8_t *data, std::size_t length, bool bcd) {
    bool valid = true;
    auto value = [bcd, &valid](std::uint8_t byte) {
        if (!bcd)
            return int(byte);
        if ((byte >> 4) > 9 || (byte & 0x0F) > 9)
            valid = false;
        return (byte >> 4) * 10 + (byte & 0x0F);
    };
    std::map<int, CDTableOfContents::Session> sessions;
    for (std::size_t at = 4; at + 11 <= length; at += 11) {
        const std::uint8_t *d = data + at;
        const int session = d[0];
        const int adr = d[1] >> 4;
        const int control = d[1] & 0x0F;
        if (adr != 1 || session < 1)
            continue;
        // A0h onwards are no BCD numbers but the same codes in either reading.
        const int point = d[3] >= 0xA0 ? d[3] : value(d[3]);
        if ((point < 1 || point > 99) && point != 0xA2)
            continue;
        const qint64 address = (qint64(value(d[8])) * 60 + value(d[9])) * 75 + value(d[10]) - 150;
        auto &entry = sessions[session];
        entry.number = session;
        if (point >= 1 && point <= 99)
            entry.tracks.push_back({point, address, (control & 0x04) != 0, (control & 0x01) != 0});
        else if (point == 0xA2)
            entry.leadOut = address;
    }
    if (!valid || sessions.empty())
        return std::nullopt;
    CDTableOfContents result;
    for (auto &[number, session] : sessions) {
        std::stable_sort(session.tracks.begin(), session.tracks.end(),
                         [](const auto &a, const auto &b) { return a.number < b.number; });
        result.sessions.push_back(std::move(session));
    }
    if (!isPlausible(result))
        return std::nullopt;
    return result;
}

// Whether a full TOC says what the track list (format 0) says: the same tracks at the same starts
// and the same lead-out of the last session.
bool agrees(const CDTableOfContents &full, const std::vector<CDTableOfContents::Track> &tracks, qint64 leadOut) {
    std::vector<std::pair<int, qint64>> listed, starts;
    for (const auto &track : tracks)
        listed.emplace_back(track.number, track.start);
    for (const auto &session : full.sessions)
        for (const auto &track : session.tracks)
            starts.emplace_back(track.number, track.start);
    std::sort(listed.begin(), listed.end());
    std::sort(starts.begin(), starts.end());
    return listed == starts && !full.sessions.empty() && full.sessions.back().leadOut == leadOut;
}

// A drive whose full TOC holds only the first session or sessions still tells where they end: their
// own lead-outs replace the estimate in `toc`, as far as its sessions hold the same tracks. The last
// session keeps the track list's lead-out.
void takeLeadOuts(CDTableOfContents &toc, const CDTableOfContents &full) {
    auto starts = [](const CDTableOfContents::Session &session) {
        std::vector<std::pair<int, qint64>> result;
        for (const auto &track : session.tracks)
            result.emplace_back(track.number, track.start);
        return result;
    };
    CDTableOfContents taken = toc;
    for (std::size_t i = 0; i + 1 < taken.sessions.size() && i < full.sessions.size(); ++i) {
        if (starts(taken.sessions[i]) != starts(full.sessions[i]))
            break;
        taken.sessions[i].leadOut = full.sessions[i].leadOut;
    }
    if (isPlausible(taken))
        toc = std::move(taken);
}

} // namespace

std::shared_ptr<SgioCDTransport> SgioCDTransport::open(const QString &devicePath, int &error) {
    return open(devicePath, error, System());
}

std::shared_ptr<SgioCDTransport> SgioCDTransport::open(const QString &devicePath, int &error, System system) {
    const QString name = QFileInfo(devicePath).fileName();
    static const QRegularExpression pattern(QStringLiteral("^sr[0-9]+$"));
    if (!pattern.match(name).hasMatch()) {
        error = EINVAL;
        return nullptr;
    }
    const QByteArray path = devicePath.toLocal8Bit();
    FileDescriptor fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        error = errno;
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISBLK(info.st_mode)) {
        error = ENOTBLK;
        return nullptr;
    }
    auto transport = std::make_shared<SgioCDTransport>(std::move(fd), name, std::move(system));
    // The sysfs entry we read limits and identity from must be this very device.
    if (auto dev = transport->sysfs(QStringLiteral("block/%1/dev").arg(name))) {
        const QString expected = QStringLiteral("%1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev));
        if (QString::fromLatin1(dev->trimmed()) != expected) {
            error = ENODEV;
            return nullptr;
        }
    }
    error = 0;
    return transport;
}

SgioCDTransport::SgioCDTransport(FileDescriptor descriptor, QString name, System system)
    : descriptor_(std::move(descriptor)), name_(std::move(name)), system_(std::move(system)) {
    if (!system_.ioctl)
        system_.ioctl = defaultIoctl;
    if (!system_.readFile)
        system_.readFile = defaultReadFile;
    if (auto text = sysfs(QStringLiteral("block/%1/device/vendor").arg(name_)))
        vendor_ = QString::fromLatin1(text->endsWith('\n') ? text->chopped(1) : *text);
    if (auto text = sysfs(QStringLiteral("block/%1/device/model").arg(name_)))
        product_ = QString::fromLatin1(text->endsWith('\n') ? text->chopped(1) : *text);

    bool ok = false;
    std::size_t limit = 0;
    if (auto kb = sysfs(QStringLiteral("block/%1/queue/max_hw_sectors_kb").arg(name_))) {
        const qulonglong value = kb->trimmed().toULongLong(&ok);
        if (ok && value > 0)
            limit = std::size_t(std::min<qulonglong>(value, 1u << 20)) * 1024;
    }
    // A user buffer that is not page-aligned spans one page more than its size suggests.
    if (auto segments = sysfs(QStringLiteral("block/%1/queue/max_segments").arg(name_))) {
        const qulonglong value = segments->trimmed().toULongLong(&ok);
        const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
        if (ok && value > 1) {
            const std::size_t bySegments = std::size_t(std::min<qulonglong>(value - 1, 1u << 20)) * std::size_t(page);
            limit = limit ? std::min(limit, bySegments) : bySegments;
        }
    }
    if (limit > 0)
        transferLimit_ = limit;
    // The queue's DMA alignment as a mask (Linux 6.2 and later); never less than the 512 bytes that
    // ATAPI and USB drives need, since the padding mask of ATAPI is not shown.
    if (auto mask = sysfs(QStringLiteral("block/%1/queue/dma_alignment").arg(name_))) {
        const qulonglong value = mask->trimmed().toULongLong(&ok);
        if (ok && value < (1u << 20))
            alignment_ = std::max(alignment_, std::size_t(std::bit_ceil(value + 1)));
    }
}

SgioCDTransport::~SgioCDTransport() = default;

std::optional<QByteArray> SgioCDTransport::sysfs(const QString &relative) const {
    return system_.readFile(system_.sysfsRoot + QLatin1Char('/') + relative);
}

std::uint32_t SgioCDTransport::maxSectorsPerCommand(CDReadArea area) const {
    // A command's length is rounded up to the DMA alignment, which must stay within the limit.
    const std::size_t usable = transferLimit_ / alignment_ * alignment_;
    const auto sectors = std::uint32_t(std::clamp<std::size_t>(usable / wireStride(area), 1, 0xFFFFFF));
    // Whole groups for C2, so that only a request's last command needs one made up.
    if (area == CDReadArea::audioWithC2 && sectors >= c2SectorGroup)
        return sectors - sectors % c2SectorGroup;
    return sectors;
}

std::optional<SectorRange> SgioCDTransport::c2GroupOf(std::uint32_t first, std::uint32_t count,
                                                      const std::optional<CDTableOfContents> &toc, SectorRange within) {
    const qint64 begin = first;
    const qint64 end = begin + count;
    const qint64 size = (qint64(count) + c2SectorGroup - 1) / c2SectorGroup * c2SectorGroup;
    // Where a group may reach: the run of audio tracks the request starts in, from sector 0 for the
    // disc's first track (the audio before it reads alike), up to the next data track or the
    // session's lead-out; and what the request itself reaches (a read past the lead-out that starts
    // there). Not the lead-in, not further past a lead-out, not into data tracks.
    qint64 lower = 0;
    qint64 upper = qint64(UINT32_MAX) + 1;
    if (toc) {
        std::optional<SectorRange> run;
        for (std::size_t s = 0; s < toc->sessions.size() && !(run && run->contains(begin)); ++s) {
            const auto &tracks = toc->sessions[s].tracks;
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                if (tracks[i].data || (i > 0 && !tracks[i - 1].data))
                    continue; // not the first track of a run of audio
                std::size_t last = i;
                while (last + 1 < tracks.size() && !tracks[last + 1].data)
                    ++last;
                const SectorRange here(s == 0 && i == 0 ? 0 : tracks[i].start,
                                       last + 1 < tracks.size() ? tracks[last + 1].start : toc->sessions[s].leadOut);
                if (here.contains(begin) || (begin == here.upper && !run)) {
                    run = here;
                    if (here.contains(begin))
                        break;
                }
            }
        }
        if (!run)
            return std::nullopt;
        lower = std::min(run->lower, begin);
        upper = std::max(run->upper, end);
    }
    lower = std::max(lower, within.lower);
    upper = std::min(upper, within.upper);
    // The group of whole multiples that holds the request, else the request onwards; moved back
    // from the end of what reads.
    qint64 start = begin - begin % c2SectorGroup;
    if (start + size < end)
        start = begin;
    start = std::max(std::min(start, upper - size), lower);
    if (start + size > upper)
        return std::nullopt;
    return SectorRange(start, start + size);
}

int SgioCDTransport::resultOf(int ioctlResult, int ioctlErrno, const sg_io_hdr &header, std::size_t &transferred) {
    transferred = 0;
    if (ioctlResult < 0)
        return (ioctlErrno == ENODEV || ioctlErrno == ENXIO) ? ENXIO : EIO;
    if (header.host_status == hostNoConnect || header.host_status == hostBadTarget)
        return ENXIO;
    const std::size_t resid = std::size_t(std::clamp<long long>(header.resid, 0, header.dxfer_len));
    transferred = header.dxfer_len - resid;

    const Sense sense = parseSense(header.sbp, header.sbp ? header.sb_len_wr : 0);
    // Not ready, medium not present; unit attention, not-ready-to-ready change (medium may have changed).
    if (sense.asc == 0x3A || (sense.key == 0x06 && sense.asc == 0x28))
        return ENODEV;
    if (header.host_status != 0)
        return EIO;
    const unsigned short driver = header.driver_status & 0x0F;
    if (driver != 0 && driver != driverSense)
        return EIO;
    const std::uint8_t status = header.status & 0x7E;
    if (status == statusCheckCondition) {
        // No sense or a recovered error: the data arrived.
        if (sense.key != 0x00 && sense.key != 0x01)
            return EIO;
    } else if (status != statusGood) {
        return EIO;
    }
    return 0;
}

int SgioCDTransport::execute(const std::uint8_t *cdb, int cdbLength, void *data, std::size_t length,
                             std::size_t &transferred, bool *refused, std::optional<std::uint32_t> *failedSector,
                             bool *mayHaveChanged) {
    std::uint8_t command[16] = {};
    std::copy(cdb, cdb + cdbLength, command);
    std::uint8_t sense[senseLength];
    sg_io_hdr_t header;
    struct Answer {
        int result;
        int error;
        Sense sense;
        bool checked; // CHECK CONDITION
    };
    auto send = [&] {
        std::fill(std::begin(sense), std::end(sense), 0);
        header = {};
        header.interface_id = 'S';
        header.dxfer_direction = length > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
        header.cmd_len = static_cast<unsigned char>(cdbLength);
        header.mx_sb_len = senseLength;
        header.dxfer_len = static_cast<unsigned int>(length);
        header.dxferp = data;
        header.cmdp = command;
        header.sbp = sense;
        header.timeout = timeoutMs;
        errno = 0;
        Answer answer;
        answer.result = system_.ioctl(descriptor_.get(), SG_IO, &header);
        answer.error = errno;
        answer.sense = parseSense(sense, std::min<int>(header.sb_len_wr, senseLength));
        answer.checked = answer.result >= 0 && (header.status & 0x7E) == statusCheckCondition;
        return answer;
    };
    // The first command after a power-on or a reset reports it instead of being carried out.
    bool resetReported = false;
    auto sendPastReset = [&] {
        Answer answer = send();
        if (answer.checked && answer.sense.key == senseUnitAttention && answer.sense.asc == ascPowerOnOrReset &&
            !resetReported) {
            resetReported = true;
            answer = send();
        }
        return answer;
    };
    // A disc just inserted is spinning up: the drive answers once it can.
    const Answer answer = askUntilReady(readyWait(), sendPastReset, [](const Answer &a) {
        return a.checked && a.sense.key == senseNotReady && a.sense.asc == ascNotReady &&
               a.sense.ascq == ascqBecomingReady;
    });
    const Sense &parsed = answer.sense;
    if (refused)
        *refused = answer.checked && parsed.key == senseIllegalRequest && parsed.asc != ascAddressOutOfRange &&
                   parsed.asc != ascEndOfUserArea;
    if (failedSector)
        *failedSector = answer.checked && parsed.key == senseMediumError ? parsed.information : std::nullopt;
    if (mayHaveChanged)
        *mayHaveChanged = answer.checked && parsed.key == senseUnitAttention && parsed.asc == ascMediumMayHaveChanged;
    return resultOf(answer.result, answer.error, header, transferred);
}

int SgioCDTransport::ask(const std::uint8_t *cdb, int cdbLength, void *data, std::size_t length, std::size_t &transferred) {
    for (int repeated = 0;; ++repeated) {
        bool mayHaveChanged = false;
        const int error = execute(cdb, cdbLength, data, length, transferred, nullptr, nullptr, &mayHaveChanged);
        if (!mayHaveChanged || repeated == CDSameDisc::repeats)
            return error;
    }
}

std::optional<int> SgioCDTransport::readCDForm(CDReadArea area) const {
    const int form = readCDForm_[std::size_t(area)].load(std::memory_order_relaxed);
    return form >= 0 ? std::optional<int>(form) : std::nullopt;
}

int SgioCDTransport::command(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                             std::size_t &transferred) {
    std::atomic<int> &kept = readCDForm_[std::size_t(area)];
    if (const int form = kept.load(std::memory_order_relaxed); form >= 0)
        return commandInForm(form, first, count, area, buffer, transferred, nullptr);
    // Walk the forms while the drive refuses them. Only a whole answer settles the form: an error
    // or a short answer says nothing about the next request.
    int firstError = EIO;
    for (int form = 0; form < readCDFormCount; ++form) {
        bool refused = false;
        const int error = commandInForm(form, first, count, area, buffer, transferred, &refused);
        if (!refused) {
            if (error == 0 && transferred == std::size_t(count) * std::size_t(strideOf(area)))
                kept.store(form, std::memory_order_relaxed);
            return error;
        }
        if (form == 0)
            firstError = error;
    }
    // Refused in every form: the answer to the first.
    transferred = 0;
    return firstError;
}

int SgioCDTransport::commandInForm(int form, std::uint32_t first, std::uint32_t count, CDReadArea area,
                                   std::span<std::byte> buffer, std::size_t &transferred, bool *refused) {
    transferred = 0;
    std::uint8_t cdb[12] = {};
    cdb[0] = readCD;
    cdb[1] = readCDForms[form].sectorType;
    setReadCDRange(cdb, first, count);
    cdb[9] = readCDForms[form].fields | (area == CDReadArea::audioWithC2 ? c2Pointers : 0);
    cdb[10] = area == CDReadArea::subchannel ? rawSubchannel : 0;
    if (area == CDReadArea::audioWithC2 && count % c2SectorGroup != 0)
        return c2CommandInForm(cdb, first, count, buffer, transferred, refused);

    // Every read reaches the drive from a buffer the kernel maps, so that a sector the drive leaves
    // unfilled keeps what the caller's buffer held (CDSector::dmaAlignment): the caller's own
    // when it is aligned, else one of ours holding the same bytes, its length rounded up.
    const std::size_t stride = wireStride(area);
    const std::size_t length = std::size_t(count) * stride;
    if (area != CDReadArea::subchannel && isDMAAligned(buffer.data(), length, alignment_))
        return execute(cdb, sizeof cdb, buffer.data(), length, transferred, refused);
    PageAlignedBuffer wire((length + alignment_ - 1) / alignment_ * alignment_, alignment_);
    std::size_t got = 0;
    if (area != CDReadArea::subchannel) {
        std::memcpy(wire.data(), buffer.data(), length);
        const int error = execute(cdb, sizeof cdb, wire.data(), wire.size(), got, refused);
        transferred = std::min(got, length);
        std::memcpy(buffer.data(), wire.data(), transferred);
        return error;
    }
    // Audio and subchannel arrive together; keep the 96 subchannel bytes of each whole sector.
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(wire.data() + i * stride + CDSector::audioBytes, buffer.data() + i * CDSector::subchannelBytes,
                    CDSector::subchannelBytes);
    const int error = execute(cdb, sizeof cdb, wire.data(), wire.size(), got, refused);
    const std::size_t sectors = std::min(got, length) / stride;
    for (std::size_t i = 0; i < sectors; ++i)
        std::memcpy(buffer.data() + i * CDSector::subchannelBytes, wire.data() + i * stride + CDSector::audioBytes,
                    CDSector::subchannelBytes);
    transferred = sectors * CDSector::subchannelBytes;
    return error;
}

int SgioCDTransport::c2CommandInForm(std::uint8_t *cdb, std::uint32_t first, std::uint32_t count,
                                     std::span<std::byte> buffer, std::size_t &transferred, bool *refused) {
    constexpr std::size_t stride = strideOf(CDReadArea::audioWithC2);
    const std::size_t length = std::size_t(count) * stride;
    // Narrowed to the request's side of a sector around it that fails, so that a damaged neighbour
    // does not take the sectors asked for down with it; damage often comes in runs, so the group
    // keeps off that side altogether: at most two groups fail before the request is sent alone.
    SectorRange within(0, qint64(UINT32_MAX) + 1);
    for (;;) {
        std::optional<SectorRange> group;
        {
            std::lock_guard lock(tocMutex_);
            group = c2GroupOf(first, count, toc_, within);
        }
        if (!group)
            break;
        const std::size_t groupLength = std::size_t(group->count()) * stride;
        const std::size_t wireLength = (groupLength + alignment_ - 1) / alignment_ * alignment_;
        if (wireLength > transferLimit_)
            break;
        // In the middle of a buffer of ours, so that an unfilled sector keeps the caller's bytes.
        const std::size_t before = std::size_t(first - group->lower) * stride;
        PageAlignedBuffer wire(wireLength, alignment_);
        std::memcpy(wire.data() + before, buffer.data(), length);
        setReadCDRange(cdb, std::uint32_t(group->lower), std::uint32_t(group->count()));
        std::size_t got = 0;
        std::optional<std::uint32_t> failedAt;
        const int error = execute(cdb, 12, wire.data(), wire.size(), got, refused, &failedAt);
        const bool around = failedAt && group->contains(*failedAt) && !(*failedAt >= first && *failedAt - first < count);
        if (error != EIO || (refused && *refused) || (failedAt && !around)) {
            transferred = std::min(length, got > before ? std::min(got, groupLength) - before : 0);
            std::memcpy(buffer.data(), wire.data() + before, transferred);
            return error;
        }
        // A failure that names no sector (an address the drive does not read) says nothing about
        // the sectors asked for either.
        if (!around)
            break;
        if (*failedAt < first)
            within.lower = first;
        else
            within.upper = qint64(first) + count;
    }
    // At its own length, which libata moves by PIO; the kernel copies it through a buffer of its own.
    setReadCDRange(cdb, first, count);
    return execute(cdb, 12, buffer.data(), length, transferred, refused);
}

std::optional<std::uint64_t> SgioCDTransport::mediumID() {
    auto status = [this] {
        return system_.ioctl(descriptor_.get(), CDROM_DRIVE_STATUS, reinterpret_cast<void *>(CDSL_CURRENT));
    };
    // "Not ready" is a disc spinning up, not a missing one.
    if (askUntilReady(readyWait(), status, [](int answer) { return answer == CDS_DRIVE_NOT_READY; }) != CDS_DISC_OK)
        return std::nullopt;
    // The kernel raises the disk sequence number at every medium change it notices.
    return diskSequence().value_or(0);
}

std::optional<std::uint64_t> SgioCDTransport::diskSequence() const {
    if (auto text = sysfs(QStringLiteral("block/%1/diskseq").arg(name_))) {
        bool ok = false;
        const qulonglong value = text->trimmed().toULongLong(&ok);
        if (ok)
            return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SgioCDTransport::noticedMediumID() {
    // Kernels before 5.15 have no disk sequence number: only the status check tells.
    if (const auto sequence = diskSequence())
        return sequence;
    return mediumID();
}

int SgioCDTransport::eject() {
    errno = 0;
    if (system_.ioctl(descriptor_.get(), CDROMEJECT, nullptr) == 0)
        return 0;
    const int error = errno ? errno : EIO;
    if (error != EBUSY)
        return error;
    // The kernel refuses while any other process has the drive open (a desktop CD handler, a
    // player, a program polling it); the drive does not. START STOP UNIT with LoEj set and Start
    // clear, which a read-only open may send.
    constexpr std::uint8_t startStopUnit = 0x1B;
    constexpr std::uint8_t loadEject = 0x02;
    const std::uint8_t cdb[6] = {startStopUnit, 0, 0, 0, loadEject, 0};
    std::size_t transferred = 0;
    const int result = execute(cdb, sizeof cdb, nullptr, 0, transferred);
    // A drive that refuses (medium removal prevented by the program that holds it) is still busy.
    return result == 0 || result == ENODEV || result == ENXIO ? result : EBUSY;
}

int SgioCDTransport::readTocFormat(std::uint8_t format, bool msf, std::vector<std::uint8_t> &data, std::size_t &length) {
    constexpr std::size_t allocation = 4096;
    // The full TOC from session 1; the others from the first track or session.
    const std::uint8_t cdb[10] = {readTOC, std::uint8_t(msf ? 0x02 : 0x00), format, 0, 0, 0,
                                  std::uint8_t(format == 0x02 ? 0x01 : 0x00), std::uint8_t(allocation >> 8),
                                  std::uint8_t(allocation & 0xFF), 0};
    data.assign(allocation, 0);
    std::size_t got = 0;
    if (const int error = ask(cdb, sizeof cdb, data.data(), data.size(), got))
        return error;
    if (got < 4)
        return EIO;
    length = std::min<std::size_t>(got, 2 + ((std::size_t(data[0]) << 8) | data[1]));
    return 0;
}

int SgioCDTransport::readTrackList(std::vector<CDTableOfContents::Track> &tracks, qint64 &leadOut) {
    auto address = [](const std::uint8_t *d) {
        return qint64(std::int32_t(std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3]));
    };
    // Format 0: every track of every session, then the lead-out of the last session (AAh).
    std::vector<std::uint8_t> data;
    std::size_t length = 0;
    if (const int error = readTocFormat(0x00, false, data, length))
        return error;
    tracks.clear();
    std::optional<qint64> found;
    for (std::size_t at = 4; at + 8 <= length; at += 8) {
        const std::uint8_t *d = data.data() + at;
        const int control = d[1] & 0x0F;
        const int point = d[2];
        if (point >= 1 && point <= 99)
            tracks.push_back({point, address(d + 4), (control & 0x04) != 0, (control & 0x01) != 0});
        else if (point == 0xAA)
            found = address(d + 4);
    }
    if (tracks.empty() || !found)
        return EIO;
    leadOut = *found;
    return 0;
}

int SgioCDTransport::readTableOfContents(CDTableOfContents &toc) {
    const int error = readDriveTableOfContents(toc);
    if (error == 0) {
        std::lock_guard lock(tocMutex_);
        toc_ = toc;
    }
    return error;
}

int SgioCDTransport::readDriveTableOfContents(CDTableOfContents &toc) {
    std::vector<std::uint8_t> data;
    std::size_t length = 0;
    const int fullError = readTocFormat(0x02, true, data, length);
    if (fullError == ENODEV || fullError == ENXIO)
        return fullError;
    const auto binary = fullError == 0 ? fullTableOf(data.data(), length, false) : std::nullopt;

    // The track list to hold the full TOC against: some drives answer the full TOC in BCD, or with
    // the bytes of another format, and such an answer can look like a table of contents.
    std::vector<CDTableOfContents::Track> tracks;
    qint64 leadOut = 0;
    const int listError = readTrackList(tracks, leadOut);
    if (listError == ENODEV || listError == ENXIO)
        return listError;
    if (listError != 0) {
        if (!binary)
            return fullError != 0 ? fullError : listError;
        toc = *binary; // nothing to compare with
        return 0;
    }
    if (binary && agrees(*binary, tracks, leadOut)) {
        toc = *binary;
        return 0;
    }
    const auto bcd = fullError == 0 ? fullTableOf(data.data(), length, true) : std::nullopt;
    if (bcd && agrees(*bcd, tracks, leadOut)) {
        toc = *bcd;
        return 0;
    }
    // Older drives and some USB bridges refuse the full TOC or garble it; some give the first
    // session only.
    CDTableOfContents fallback;
    const int fallbackError = readTracksAndLastSession(std::move(tracks), leadOut, fallback);
    if (fallbackError == ENODEV || fallbackError == ENXIO)
        return fallbackError;
    if (fallbackError != 0)
        return fullError != 0 ? fullError : fallbackError;
    for (const auto &full : {binary, bcd})
        if (full)
            takeLeadOuts(fallback, *full);
    toc = std::move(fallback);
    return 0;
}

int SgioCDTransport::readTracksAndLastSession(std::vector<CDTableOfContents::Track> tracks, qint64 leadOut,
                                              CDTableOfContents &toc) {
    // Format 1: the last session's number and its first track. Without it a data track after
    // the audio is taken for a second session, as on every Enhanced CD.
    std::vector<std::uint8_t> data;
    std::size_t length = 0;
    int lastSession = 1;
    std::optional<int> firstOfLast;
    if (const int error = readTocFormat(0x01, false, data, length); error == 0 && length >= 12) {
        lastSession = std::max<int>(1, data[3]);
        firstOfLast = data[6];
    } else if (error == ENODEV || error == ENXIO) {
        return error;
    } else if (tracks.size() > 1 && tracks.back().data && !tracks[tracks.size() - 2].data) {
        lastSession = 2;
        firstOfLast = tracks.back().number;
    }

    CDTableOfContents result;
    const auto split = std::find_if(tracks.begin(), tracks.end(), [&](const auto &track) {
        return lastSession > 1 && firstOfLast && track.number == *firstOfLast;
    });
    if (split == tracks.begin() || split == tracks.end()) {
        result.sessions.push_back({1, leadOut, std::move(tracks)});
    } else {
        result.sessions.push_back({1, split->start - sessionGap, {tracks.begin(), split}});
        result.sessions.push_back({lastSession, leadOut, {split, tracks.end()}});
    }
    if (!isPlausible(result))
        return EIO;
    toc = std::move(result);
    return 0;
}

std::optional<std::uint32_t> SgioCDTransport::bufferKilobytesOf(const std::uint8_t *answer, std::size_t length) {
    constexpr std::size_t header = 8; // mode parameter header of MODE SENSE(10)
    constexpr std::uint8_t capabilitiesPage = 0x2A;
    if (length < header)
        return std::nullopt;
    const std::size_t stated = std::min<std::size_t>(length, 2 + ((std::size_t(answer[0]) << 8) | answer[1]));
    const std::size_t page = header + ((std::size_t(answer[6]) << 8) | answer[7]);
    // Bytes 12 and 13 of the page, which must be long enough to hold them.
    if (page + 14 > stated || (answer[page] & 0x3F) != capabilitiesPage || answer[page + 1] < 12)
        return std::nullopt;
    const std::uint32_t kilobytes = (std::uint32_t(answer[page + 12]) << 8) | answer[page + 13];
    if (kilobytes == 0)
        return std::nullopt;
    return kilobytes;
}

std::optional<std::uint32_t> SgioCDTransport::bufferKilobytes() {
    constexpr std::uint8_t modeSense10 = 0x5A;
    constexpr std::uint8_t disableBlockDescriptors = 0x08;
    constexpr std::size_t allocation = 256;
    const std::uint8_t cdb[10] = {modeSense10, disableBlockDescriptors, 0x2A, 0, 0, 0, 0,
                                  std::uint8_t(allocation >> 8), std::uint8_t(allocation & 0xFF), 0};
    std::uint8_t data[allocation] = {};
    std::size_t got = 0;
    if (ask(cdb, sizeof cdb, data, sizeof data, got) != 0)
        return std::nullopt;
    return bufferKilobytesOf(data, got);
}

bool SgioCDTransport::isGone() {
    errno = 0;
    if (system_.ioctl(descriptor_.get(), CDROM_DRIVE_STATUS, reinterpret_cast<void *>(CDSL_CURRENT)) >= 0)
        return false;
    return errno == ENODEV || errno == ENXIO;
}

} // namespace tavro
