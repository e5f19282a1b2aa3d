#pragma once
// The drive interface under the raw CD device (reader/MacCDSectorDevice.h): one object per opened
// drive. Two implementations: a real drive through SG_IO (SgioCDTransport.h) and the simulated
// drive that tests and demos use (SimulatedCDDrive.h). openCDTransport() picks the right one for a
// device path.
//
// Conventions:
//  - Sector numbers are logical addresses (table-of-contents block - 150).
//  - Every failure is an errno value, never an exception: ENODEV when the medium is missing or was
//    changed, ENXIO when the drive itself is gone, EIO for every other failed read, time-out or
//    short transfer, EINVAL for impossible arguments.
//  - A transport may be used from any thread, one call at a time per object; the simulated drive
//    is fully thread-safe.
//  - The object owns the open device; destroying it closes the device. Share it through
//    std::shared_ptr so that the last holder closes it.
#include "platform/SectorRange.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace tavro {

namespace CDSector {
inline constexpr int audioBytes = 2352;     // 588 stereo frames of two 16-bit samples
inline constexpr int framesPerSector = 588;
inline constexpr int c2Bytes = 294;         // one C2 error bit per audio byte
inline constexpr int subchannelBytes = 96;  // raw P-W subchannel
// A request of the raw device never asks for more.
inline constexpr int maxSectorsPerRequest = 256;
// The kernel maps an SG_IO buffer straight into the transfer only when its address and its length
// (dxfer_len) are multiples of the queue's DMA alignment (512 bytes for ATAPI and USB drives);
// otherwise the data goes through a zero-filled buffer of the kernel's own, and bytes the drive never
// wrote arrive as zeros. dxfer_len may be longer than the command's data: the drive sends what the
// command asks for and the rest is residue, so any command can be given a length that is mapped.
inline constexpr std::size_t dmaAlignment = 512;
} // namespace CDSector

// A raw read buffer that starts on a page boundary, or on a multiple of `alignment` when that is
// larger (a power of two; see CDSector::dmaAlignment). Not copyable.
class PageAlignedBuffer {
public:
    explicit PageAlignedBuffer(std::size_t size, std::size_t alignment = 0);
    std::byte *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::byte> span() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(std::byte *bytes) const;
    };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t size_ = 0;
};

// Whether the kernel would map a transfer of `length` bytes at `address` rather than copy it.
inline bool isDMAAligned(const void *address, std::size_t length, std::size_t alignment = CDSector::dmaAlignment) {
    return (reinterpret_cast<std::uintptr_t>(address) | length) % alignment == 0;
}

// What a read delivers per sector, sectors back to back in disc order.
enum class CDReadArea {
    audio,       // 2,352 bytes of CD-DA audio in the drive's sample byte order
    audioWithC2, // the same 2,352 bytes followed by the 294 bytes of C2 error pointers
    subchannel,  // the 96 raw P-W subchannel bytes (bit 7 of each byte is P, bit 6 is Q)
};

