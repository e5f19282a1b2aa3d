/*
 * Carries raw sector reads from the C-style entry points down to a drive's own command(), and
 * decides which kind of drive a device path opens. Entry points and CDTransport::read check their
 * arguments before anything is sent, then read cuts the request into commands the drive can carry.
 * A short transfer is success with a smaller byte count in read, but EIO at the entry points. The
 * pattern functions work as a pair around a read: fill the buffer first, look for untouched
 * sectors afterwards, with the same area both times.
 */
#include "platform/CDTransport.h"

#include "platform/LinuxSystem.h"
#include "platform/SgioCDTransport.h"
#include "platform/SimulatedCDDrive.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace tavro {

PageAlignedBuffer::PageAlignedBuffer(std::size_t size, std::size_t atLeast) : size_(size) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // Page size and a power-of-two minimum: the larger is a multiple of the smaller, so one
    // alignment meets both. With 4096, a size of 5000 allocates 8192 bytes, while size() still
    // says 5000.
    const std::size_t alignment = std::max(page > 0 ? std::size_t(page) : 4096, atLeast);
    // aligned_alloc wants a multiple of the alignment, and at least one page.
    const std::size_t rounded = std::max<std::size_t>(1, (size + alignment - 1) / alignment) * alignment;
    data_.reset(static_cast<std::byte *>(std::aligned_alloc(alignment, rounded)));
    if (!data_)
        throw std::bad_alloc();
}

void PageAlignedBuffer::Free::operator()(std::byte *bytes) const { std::free(bytes); }

namespace {

const QByteArray &patternOf(CDReadArea area) {
    auto make = [](qsizetype size) {
        QByteArray bytes(size, Qt::Uninitialized);
        quint64 state = 0x7461766F72ull;
        for (qsizetype i = 0; i < size; ++i) {
            // Unsigned arithmetic wraps, which the generator relies on; the top byte is taken
            // because the low bits repeat after short periods.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            bytes[i] = char(state >> 56);
        }
        return bytes;
    };
    static const QByteArray audio = make(strideOf(CDReadArea::audio));
    static const QByteArray withC2 = make(strideOf(CDReadArea::audioWithC2));
    static const QByteArray subchannel = make(strideOf(CDReadArea::subchannel));
    return area == CDReadArea::audio ? audio : area == CDReadArea::audioWithC2 ? withC2 : subchannel;
}

} // namespace

void fillUnfilledPattern(std::span<std::byte> buffer, CDReadArea area) {
    const QByteArray &pattern = patternOf(area);
    const std::size_t stride = std::size_t(pattern.size());
    for (std::size_t at = 0; at + stride <= buffer.size(); at += stride)
        std::memcpy(buffer.data() + at, pattern.constData(), stride);
}

// One changed byte is enough for a sector to count as arrived. A tail shorter than a stride is
// neither filled nor checked.
bool holdsUnfilledSector(std::span<const std::byte> buffer, CDReadArea area) {
    const QByteArray &pattern = patternOf(area);
    const std::size_t stride = std::size_t(pattern.size());
    for (std::size_t at = 0; at + stride <= buffer.size(); at += stride)
        if (std::memcmp(buffer.data() + at, pattern.constData(), stride) == 0)
            return true;
    return false;
}

CDTransport::~CDTransport() = default;

int CDTransport::read(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                      std::size_t &transferred) {
    transferred = 0;
    const std::size_t stride = strideOf(area);
    // Dividing the buffer size avoids an overflowing product. The sum is taken in 64 bits and may
    // reach 2^32, so sector UINT32_MAX itself can still be read.
    if (count == 0 || buffer.size() / stride < count || std::uint64_t(first) + count > std::uint64_t(UINT32_MAX) + 1)
        return EINVAL;
    // At least 1, or a limit of 0 would keep the loop from advancing. With a limit of 27, 60
    // sectors go out as 27, 27 and 6.
    const std::uint32_t perCommand = std::max<std::uint32_t>(1, maxSectorsPerCommand(area));
    std::uint32_t done = 0;
    while (done < count) {
        const std::uint32_t n = std::min(perCommand, count - done);
        const std::size_t wanted = std::size_t(n) * stride;
        std::size_t got = 0;
        const int error = command(first + done, n, area, buffer.subspan(std::size_t(done) * stride, wanted), got);
        // Bytes of earlier commands stay counted in `transferred`; those of the failed one are
        // not.
        if (error != 0)
            return error;
        transferred += std::min(got, wanted);
        if (got < wanted)
            return 0; // short: the caller sees fewer bytes than it asked for
        done += n;
    }
    return 0;
}

std::shared_ptr<CDTransport> openCDTransport(const QString &devicePath, int &error) {
    if (auto drive = SimulatedCDDrive::attached(devicePath)) {
        error = 0;
        return drive->open();
    }
    SgioCDTransport::System system;
    system.sysfsRoot = platform::system().sys;
    return SgioCDTransport::open(devicePath, error, std::move(system));
}

static int readRaw(CDTransport *transport, std::uint32_t first, std::uint32_t count, CDReadArea area, void *buffer) {
    if (!transport || !buffer || count == 0)
        return EINVAL;
    const std::size_t length = std::size_t(count) * strideOf(area);
    std::size_t transferred = 0;
    const int error = transport->read(first, count, area, {static_cast<std::byte *>(buffer), length}, transferred);
    if (error != 0)
        return error;
    return transferred == length ? 0 : EIO;
}

int TavroCDReadSectors(CDTransport *transport, std::uint32_t first, std::uint32_t count, bool c2, void *buffer) {
    return readRaw(transport, first, count, c2 ? CDReadArea::audioWithC2 : CDReadArea::audio, buffer);
}

int TavroCDReadSubchannel(CDTransport *transport, std::uint32_t first, std::uint32_t count, void *buffer) {
    return readRaw(transport, first, count, CDReadArea::subchannel, buffer);
}

} // namespace tavro
