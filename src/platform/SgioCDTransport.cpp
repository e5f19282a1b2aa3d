#include "platform/SgioCDTransport.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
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
constexpr std::uint8_t expectCDDA = 0x01 << 2;  // expected sector type field of byte 1
constexpr std::uint8_t userData = 0x10;         // byte 9
constexpr std::uint8_t c2Pointers = 0x02;       // byte 9, C2 error field 01b: 294 bytes
constexpr std::uint8_t rawSubchannel = 0x01;    // byte 10: raw P-W

constexpr int senseLength = 32;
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
};

Sense parseSense(const std::uint8_t *sense, int length) {
    Sense result;
    if (length < 1)
        return result;
    const int response = sense[0] & 0x7F;
    if ((response == 0x70 || response == 0x71) && length >= 3) {
        result.key = sense[2] & 0x0F;
        if (length >= 13)
            result.asc = sense[12];
    } else if ((response == 0x72 || response == 0x73) && length >= 2) {
        result.key = sense[1] & 0x0F;
        if (length >= 3)
            result.asc = sense[2];
    }
    return result;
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
}

SgioCDTransport::~SgioCDTransport() = default;

std::optional<QByteArray> SgioCDTransport::sysfs(const QString &relative) const {
    return system_.readFile(system_.sysfsRoot + QLatin1Char('/') + relative);
}

std::uint32_t SgioCDTransport::maxSectorsPerCommand(CDReadArea area) const {
    return std::uint32_t(std::clamp<std::size_t>(transferLimit_ / wireStride(area), 1, 0xFFFFFF));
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
                             std::size_t &transferred) {
    std::uint8_t command[16] = {};
    std::copy(cdb, cdb + cdbLength, command);
    std::uint8_t sense[senseLength] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = SG_DXFER_FROM_DEV;
    header.cmd_len = static_cast<unsigned char>(cdbLength);
    header.mx_sb_len = senseLength;
    header.dxfer_len = static_cast<unsigned int>(length);
    header.dxferp = data;
    header.cmdp = command;
    header.sbp = sense;
    header.timeout = timeoutMs;
    errno = 0;
    const int result = system_.ioctl(descriptor_.get(), SG_IO, &header);
    const int savedErrno = errno;
    return resultOf(result, savedErrno, header, transferred);
}

int SgioCDTransport::command(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                             std::size_t &transferred) {
    transferred = 0;
    std::uint8_t cdb[12] = {};
    cdb[0] = readCD;
    cdb[1] = expectCDDA;
    cdb[2] = std::uint8_t(first >> 24);
    cdb[3] = std::uint8_t(first >> 16);
    cdb[4] = std::uint8_t(first >> 8);
    cdb[5] = std::uint8_t(first);
    cdb[6] = std::uint8_t(count >> 16);
    cdb[7] = std::uint8_t(count >> 8);
    cdb[8] = std::uint8_t(count);
    cdb[9] = userData | (area == CDReadArea::audioWithC2 ? c2Pointers : 0);
    cdb[10] = area == CDReadArea::subchannel ? rawSubchannel : 0;

    if (area != CDReadArea::subchannel)
        return execute(cdb, sizeof cdb, buffer.data(), std::size_t(count) * wireStride(area), transferred);

    // Audio and subchannel arrive together; keep the 96 subchannel bytes of each whole sector.
    const std::size_t stride = wireStride(area);
    std::vector<std::byte> wire(std::size_t(count) * stride);
    std::size_t got = 0;
    const int error = execute(cdb, sizeof cdb, wire.data(), wire.size(), got);
    const std::size_t sectors = got / stride;
    for (std::size_t i = 0; i < sectors; ++i)
        std::copy_n(wire.data() + i * stride + CDSector::audioBytes, CDSector::subchannelBytes,
                    buffer.data() + i * CDSector::subchannelBytes);
    transferred = sectors * CDSector::subchannelBytes;
    return error;
}

std::optional<std::uint64_t> SgioCDTransport::mediumID() {
    const int status = system_.ioctl(descriptor_.get(), CDROM_DRIVE_STATUS, reinterpret_cast<void *>(CDSL_CURRENT));
    if (status != CDS_DISC_OK)
        return std::nullopt;
    // The kernel raises the disk sequence number at every medium change it notices.
    if (auto text = sysfs(QStringLiteral("block/%1/diskseq").arg(name_))) {
        bool ok = false;
        const qulonglong value = text->trimmed().toULongLong(&ok);
        if (ok)
            return value;
    }
    return 0;
}

int SgioCDTransport::eject() {
    if (system_.ioctl(descriptor_.get(), CDROMEJECT, nullptr) != 0)
        return errno ? errno : EIO;
    return 0;
}

int SgioCDTransport::readTableOfContents(CDTableOfContents &toc) {
    constexpr std::size_t allocation = 4096;
    std::uint8_t cdb[10] = {readTOC, 0x02 /* MSF */, 0x02 /* full TOC */, 0, 0, 0, 0x01 /* from session 1 */,
                            std::uint8_t(allocation >> 8), std::uint8_t(allocation & 0xFF), 0};
    std::vector<std::uint8_t> data(allocation);
    std::size_t got = 0;
    if (const int error = execute(cdb, sizeof cdb, data.data(), data.size(), got))
        return error;
    if (got < 4)
        return EIO;
    const std::size_t length = std::min<std::size_t>(got, 2 + ((std::size_t(data[0]) << 8) | data[1]));

    std::map<int, CDTableOfContents::Session> sessions;
    for (std::size_t at = 4; at + 11 <= length; at += 11) {
        const std::uint8_t *d = data.data() + at;
        const int session = d[0];
        const int adr = d[1] >> 4;
        const int control = d[1] & 0x0F;
        const int point = d[3];
        if (adr != 1 || session < 1)
            continue;
        const qint64 address = (qint64(d[8]) * 60 + d[9]) * 75 + d[10] - 150;
        auto &entry = sessions[session];
        entry.number = session;
        if (point >= 1 && point <= 99)
            entry.tracks.push_back({point, address, (control & 0x04) != 0, (control & 0x01) != 0});
        else if (point == 0xA2)
            entry.leadOut = address;
    }
    if (sessions.empty())
        return EIO;
    CDTableOfContents result;
    for (auto &[number, session] : sessions) {
        std::stable_sort(session.tracks.begin(), session.tracks.end(),
                         [](const auto &a, const auto &b) { return a.number < b.number; });
        result.sessions.push_back(std::move(session));
    }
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
    if (execute(cdb, sizeof cdb, data, sizeof data, got) != 0)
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