// Exchanges the two bytes of every 16-bit word in place (an odd last byte stays): the change
// between big- and little-endian samples. Eight bytes at a time.
inline void swapBytePairs(void *data, std::size_t size) {
    auto *bytes = static_cast<unsigned char *>(data);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        word = ((word & 0x00FF00FF00FF00FFull) << 8) | ((word >> 8) & 0x00FF00FF00FF00FFull);
        std::memcpy(bytes + i, &word, 8);
    }
    for (; i + 1 < size; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

// Between two looks at a drive that is becoming ready, when it is waited for this long.
inline std::chrono::milliseconds readyPollInterval(std::chrono::milliseconds wait) {
    return std::clamp(wait / 40, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
}

// Asks again, `interval` apart, while `pending(answer)` holds and `wait` has not passed since the
// first ask; returns the last answer. Blocks.
template <class Ask, class Pending>
auto askWhile(std::chrono::milliseconds wait, std::chrono::milliseconds interval, Ask ask, Pending pending) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto answer = ask();
    while (pending(answer) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(interval);
        answer = ask();
    }
    return answer;
}

// askWhile for a drive that is becoming ready (a disc spinning up), looked at every
// readyPollInterval(wait).
template <class Ask, class BecomingReady>
auto askUntilReady(std::chrono::milliseconds wait, Ask ask, BecomingReady becomingReady) {
    return askWhile(wait, readyPollInterval(wait), std::move(ask), std::move(becomingReady));
}

// Bytes per sector of each area.
constexpr int strideOf(CDReadArea area) {
    switch (area) {
    case CDReadArea::audio:
        return CDSector::audioBytes;
    case CDReadArea::audioWithC2:
        return CDSector::audioBytes + CDSector::c2Bytes;
    case CDReadArea::subchannel:
        return CDSector::subchannelBytes;
    }
    return CDSector::audioBytes;
}

// What a raw read buffer holds before a request: per sector of `area` a fixed run of pseudo-random
// bytes that no drive delivers by chance, where zeros would pass for digital silence. A sector that
// still holds all of it after a request reported complete never arrived.
void fillUnfilledPattern(std::span<std::byte> buffer, CDReadArea area);
// Whether any whole sector of `buffer` still holds the pattern.
bool holdsUnfilledSector(std::span<const std::byte> buffer, CDReadArea area);

// The whole table of contents as the drive reports it, every session, in logical addresses.
struct CDTableOfContents {
    struct Track {
        int number = 0;      // 1 to 99
        qint64 start = 0;    // logical address of index 1
        bool data = false;   // a data track (control bit 0x04)
        bool preEmphasis = false; // audio with pre-emphasis (control bit 0x01)
        friend bool operator==(const Track &, const Track &) = default;
    };
    struct Session {
        int number = 0;      // 1-based
        qint64 leadOut = 0;  // logical address where the session's lead-out begins
        std::vector<Track> tracks; // ascending numbers
        friend bool operator==(const Session &, const Session &) = default;
    };
    std::vector<Session> sessions; // in disc order
    friend bool operator==(const CDTableOfContents &, const CDTableOfContents &) = default;
};

class CDTransport {
public:
    virtual ~CDTransport();

    // One read of `count` sectors from `first` into `buffer` (at least count × strideOf(area)
    // bytes), split into commands of at most maxSectorsPerCommand(area) sectors each, in order.
    // Returns 0 or an errno; `transferred` is the number of bytes delivered, which is smaller
    // than asked for when a command returned short (the remaining commands are not issued).
    // EINVAL, with nothing issued, for a zero count or a buffer that is too small.
    int read(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
             std::size_t &transferred);

    // The identity of the medium now in the drive (on Linux the disk sequence number, which the
    // kernel raises at every medium change); none when the drive holds no readable disc or is gone.
    virtual std::optional<std::uint64_t> mediumID() = 0;
    // The medium identity the kernel last noticed, without a command to the drive (on Linux the
    // disk sequence number in sysfs); none when it cannot be told. No status check is sent: the
    // kernel's status check takes a pending unit attention (a swap or a reset the drive reports)
    // for itself, and the change then shows only once the kernel next polls the drive.
    virtual std::optional<std::uint64_t> noticedMediumID() { return mediumID(); }
    // The drive's vendor and product names (SCSI INQUIRY text), untrimmed, empty when unknown.
    virtual QString vendor() const = 0;
    virtual QString product() const = 0;
    // Reads the full table of contents of the disc in the drive. Returns 0 or an errno.
    virtual int readTableOfContents(CDTableOfContents &toc) = 0;
    // Opens the tray or ejects the disc. Returns 0 or an errno.
    virtual int eject() = 0;
    // The most sectors of `area` one command carries (1 or more).
    virtual std::uint32_t maxSectorsPerCommand(CDReadArea area) const = 0;
    // The drive's read buffer in kilobytes as the drive states it (MMC capabilities page 2Ah,
    // "Buffer Size Supported"); none when the drive does not answer or answers 0. Asks the drive
    // each time: callers read it once.
    virtual std::optional<std::uint32_t> bufferKilobytes() { return std::nullopt; }
    // True when the drive itself no longer answers (unplugged), as opposed to holding no disc.
    virtual bool isGone() { return false; }

    // How long a drive that is becoming ready (a disc just inserted spins up) is waited for, in the
    // medium identity and in every command, before its answer counts: 20 s, as long as the
    // kernel's own ioctl path waits. Set it before the transport is used.
    void setReadyWait(std::chrono::milliseconds wait) { readyWait_ = wait; }
    std::chrono::milliseconds readyWait() const { return readyWait_; }
    static constexpr std::chrono::milliseconds defaultReadyWait{20000};

protected:
    // One command of 1 to maxSectorsPerCommand(area) sectors; buffer holds count × stride bytes.
    // Returns 0 or an errno and sets `transferred`.
    virtual int command(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                        std::size_t &transferred) = 0;

private:
    std::chrono::milliseconds readyWait_ = defaultReadyWait;
};

// Opens the drive at a device path ("/dev/sr0"): a simulated drive attached under that path
// (SimulatedCDDrive::attach, or described by the TAVRO_SIMULATED_DRIVES file; only tests and demos
// do either), otherwise the real drive through SG_IO. On failure returns null and sets `error`.
std::shared_ptr<CDTransport> openCDTransport(const QString &devicePath, int &error);

// The raw read entry points of the device layer. Both return 0 or an errno: EINVAL without a
// request for a missing transport or buffer or a zero count, the transport's error, and EIO when
// fewer bytes arrived than asked for.
// Audio: count × 2,352 bytes, or count × 2,646 with C2 pointers.
int TavroCDReadSectors(CDTransport *transport, std::uint32_t first, std::uint32_t count, bool c2, void *buffer);
// Subchannel: count × 96 bytes.
int TavroCDReadSubchannel(CDTransport *transport, std::uint32_t first, std::uint32_t count, void *buffer);

} // namespace tavro
