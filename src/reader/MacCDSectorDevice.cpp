#include "reader/MacCDSectorDevice.h"

#include "common/Errors.h"
#include "common/SafeFile.h"
#include "platform/CDSameDisc.h"
#include "platform/MountTable.h"
#include "platform/OpticalDrive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavro::MacCDSectorDevice {

namespace {

// The highest errno Linux defines; anything else the drive layer gives becomes EIO.
constexpr int highestErrno = 133;

[[noreturn]] void fail(int code) { throw PosixError(code > 0 && code <= highestErrno ? code : EIO); }

// A request's first sector and count, or EINVAL.
std::pair<std::uint32_t, std::uint32_t> checkedRequest(SectorRange sectors) {
    if (sectors.lower < 0 || sectors.count() < 1 || sectors.count() > Device::maxSectors ||
        sectors.upper > qint64(UINT32_MAX) + 1)
        throw PosixError(EINVAL);
    return {std::uint32_t(sectors.lower), std::uint32_t(sectors.count())};
}

// A buffer of `count` sectors of `area`, each holding the pattern that tells an unfilled sector.
// Page-aligned, so that the kernel maps it into the transfer rather than copying through a
// zero-filled buffer, where the pattern would be lost.
PageAlignedBuffer patterned(std::uint32_t count, CDReadArea area) {
    PageAlignedBuffer bytes(std::size_t(count) * std::size_t(strideOf(area)));
    fillUnfilledPattern(bytes.span(), area);
    return bytes;
}

// A driver that reports a complete transfer but leaves a sector untouched passes the pattern off
// as data; such a request is a short transfer.
void requireFilled(const PageAlignedBuffer &bytes, CDReadArea area) {
    if (holdsUnfilledSector(bytes.span(), area))
        throw PosixError(EIO);
}

// The disc as the device's copies last found it; under the watch's lock.
CDSameDisc::Held &heldOf(const Device &device) {
    Device::Watch &watch = *device.watch;
    if (!watch.started) {
        watch.held.medium = device.mediaID;
        if (device.tableOfContents)
            watch.held.toc = *device.tableOfContents;
        watch.started = true;
    }
    return watch.held;
}

// A request's result, remembered for good when it found the disc changed or gone.
int settled(const Device &device, int error) {
    if (isDiscGone(error))
        device.watch->lost = error;
    return error;
}

// 0 while the drive holds the disc, else the errno; under the watch's lock. The identity the
// kernel noticed costs no command; only a raised one has the disc looked at.
int presence(const Device &device) {
    if (device.watch->lost)
        return device.watch->lost;
    if (!device.handle)
        return ENODEV;
    CDSameDisc::Held &held = heldOf(device);
    if (!held.inDoubt && device.handle->noticedMediumID() == std::optional<std::uint64_t>(held.medium))
        return 0;
    if (device.tableOfContents)
        return settled(device, CDSameDisc::verify(*device.handle, held));
    // Without the table of contents nothing tells the same disc from another.
    return settled(device, device.handle->mediumID() == std::optional<std::uint64_t>(held.medium)
                               ? 0
                               : CDSameDisc::notHeld(*device.handle));
}

// Sends one request into `bytes`, between two looks at the disc; under the watch's lock. One that
// the drive refuses as "medium may have changed" is sent again while the drive holds the disc the
// device was opened on, each time from the pattern again: a refused request may have left anything
// in the buffer.
template <class Send>
void request(const Device &device, const PageAlignedBuffer &bytes, CDReadArea area, Send send) {
    if (const int error = presence(device))
        fail(error);
    const int error = device.tableOfContents
                          ? CDSameDisc::runRead(*device.handle, heldOf(device), bytes.span(), area, send)
                          : send();
    if (error)
        fail(settled(device, error));
    requireFilled(bytes, area);
    // Data read from a medium that has gone or changed meanwhile is not the disc's.
    if (const int error = presence(device))
        fail(error);
}

QByteArray copyOf(const PageAlignedBuffer &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace

std::optional<Device> Device::open(const QString &volume) {
    try {
        const auto mount = platform::MountTable::holding(platform::MountTable::read(), SafeFile::canonicalPath(volume));
        if (!mount)
            return std::nullopt;
        const auto name = platform::OpticalDrive::wholeDiscName(mount->source);
        if (!name)
            return std::nullopt;
        int error = 0;
        auto transport = openCDTransport(platform::OpticalDrive::devicePath(*name), error);
        if (!transport)
            return std::nullopt;
        const auto medium = transport->mediumID();
        if (!medium)
            return std::nullopt;
        Device device{std::move(transport), *name, *medium, {}, {}, {}};
        device.vendor = device.handle->vendor().trimmed();
        device.product = device.handle->product().trimmed();
        device.bufferKilobytes = device.handle->bufferKilobytes();
        if (CDTableOfContents toc; device.handle->readTableOfContents(toc) == 0)
            device.tableOfContents = std::move(toc);
        if (!device.isPresent())
            return std::nullopt;
        return device;
    } catch (...) {
        return std::nullopt;
    }
}

QString Device::name() const {
    QStringList parts;
    if (!vendor.isEmpty())
        parts << vendor;
    if (!product.isEmpty())
        parts << product;
    return parts.join(QLatin1Char(' '));
}

bool Device::isPresent() const {
    std::lock_guard lock(watch->mutex);
    return presence(*this) == 0;
}

void Device::requirePresent() const {
    std::lock_guard lock(watch->mutex);
    if (const int error = presence(*this))
        fail(error);
}

namespace {

// transfer() without the copy out of the page-aligned buffer.
PageAlignedBuffer transferred(const Device &device, SectorRange sectors, bool c2) {
    const auto [first, count] = checkedRequest(sectors);
    const CDReadArea area = c2 ? CDReadArea::audioWithC2 : CDReadArea::audio;
    PageAlignedBuffer buffer = patterned(count, area);
    std::lock_guard lock(device.watch->mutex);
    request(device, buffer, area, [&] { return TavroCDReadSectors(device.handle.get(), first, count, c2, buffer.data()); });
    return buffer;
}

} // namespace

QByteArray Device::transfer(SectorRange sectors, bool c2) const {
    return copyOf(transferred(*this, sectors, c2));
}

std::vector<SecureCDReader::Sector> Device::read(SectorRange sectors, bool c2, bool swap) const {
    const PageAlignedBuffer buffer = transferred(*this, sectors, c2);
    const char *bytes = reinterpret_cast<const char *>(buffer.data());
    const qsizetype stride = strideOf(c2 ? CDReadArea::audioWithC2 : CDReadArea::audio);
    std::vector<SecureCDReader::Sector> result;
    result.reserve(std::size_t(sectors.count()));
    for (qint64 i = 0; i < sectors.count(); ++i) {
        const qsizetype at = qsizetype(i) * stride;
        SecureCDReader::Sector sector;
        sector.audio = QByteArray(bytes + at, CDSector::audioBytes);
        if (swap)
            swapBytePairs(sector.audio.data(), std::size_t(sector.audio.size()));
        if (c2) {
            const char *flags = bytes + at + CDSector::audioBytes;
            sector.reportedError = std::any_of(flags, flags + CDSector::c2Bytes, [](char b) { return b != 0; });
        }
        result.push_back(std::move(sector));
    }
    return result;
}

QByteArray Device::subchannel(SectorRange sectors) const {
    const auto [first, count] = checkedRequest(sectors);
    const PageAlignedBuffer buffer = patterned(count, CDReadArea::subchannel);
    std::lock_guard lock(watch->mutex);
    request(*this, buffer, CDReadArea::subchannel,
            [&] { return TavroCDReadSubchannel(handle.get(), first, count, buffer.data()); });
    return copyOf(buffer);
}

qint64 Device::displacementBudget() const {
    return SecureCDReader::displacementSectors(SecureCDReader::bufferSectors(bufferKilobytes));
}

qint64 Device::displaceCache(SectorRange around, SectorRange program, const BlockingAudioWork::Cancellation &cancellation) const {
    // The audio before the program (sector 0 up to track 1) reads like the program itself.
    const qint64 lo = 0;
    const qint64 hi = program.upper;
    // The sectors around the displaced ones stay unread: reading them would refill the cache with them.
    constexpr qint64 side = SecureCDReader::displacementGap / 2;
    static_assert(SecureCDReader::displacementGap == 2 * side + 1);
    std::array<SectorRange, 2> regions = {SectorRange(lo, std::max(lo, std::min(hi, around.lower - side))),
                                          SectorRange(std::min(std::max(around.upper + side, lo), hi), hi)};
    std::stable_sort(regions.begin(), regions.end(), [](const SectorRange &a, const SectorRange &b) {
        return a.count() > b.count();
    });
    // Only sectors that were read count toward the budget: a failed request is made up for by
    // reading further, but once only, so that a damaged stretch does not multiply the work.
    const qint64 budget = displacementBudget();
    qint64 read = 0;
    qint64 failed = 0;
    for (const SectorRange &region : regions) {
        for (qint64 at = region.lower; at < region.upper && read < budget;) {
            cancellation.check();
            const SectorRange request(at, std::min({at + maxSectors, region.upper, at + budget - read}));
            try {
                transferred(*this, request, false);
                read += request.count();
            } catch (const PosixError &error) {
                if (isDiscGone(error.code()))
                    throw;
                failed += request.count();
                if (failed > SecureCDReader::displacementMargin)
                    return read;
            }
            at = request.upper;
        }
    }
    return read;
}

QByteArray swapped(const QByteArray &bytes) {
    QByteArray result = bytes;
    swapBytePairs(result.data(), std::size_t(result.size()));
    return result;
}

} // namespace tavro::MacCDSectorDevice
