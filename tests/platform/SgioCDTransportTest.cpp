/*
 * Drives the SG_IO CD transport against a scripted drive, so that command bytes, buffer layout and
 * error mapping can be checked without hardware. A FakeDrive supplies the transport's ioctl and
 * file reads; a test sets its answer, calls the transport or the C-style read functions, then
 * inspects the recorded commands and the caller's buffer. Helpers build sense data and table of
 * contents replies in the drive's wire format. The drive object must outlive its transport, since
 * the injected functions point back to it.
 */
#include "platform/SgioCDTransport.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <map>
#include <tuple>
#include <scsi/sg.h>
#include <unistd.h>

using namespace tavro;

namespace {

// A fake drive behind the injected ioctl: records every command and answers from a script.
struct FakeDrive {
    // A copy of what the test needs from one SG_IO header, taken during the call so that it can be
    // examined after the transport has returned. The buffer's address is kept as a number because
    // it serves for alignment checks and is not read through.
    struct Call {
        std::vector<std::uint8_t> cdb;
        unsigned dxferLength = 0;
        int direction = 0;
        unsigned timeout = 0;
        std::uintptr_t address = 0; // of the data buffer
    };
    std::vector<Call> calls;
    std::map<QString, QByteArray> files;
    // Fills the header's results; default: success with a byte pattern of the LBA.
    std::function<int(sg_io_hdr_t &)> answer;
    int driveStatus = CDS_DISC_OK;
    int notReadyAnswers = 0; // status answers that say "not ready" before driveStatus
    int ejects = 0;
    int ejectErrno = 0;      // what CDROMEJECT fails with, 0 for success

    // The functions capture this, so the FakeDrive must stay where it is for as long as a
    // transport uses them. They read the members at each call: a test may change files,
    // driveStatus or answer after the transport was made and the next request sees it.
    SgioCDTransport::System system() {
        SgioCDTransport::System s;
        s.sysfsRoot = QStringLiteral("/fake-sys");
        s.ioctl = [this](int, unsigned long request, void *argument) -> int {
            // Each status request uses up one "not ready" until the counter is 0: with
            // notReadyAnswers 3 the fourth request is the first to get driveStatus.
            if (request == CDROM_DRIVE_STATUS)
                return notReadyAnswers > 0 ? (--notReadyAnswers, CDS_DRIVE_NOT_READY) : driveStatus;
            if (request == CDROMEJECT) {
                // Follows the ioctl convention, errno set and -1 returned. A failed eject is not
                // counted in ejects.
                if (ejectErrno != 0)
                    return errno = ejectErrno, -1;
                ++ejects;
                return 0;
            }
            if (request != SG_IO) {
                errno = ENOTTY;
                return -1;
            }
            auto &header = *static_cast<sg_io_hdr_t *>(argument);
            // Recorded before the answer is chosen, so refused and failed commands count in calls
            // as well.
            calls.push_back({std::vector<std::uint8_t>(header.cmdp, header.cmdp + header.cmd_len), header.dxfer_len,
                             header.dxfer_direction, header.timeout, reinterpret_cast<std::uintptr_t>(header.dxferp)});
            if (answer)
                return answer(header);
            auto *data = static_cast<std::uint8_t *>(header.dxferp);
            // Byte i becomes i * 7 plus command byte 5, modulo 256. For a READ CD at address 10,
            // whose low byte sits there, the data starts 10, 17, 24. The header's result fields
            // stay as the transport set them.
            for (unsigned i = 0; i < header.dxfer_len; ++i)
                data[i] = std::uint8_t(i * 7 + header.cmdp[5]);
            return 0;
        };
        // A path that is not in files reads as absent, which is how a test leaves out a sysfs
        // attribute.
        s.readFile = [this](const QString &path) -> std::optional<QByteArray> {
            auto found = files.find(path);
            if (found == files.end())
                return std::nullopt;
            return found->second;
        };
        return s;
    }

    // /dev/null gives the transport a real descriptor to own and close; the injected ioctl ignores
    // its number. The name sr3 decides which paths under /fake-sys/block the transport looks up.
    std::shared_ptr<SgioCDTransport> transport() {
        return std::make_shared<SgioCDTransport>(FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                                                 QStringLiteral("sr3"), system());
    }
};

// The address and length helpers follow the READ CD layout: a big-endian address in bytes 2 to 5
// and a 24-bit sector count in bytes 6 to 8. Other commands lay these bytes out differently.
std::uint32_t lbaOf(const std::vector<std::uint8_t> &cdb) {
    return std::uint32_t(cdb[2]) << 24 | std::uint32_t(cdb[3]) << 16 | std::uint32_t(cdb[4]) << 8 | cdb[5];
}
std::uint32_t lengthOf(const std::vector<std::uint8_t> &cdb) {
    return std::uint32_t(cdb[6]) << 16 | std::uint32_t(cdb[7]) << 8 | cdb[8];
}

// Fills a CHECK CONDITION with fixed-format sense data; nothing transferred.
int checkCondition(sg_io_hdr_t &header, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) {
    // Fixed format 0x70 has the key in byte 2, the additional code in byte 12 and its qualifier in
    // byte 13. Byte 7 counts what follows it: 8 + 10 gives the 18 bytes copied, so the transport's
    // sense buffer must hold at least that many.
    const std::uint8_t sense[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq};
    std::copy(std::begin(sense), std::end(sense), header.sbp);
    header.sb_len_wr = sizeof sense;
    header.status = 0x02;
    header.masked_status = 0x01;
    header.driver_status = 0x08;
    // The residue equals the whole request, meaning no data arrived. The function still returns 0,
    // because the ioctl itself succeeded and the failure shows in the header alone.
    header.resid = int(header.dxfer_len);
    return 0;
}

// Answers a READ TOC with `body` after the four-byte header (data length, first and last).
int tocReply(sg_io_hdr_t &header, const std::vector<std::uint8_t> &body, int first, int last) {
    auto *data = static_cast<std::uint8_t *>(header.dxferp);
    // The length field counts what follows it: the first and last numbers plus the body. Four
    // 8-byte descriptors make 34 here and 36 bytes transferred, and the residue is what remains of
    // the request. The body is copied unchecked, so it must fit the request less four bytes.
    const std::size_t length = body.size() + 2;
    data[0] = std::uint8_t(length >> 8), data[1] = std::uint8_t(length), data[2] = std::uint8_t(first),
    data[3] = std::uint8_t(last);
    std::copy(body.begin(), body.end(), data + 4);
    header.resid = int(header.dxfer_len - (body.size() + 4));
    return 0;
}

// A READ TOC track descriptor of format 0 or 1: control, track number, logical address.
std::vector<std::uint8_t> trackDescriptor(int control, int track, std::int32_t address) {
    // The high half of byte 1 is always 1 and the low half is the control value: in these tests 4
    // marks a data track and 1 audio with pre-emphasis. The address is big-endian; 40,000 becomes
    // 00 00 9C 40.
    return {0, std::uint8_t(0x10 | control), std::uint8_t(track), 0, std::uint8_t(address >> 24),
            std::uint8_t(address >> 16), std::uint8_t(address >> 8), std::uint8_t(address)};
}

// Format 0 of an Enhanced CD: audio tracks 1 and 2 in session 1, data track 3 in session 2 at
// 40,000, lead-out 52,000.
std::vector<std::uint8_t> enhancedCDTrackList() {
    std::vector<std::uint8_t> format0;
    // Track number 0xAA stands for the lead-out. Format 0 has just one, the disc's last, so this
    // list says neither where session 1 ends nor that there are two sessions.
    for (const auto &d : {trackDescriptor(1, 1, 0), trackDescriptor(0, 2, 15000), trackDescriptor(4, 3, 40000),
                          trackDescriptor(4, 0xAA, 52000)})
        format0.insert(format0.end(), d.begin(), d.end());
    return format0;
}

} // namespace

TEST(SgioCDTransport, ReadCDCommandBytesForEachArea) {
    struct Case {
        bool c2;
        bool subchannel;
        std::uint8_t byte9;
        std::uint8_t byte10;
        unsigned wireStride;
    };
    // The stride is what the drive sends per sector: 2,352 bytes of audio, plus 294 of C2 bits
    // (2,646) or plus 96 of subchannel (2,448). C2 is asked for in byte 9 of the command, the
    // subchannel in byte 10.
    const Case cases[] = {{false, false, 0x10, 0x00, 2352}, {true, false, 0x12, 0x00, 2646}, {false, true, 0x10, 0x01, 2448}};
    for (const Case &c : cases) {
        FakeDrive drive;
        auto transport = drive.transport();
        // Sized for the widest stride, so one buffer serves all three kinds of read.
        std::vector<std::byte> buffer(3 * 2646);
        const int result = c.subchannel ? TavroCDReadSubchannel(transport.get(), 0x01020304, 3, buffer.data())
                                        : TavroCDReadSectors(transport.get(), 0x01020304, 3, c.c2, buffer.data());
        ASSERT_EQ(result, 0);
        ASSERT_EQ(drive.calls.size(), 1u);
        const auto &call = drive.calls[0];
        // With C2 the three sectors go in their group of 8 (0x01020300 to 0x01020307).
        const std::uint8_t first = c.c2 ? 0x00 : 0x04, count = c.c2 ? 8 : 3;
        // The address has four different bytes, so a swapped byte order would show. Rounded up to
        // 512, the lengths checked below are 7,168 for three audio sectors, 21,504 for eight with
        // C2 and 7,680 for three with subchannel.
        const std::vector<std::uint8_t> expected = {0xBE, 0x04, 0x01, 0x02, 0x03, first, 0x00, 0x00, count, c.byte9, c.byte10, 0x00};
        EXPECT_EQ(call.cdb, expected);
        // The data length rounded up to the DMA alignment, so that the kernel maps the buffer.
        EXPECT_EQ(call.dxferLength, (count * c.wireStride + 511) / 512 * 512);
        EXPECT_EQ(call.direction, SG_DXFER_FROM_DEV);
        EXPECT_GT(call.timeout, 0u);
    }
}

TEST(SgioCDTransport, SubchannelKeepsOnlyTheTrailing96BytesOfEachSector) {
    FakeDrive drive;
    drive.answer = [](sg_io_hdr_t &header) {
        auto *data = static_cast<std::uint8_t *>(header.dxferp);
        // Two sectors take 4,896 bytes and the request is rounded up to 5,120. The division still
        // gives 2, as the padding is shorter than a sector.
        for (unsigned sector = 0; sector < header.dxfer_len / 2448; ++sector) {
            std::fill_n(data + sector * 2448, 2352, 0xEE);
            std::fill_n(data + sector * 2448 + 2352, 96, std::uint8_t(sector + 1));
        }
        return 0;
    };
    auto transport = drive.transport();
    // Room for 96 bytes per sector and no more: the audio that comes along on the wire must not be
    // copied to the caller. Sector 1 must yield 96 ones and sector 2 must yield 96 twos.
    std::vector<std::uint8_t> buffer(2 * 96);
    ASSERT_EQ(TavroCDReadSubchannel(transport.get(), 10, 2, buffer.data()), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 96, 1), 96);
    EXPECT_EQ(std::count(buffer.begin() + 96, buffer.end(), 2), 96);
}

TEST(SgioCDTransport, ASubchannelSectorTheDriveLeavesUnfilledKeepsTheCallersBytes) {
    // The drive answers GOOD for two sectors but writes only the first; the second must keep what
    // the caller's buffer held, whatever an earlier answer left in memory.
    FakeDrive drive;
    bool fillBoth = true;
    drive.answer = [&fillBoth](sg_io_hdr_t &header) {
        auto *data = static_cast<std::uint8_t *>(header.dxferp);
        for (unsigned sector = 0; sector < (fillBoth ? 2u : 1u); ++sector)
            std::fill_n(data + sector * 2448, 2448, std::uint8_t(0x40 + sector));
        // Claims that both sectors arrived even when one was written, so neither the status nor
        // the length gives the gap away. The caller's pattern is the one sign left.
        header.resid = int(header.dxfer_len - 2 * 2448);
        return 0;
    };
    auto transport = drive.transport();
    std::vector<std::byte> buffer(2 * 96);
    // Leaves 0x41 for the second sector in whatever memory the transport may use again. Were such
    // memory handed out as it is, the read after the loop would return this old 0x41 as if it were
    // new data.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(TavroCDReadSubchannel(transport.get(), 10, 2, buffer.data()), 0);
        ASSERT_EQ(std::count(buffer.begin() + 96, buffer.end(), std::byte(0x41)), 96);
    }
    fillBoth = false;
    fillUnfilledPattern(buffer, CDReadArea::subchannel);
    ASSERT_EQ(TavroCDReadSubchannel(transport.get(), 10, 2, buffer.data()), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 96, std::byte(0x40)), 96);
    // The pattern must survive in the form holdsUnfilledSector recognises, since that is how a
    // caller tells an undelivered sector from a delivered one.
    EXPECT_TRUE(holdsUnfilledSector(std::span<const std::byte>(buffer).subspan(96), CDReadArea::subchannel));
}

TEST(SgioCDTransport, SplitsARequestToTheDriveTransferLimit) {
    struct Case {
        const char *maxHwKb;
        const char *maxSegments;
        bool c2;
        std::vector<std::uint32_t> lengths;
    };
    // The sectors per command follow from the smallest limit. 120 KiB is 122,880 bytes, and
    // 122,880 / 2,352 gives 52, so 256 sectors go as four times 52 and a rest of 48. With C2,
    // 122,880 / 2,646 gives 46, cut down to 40, the next multiple of 8. A null entry leaves the
    // sysfs file out.
    const Case cases[] = {
        // 120 KiB: 52 audio sectors fit.
        {"120\n", nullptr, false, {52, 52, 52, 52, 48}},
        {"180\n", nullptr, false, {78, 78, 78, 22}},
        // With C2 the stride is 2,646 bytes: 46 fit, 40 in whole groups of 8.
        {"120\n", nullptr, true, {40, 40, 40, 40, 40, 40, 16}},
        {"1024\n", nullptr, true, {256}},
        // Large limits take the whole request at once.
        {"32767\n", "168\n", false, {256}},
        // Segments limit too: 17 pages (16 usable with an unaligned buffer) = 65,536 bytes: 27 sectors.
        {"1024\n", "17\n", false, {27, 27, 27, 27, 27, 27, 27, 27, 27, 13}},
        // Nothing in sysfs: 64 KiB.
        {nullptr, nullptr, false, {27, 27, 27, 27, 27, 27, 27, 27, 27, 13}},
    };
    for (const Case &c : cases) {
        FakeDrive drive;
        if (c.maxHwKb)
            drive.files[QStringLiteral("/fake-sys/block/sr3/queue/max_hw_sectors_kb")] = c.maxHwKb;
        if (c.maxSegments)
            drive.files[QStringLiteral("/fake-sys/block/sr3/queue/max_segments")] = c.maxSegments;
        auto transport = drive.transport();
        std::vector<std::byte> buffer(256 * 2646);
        ASSERT_EQ(TavroCDReadSectors(transport.get(), 1000, 256, c.c2, buffer.data()), 0);
        std::vector<std::uint32_t> lengths;
        // Each command must begin where the one before it ended. Together with the lengths, which
        // add up to 256, this shows that the range is covered in order without gap or overlap.
        std::uint32_t next = 1000;
        for (const auto &call : drive.calls) {
            EXPECT_EQ(lbaOf(call.cdb), next);
            lengths.push_back(lengthOf(call.cdb));
            next += lengthOf(call.cdb);
        }
        EXPECT_EQ(lengths, c.lengths) << (c.maxHwKb ? c.maxHwKb : "none");
    }
}

TEST(SgioCDTransport, EveryAudioCommandGoesOutInABufferTheKernelMaps) {
    // Each sector the fake drive delivers holds its address's low byte; `unfilled` it leaves as it
    // was. The kernel maps a buffer whose address and dxfer_len are multiples of the queue's DMA
    // alignment; each command must have such a buffer, with its own sectors and no others.
    struct Case {
        const char *what;
        const char *maxHwKb;
        const char *dmaAlignment; // the queue's mask in sysfs
        bool c2;
        std::uint32_t count;
        std::vector<std::uint32_t> commands; // sectors per command
        std::size_t alignment;
    };
    // The alignment column is the queue's mask plus one, but at least 512: mask 4095 gives 4,096,
    // mask 3 still gives 512. With C2 the commands may add up to more than was asked for, as 40 +
    // 40 + 24 is 104 for 100 sectors, because whole groups of 8 are sent.
    const Case cases[] = {
        {"three sectors", "1024\n", nullptr, false, 3, {3}, 512},
        {"three sectors with C2, in their group of 8", "1024\n", nullptr, true, 3, {8}, 512},
        {"a short last command", "120\n", nullptr, false, 100, {52, 48}, 512},
        {"C2 on a drive of 46 sectors per command", "120\n", nullptr, true, 100, {40, 40, 24}, 512},
        {"a limit under 32 sectors", nullptr, nullptr, false, 60, {27, 27, 6}, 512},
        {"a queue that wants pages", "120\n", "4095\n", true, 50, {40, 16}, 4096},
        {"a queue that asks less than 512", "1024\n", "3\n", false, 5, {5}, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDrive drive;
        if (c.maxHwKb)
            drive.files[QStringLiteral("/fake-sys/block/sr3/queue/max_hw_sectors_kb")] = c.maxHwKb;
        if (c.dmaAlignment)
            drive.files[QStringLiteral("/fake-sys/block/sr3/queue/dma_alignment")] = c.dmaAlignment;
        const std::size_t stride = c.c2 ? 2646 : 2352;
        // The last sector asked for is the one left unwritten. In C2 rows whose group reaches
        // further, such as 1000 to 1007 for three sectors, it lies in the middle of the transfer
        // with delivered sectors behind it.
        const std::uint32_t first = 1000, unfilled = first + c.count - 1;
        drive.answer = [&](sg_io_hdr_t &header) {
            const std::uint32_t lba = lbaOf({header.cmdp, header.cmdp + header.cmd_len});
            const std::uint32_t count = lengthOf({header.cmdp, header.cmdp + header.cmd_len});
            auto *data = static_cast<std::uint8_t *>(header.dxferp);
            for (std::uint32_t i = 0; i < count; ++i)
                if (lba + i != unfilled)
                    std::fill_n(data + i * stride, stride, std::uint8_t(lba + i));
            // The residue is just the padding, so each answer reports its sectors as complete, the
            // unwritten one included.
            header.resid = int(header.dxfer_len - count * stride);
            return 0;
        };
        auto transport = drive.transport();
        // A buffer 8 bytes past a multiple of 16: never aligned for DMA.
        std::vector<std::uint8_t> buffer(c.count * stride + 32, 0xAB);
        // Goes back to a multiple of 16 and then 24 forward, which lands 8 past a multiple of 16
        // wherever the vector begins. The offset is 9 to 24 bytes, so of the 32 spare bytes at
        // least 8 remain behind the last sector for the overrun check.
        std::uint8_t *at = buffer.data() + 24 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 16;
        ASSERT_EQ(TavroCDReadSectors(transport.get(), first, c.count, c.c2, at), 0);
        std::vector<std::uint32_t> sent;
        std::uint32_t next = first;
        for (const auto &call : drive.calls) {
            EXPECT_EQ(lbaOf(call.cdb), next);
            sent.push_back(lengthOf(call.cdb));
            next += lengthOf(call.cdb);
            // The alignment is a power of two, so the OR of address and length is a multiple of it
            // exactly when both are. The two checks after this one bound the length: enough for
            // the sectors, and less than one alignment unit of padding.
            EXPECT_EQ((call.address | call.dxferLength) % c.alignment, 0u) << "at " << lbaOf(call.cdb);
            EXPECT_GE(call.dxferLength, lengthOf(call.cdb) * stride);
            EXPECT_LT(call.dxferLength, lengthOf(call.cdb) * stride + c.alignment);
        }
        EXPECT_EQ(sent, c.commands);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            // 0xAB (171) cannot be mistaken for a delivered sector: in the longest row the
            // addresses 1000 to 1099 have the low bytes 232 to 255 and 0 to 75.
            const std::uint8_t want = first + i == unfilled ? 0xAB : std::uint8_t(first + i);
            EXPECT_EQ(std::count(at + i * stride, at + (i + 1) * stride, want), std::ptrdiff_t(stride)) << "sector " << i;
        }
        // Whatever lies behind the last sector asked for must be untouched. The extra sectors of a
        // C2 group and the DMA padding must not reach the caller's memory.
        EXPECT_EQ(std::count(at + c.count * stride, buffer.data() + buffer.size(), 0xAB),
                  buffer.data() + buffer.size() - (at + c.count * stride));
    }
}

TEST(SgioCDTransport, MapsSenseAndStatusToErrno) {
    struct Case {
        const char *what;
        int ioctlResult;
        int ioctlErrno;
        std::uint8_t status;
        unsigned short host;
        unsigned short driver;
        std::vector<std::uint8_t> sense;
        int resid;
        int expected;
        std::size_t transferred;
    };
    // The two sense layouts put the same facts in different places: fixed format has key and code
    // in bytes 2 and 12, descriptor format 0x72 in bytes 1 and 2. One "medium changed" row uses
    // each, and both must give ENODEV.
    auto fixed = [](std::uint8_t key, std::uint8_t asc) {
        std::vector<std::uint8_t> s(18, 0);
        s[0] = 0x70, s[2] = key, s[7] = 10, s[12] = asc;
        return s;
    };
    auto descriptor = [](std::uint8_t key, std::uint8_t asc) { return std::vector<std::uint8_t>{0x72, key, asc, 0, 0, 0, 0, 0}; };
    // ENODEV is kept for a medium that is missing or changed and ENXIO for a drive that is gone,
    // which is why an ioctl failing with ENODEV comes out as ENXIO. A recovered error counts as
    // success. A short transfer does too at this level: 4,704 - 100 leaves 4,604 bytes, and
    // judging that number is up to the caller.
    const Case cases[] = {
        {"success", 0, 0, 0, 0, 0, {}, 0, 0, 4704},
        {"no medium", 0, 0, 0x02, 0, 0x08, fixed(0x02, 0x3A), 4704, ENODEV, 0},
        {"medium changed", 0, 0, 0x02, 0, 0x08, fixed(0x06, 0x28), 4704, ENODEV, 0},
        {"medium changed, descriptor sense", 0, 0, 0x02, 0, 0x08, descriptor(0x06, 0x28), 4704, ENODEV, 0},
        {"unrecovered read error", 0, 0, 0x02, 0, 0x08, fixed(0x03, 0x11), 4704, EIO, 0},
        {"illegal request", 0, 0, 0x02, 0, 0x08, fixed(0x05, 0x64), 4704, EIO, 0},
        {"check condition without sense", 0, 0, 0x02, 0, 0, {}, 0, EIO, 4704},
        {"recovered error", 0, 0, 0x02, 0, 0x08, fixed(0x01, 0x17), 0, 0, 4704},
        {"device removed (ioctl)", -1, ENODEV, 0, 0, 0, {}, 0, ENXIO, 0},
        {"device gone (ioctl)", -1, ENXIO, 0, 0, 0, {}, 0, ENXIO, 0},
        {"other ioctl failure", -1, EINVAL, 0, 0, 0, {}, 0, EIO, 0},
        {"no connection", 0, 0, 0, 0x01, 0, {}, 0, ENXIO, 4704},
        {"bad target", 0, 0, 0, 0x04, 0, {}, 0, ENXIO, 4704},
        {"time-out", 0, 0, 0, 0x03, 0, {}, 0, EIO, 4704},
        {"driver time-out", 0, 0, 0, 0, 0x06, {}, 0, EIO, 4704},
        {"busy", 0, 0, 0x08, 0, 0, {}, 0, EIO, 4704},
        {"short transfer", 0, 0, 0, 0, 0, {}, 100, 0, 4604},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> sense = c.sense;
        sg_io_hdr_t header{};
        header.dxfer_len = 4704;
        header.status = c.status;
        // The kernel gives the status a second time, shifted right by one: 0x02 becomes 1 and 0x08
        // becomes 4.
        header.masked_status = c.status >> 1;
        header.host_status = c.host;
        header.driver_status = c.driver;
        header.sbp = sense.empty() ? nullptr : sense.data();
        header.sb_len_wr = std::uint8_t(sense.size());
        header.resid = c.resid;
        // A starting value no row expects, so a success that forgot to set the count would show.
        // The count is compared in rows expected to succeed; in the others it has no say.
        std::size_t transferred = 99;
        EXPECT_EQ(SgioCDTransport::resultOf(c.ioctlResult, c.ioctlErrno, header, transferred), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(transferred, c.transferred) << c.what;
        }
    }
}

TEST(SgioCDTransport, ErrorsReachTheRawReadEntryPoints) {
    FakeDrive drive;
    drive.answer = [](sg_io_hdr_t &header) { return checkCondition(header, 0x06, 0x28); };
    auto transport = drive.transport();
    std::vector<std::byte> buffer(2352);
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 0, 1, false, buffer.data()), ENODEV);

    // A drive that delivers less than asked: EIO at the entry point. (The request's length is
    // rounded up for DMA; the residue counts from there.)
    drive.answer = [](sg_io_hdr_t &header) {
        // One sector of 2,352 bytes is requested as 2,560, so 208 bytes of residue would be plain
        // padding. Here it is 210, which means 2,350 bytes arrived, two fewer than the sector
        // needs.
        header.resid = int(header.dxfer_len) - 2350;
        return 0;
    };
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 0, 1, false, buffer.data()), EIO);
    // Missing buffer or transport, zero count: EINVAL without a command.
    const auto before = drive.calls.size();
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 0, 1, false, nullptr), EINVAL);
    EXPECT_EQ(TavroCDReadSectors(nullptr, 0, 1, false, buffer.data()), EINVAL);
    EXPECT_EQ(TavroCDReadSubchannel(transport.get(), 0, 0, buffer.data()), EINVAL);
    EXPECT_EQ(drive.calls.size(), before);
}

TEST(SgioCDTransport, IdentityFromSysfsAndDriveStatus) {
    FakeDrive drive;
    drive.files[QStringLiteral("/fake-sys/block/sr3/device/vendor")] = "HL-DT-ST\n";
    // The line end is cut off but the trailing blank belongs to the name and must come through.
    drive.files[QStringLiteral("/fake-sys/block/sr3/device/model")] = "DVDRAM GP57EB40 \n";
    drive.files[QStringLiteral("/fake-sys/block/sr3/diskseq")] = "17\n";
    auto transport = drive.transport();
    EXPECT_EQ(transport->vendor(), QStringLiteral("HL-DT-ST"));
    EXPECT_EQ(transport->product(), QStringLiteral("DVDRAM GP57EB40 "));
    EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(17));
    // The number is read anew for each request: once the file says 18, the same transport must
    // report 18, so a changed disc is noticed.
    drive.files[QStringLiteral("/fake-sys/block/sr3/diskseq")] = "18\n";
    EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(18));
    // Kept short because CDS_DRIVE_NOT_READY is waited for, and here the drive stays in that
    // state. The diskseq file still says 18 throughout the loop, yet without a disc ready there
    // must be no ID.
    transport->setReadyWait(std::chrono::milliseconds(50));
    for (int status : {CDS_NO_DISC, CDS_TRAY_OPEN, CDS_DRIVE_NOT_READY}) {
        drive.driveStatus = status;
        EXPECT_EQ(transport->mediumID(), std::nullopt);
    }
    EXPECT_EQ(transport->eject(), 0);
    EXPECT_EQ(drive.ejects, 1);
}

TEST(SgioCDTransport, ReadsTheFullTableOfContents) {
    FakeDrive drive;
    // Session 1: tracks 1 (audio, pre-emphasis) and 2 (audio), lead-out 20:00:00.
    // Session 2: track 3 (data), lead-out 40:00:00. A1/A0/B0 entries are skipped.
    auto descriptor = [](int session, int control, int point, int m, int s, int f) {
        return std::vector<std::uint8_t>{std::uint8_t(session), std::uint8_t(0x10 | control), 0, std::uint8_t(point),
                                         0, 0, 0, 0, std::uint8_t(m), std::uint8_t(s), std::uint8_t(f)};
    };
    std::vector<std::uint8_t> body;
    // Positions become addresses as (m * 60 + s) * 75 + f - 150: 0:02:00 is 0, 5:00:10 is 22,360
    // and 22:34:00 is 101,400. Lead-outs stand before the tracks they close, so entries must be
    // gathered by their session number and not by order.
    for (auto d : {descriptor(1, 0, 0xA0, 1, 0, 0), descriptor(1, 0, 0xA2, 20, 0, 0), descriptor(1, 1, 1, 0, 2, 0),
                   descriptor(1, 0, 2, 5, 0, 10), descriptor(2, 4, 0xA2, 40, 0, 0), descriptor(2, 4, 3, 22, 34, 0),
                   descriptor(2, 4, 0xB0, 45, 0, 0)})
        body.insert(body.end(), d.begin(), d.end());
    // The same disc as the track list of format 0, which the full TOC is held against.
    std::vector<std::uint8_t> trackList;
    for (auto [control, point, lba] : {std::tuple{1, 1, 0}, std::tuple{0, 2, 5 * 60 * 75 + 10 - 150},
                                       std::tuple{4, 3, (22 * 60 + 34) * 75 - 150}, std::tuple{4, 0xAA, 40 * 60 * 75 - 150}})
        trackList.insert(trackList.end(), {0, std::uint8_t(0x10 | control), std::uint8_t(point), 0, std::uint8_t(lba >> 24),
                                           std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba)});
    drive.answer = [&](sg_io_hdr_t &header) {
        return tocReply(header, (header.cmdp[2] & 0x0F) == 0 ? trackList : body, 1, 2);
    };
    auto transport = drive.transport();
    CDTableOfContents toc;
    ASSERT_EQ(transport->readTableOfContents(toc), 0);
    ASSERT_EQ(drive.calls.size(), 2u);
    // The first command asks for format 2 with the MSF bit, starting at session 1; the second asks
    // for format 0 with logical addresses. Both offer 0x1000 (4,096) bytes. The second is sent
    // although the first succeeded, because the two are compared.
    EXPECT_EQ(drive.calls[0].cdb, (std::vector<std::uint8_t>{0x43, 0x02, 0x02, 0, 0, 0, 0x01, 0x10, 0x00, 0}));
    EXPECT_EQ(drive.calls[1].cdb, (std::vector<std::uint8_t>{0x43, 0x00, 0x00, 0, 0, 0, 0x00, 0x10, 0x00, 0}));
    CDTableOfContents expected;
    // A session lists its number, its lead-out and its tracks; a track lists number, start,
    // whether it is data and whether it has pre-emphasis. So control 1 shows as false, true and
    // control 4 as true, false.
    expected.sessions = {
        {1, 20 * 60 * 75 - 150, {{1, 0, false, true}, {2, 5 * 60 * 75 + 10 - 150, false, false}}},
        {2, 40 * 60 * 75 - 150, {{3, (22 * 60 + 34) * 75 - 150, true, false}}},
    };
    EXPECT_EQ(toc, expected);
}

TEST(SgioCDTransport, OpenRefusesAnythingButAnSrBlockDevice) {
    test::TempDir dir;
    // The name alone is not enough: a regular file called sr9 is refused for its type.
    const QString file = dir.write(QStringLiteral("sr9"), "not a drive");
    int error = 0;
    EXPECT_EQ(SgioCDTransport::open(file, error), nullptr);
    EXPECT_EQ(error, ENOTBLK);
    // A symbolic link is never followed.
    const QString link = dir.file(QStringLiteral("sr8"));
    ASSERT_EQ(::symlink("/dev/null", link.toLocal8Bit().constData()), 0);
    EXPECT_EQ(SgioCDTransport::open(link, error), nullptr);
    EXPECT_EQ(error, ELOOP);
    // No file called cdrom exists here, yet the error is EINVAL and not ENOENT: the name is judged
    // before the path is looked up. The next path has a fitting name and does get ENOENT.
    EXPECT_EQ(SgioCDTransport::open(dir.file(QStringLiteral("cdrom")), error), nullptr);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(SgioCDTransport::open(dir.file(QStringLiteral("sr7")), error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

namespace {

// The READ CD form of a command block: its index in the order the transport tries them.
int formOf(const std::vector<std::uint8_t> &cdb) {
    // Matches the sector type in byte 1 and the upper five bits of byte 9. The lower three are
    // masked off because the C2 bits there come from the request and not from the form. A command
    // that fits no form gives -1.
    for (int form = 0; form < SgioCDTransport::readCDFormCount; ++form)
        if (cdb[1] == SgioCDTransport::readCDForms[form].sectorType &&
            (cdb[9] & 0xF8) == SgioCDTransport::readCDForms[form].fields)
            return form;
    return -1;
}

int readArea(CDTransport &transport, CDReadArea area) {
    // Two sectors at the widest stride, so the same buffer does for all three areas.
    std::vector<std::byte> buffer(2 * 2646);
    if (area == CDReadArea::subchannel)
        return TavroCDReadSubchannel(&transport, 100, 2, buffer.data());
    return TavroCDReadSectors(&transport, 100, 2, area == CDReadArea::audioWithC2, buffer.data());
}

} // namespace

TEST(SgioCDTransport, ReadCDFormsAreTriedInOrderAndKeptPerKindOfRead) {
    EXPECT_EQ(SgioCDTransport::readCDFormCount, 4);
    const CDReadArea areas[] = {CDReadArea::audio, CDReadArea::audioWithC2, CDReadArea::subchannel};
    // The one form the drive takes for audio, audio with C2 and subchannel.
    const std::array<int, 3> cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {0, 3, 1}, {2, 0, 3}};
    for (const auto &accepted : cases) {
        SCOPED_TRACE(testing::Message() << accepted[0] << accepted[1] << accepted[2]);
        FakeDrive drive;
        drive.answer = [&accepted](sg_io_hdr_t &header) {
            const std::vector<std::uint8_t> cdb(header.cmdp, header.cmdp + header.cmd_len);
            // Tells the kind of read from the command itself: 0x01 in byte 10 is subchannel, C2
            // bits of 0x02 in byte 9 are audio with C2, anything else is plain audio. The result
            // is an index into accepted.
            const int area = cdb[10] == 0x01 ? 2 : (cdb[9] & 0x06) == 0x02 ? 1 : 0;
            if (formOf(cdb) != accepted[area])
                return checkCondition(header, 0x05, 0x24);
            header.resid = 0;
            return 0;
        };
        auto transport = drive.transport();
        // The first round searches and the second must use what was found. With {0, 3, 1} the C2
        // read sends forms 0, 1, 2, 3 at first and then 3 alone, while the subchannel read sends
        // 0, 1 and then 1: what one kind has learned does not carry over to another.
        for (int round = 0; round < 2; ++round) {
            for (int a = 0; a < 3; ++a) {
                drive.calls.clear();
                ASSERT_EQ(readArea(*transport, areas[a]), 0);
                // The first time every form up to the one taken, later only that one.
                std::vector<int> forms;
                for (const auto &call : drive.calls) {
                    forms.push_back(formOf(call.cdb));
                    // The request's C2 bits and subchannel byte go with every form.
                    EXPECT_EQ(call.cdb[9] & 0x06, areas[a] == CDReadArea::audioWithC2 ? 0x02 : 0x00);
                    EXPECT_EQ(call.cdb[10], areas[a] == CDReadArea::subchannel ? 0x01 : 0x00);
                    // Two sectors; with C2 their group of 8.
                    const unsigned length = areas[a] == CDReadArea::audioWithC2  ? 8u * 2646
                                            : areas[a] == CDReadArea::subchannel ? 2u * 2448
                                                                                 : 2u * 2352;
                    EXPECT_EQ(call.dxferLength, (length + 511) / 512 * 512);
                }
                std::vector<int> expected;
                for (int form = round == 0 ? 0 : accepted[a]; form <= accepted[a]; ++form)
                    expected.push_back(form);
                EXPECT_EQ(forms, expected) << "area " << a << " round " << round;
                EXPECT_EQ(transport->readCDForm(areas[a]), std::optional<int>(accepted[a]));
            }
        }
    }
}

TEST(SgioCDTransport, OnlyARefusalOfTheCommandMovesToTheNextForm) {
    struct Case {
        const char *what;
        std::function<int(sg_io_hdr_t &, int form)> answer;
        int expected;
        std::size_t commands; // for the first read
        std::optional<int> kept;
    };
    // Sense key 5 alone does not decide. Codes 0x24 and 0x64 move on to the next form, while 0x21
    // and 0x63, under the same key, concern the address and end the read after one command. A form
    // is kept after a complete read with it; an error or a short transfer following a refusal
    // leaves nothing kept.
    const Case cases[] = {
        {"refused in every form: the first answer", [](sg_io_hdr_t &h, int) { return checkCondition(h, 0x05, 0x24); }, EIO, 4,
         std::nullopt},
        {"illegal mode for this track is a refusal too",
         [](sg_io_hdr_t &h, int form) { return form < 1 ? checkCondition(h, 0x05, 0x64) : (h.resid = 0); }, 0, 2, 1},
        {"address out of range", [](sg_io_hdr_t &h, int) { return checkCondition(h, 0x05, 0x21); }, EIO, 1, std::nullopt},
        {"end of user area", [](sg_io_hdr_t &h, int) { return checkCondition(h, 0x05, 0x63); }, EIO, 1, std::nullopt},
        {"medium error", [](sg_io_hdr_t &h, int) { return checkCondition(h, 0x03, 0x11); }, EIO, 1, std::nullopt},
        {"no medium", [](sg_io_hdr_t &h, int) { return checkCondition(h, 0x02, 0x3A); }, ENODEV, 1, std::nullopt},
        {"refused, then a medium error: not kept",
         [](sg_io_hdr_t &h, int form) { return form == 0 ? checkCondition(h, 0x05, 0x24) : checkCondition(h, 0x03, 0x11); },
         EIO, 2, std::nullopt},
        {"refused, then short: not kept",
         [](sg_io_hdr_t &h, int form) { return form == 0 ? checkCondition(h, 0x05, 0x24) : (h.resid = 2352, 0); }, EIO, 2,
         std::nullopt},
        {"drive gone", [](sg_io_hdr_t &, int) { return errno = ENODEV, -1; }, ENXIO, 1, std::nullopt},
    };
    for (const Case &c : cases) {
        FakeDrive drive;
        drive.answer = [&c](sg_io_hdr_t &header) {
            const std::vector<std::uint8_t> cdb(header.cmdp, header.cmdp + header.cmd_len);
            // Cleared before the row's answer runs, so a row changes the residue only if it means
            // to. An answer written as (h.resid = 0) also serves as the ioctl's result. The short
            // row sets 2,352 of the 5,120 bytes requested, leaving 2,768 where two sectors need
            // 4,704.
            header.resid = 0;
            return c.answer(header, formOf(cdb));
        };
        auto transport = drive.transport();
        EXPECT_EQ(readArea(*transport, CDReadArea::audio), c.expected) << c.what;
        EXPECT_EQ(drive.calls.size(), c.commands) << c.what;
        EXPECT_EQ(transport->readCDForm(CDReadArea::audio), c.kept) << c.what;
        // Nothing kept: the next read starts from the first form again.
        drive.calls.clear();
        // The result is of no interest here, only the first command: it must use the kept form, or
        // form 0 when there is none.
        readArea(*transport, CDReadArea::audio);
        ASSERT_FALSE(drive.calls.empty());
        EXPECT_EQ(formOf(drive.calls.front().cdb), c.kept.value_or(0)) << c.what;
    }
}

// A drive that sends the full TOC in BCD: read as binary, tracks at 20,000, 40,000 and 60,000 with
// the lead-out at 80,000 come out as 20,930, 42,262 and 87,900, which looks like a disc. Held
// against format 0 it is read as BCD; a full TOC that agrees with nothing gives way to formats 0
// and 1.
TEST(SgioCDTransport, TheFullTOCIsHeldAgainstTheTrackList) {
    // Puts each decimal digit in its own half byte, so 28 becomes 0x28, which is 40 when read as
    // binary. Good for 0 to 99.
    auto bcd = [](int value) { return std::uint8_t((value / 10) << 4 | value % 10); };
    auto fullTOC = [&](bool inBCD, const std::vector<std::pair<int, int>> &entries) {
        std::vector<std::uint8_t> body;
        for (auto [point, lba] : entries) {
            // The reverse of the usual conversion: address 20,000 is block 20,150, or 4:28:50. In
            // BCD and misread as binary, that is minute 4, second 40, frame 80, which gives the
            // 20,930 named above.
            const int blocks = lba + 150;
            const int m = blocks / 4500, sec = blocks / 75 % 60, f = blocks % 75;
            auto field = [&](int v) { return inBCD ? bcd(v) : std::uint8_t(v); };
            // Track numbers are coded like the times, but points from 0xA0 up are markers and stay
            // as they are in either coding.
            body.insert(body.end(), {1, 0x10, 0, point >= 0xA0 ? std::uint8_t(point) : field(point), 0, 0, 0, 0,
                                     field(m), field(sec), field(f)});
        }
        return body;
    };
    auto trackList = [](const std::vector<std::pair<int, int>> &entries) {
        std::vector<std::uint8_t> body;
        for (auto [point, lba] : entries)
            body.insert(body.end(), {0, 0x10, std::uint8_t(point == 0xA2 ? 0xAA : point), 0, std::uint8_t(lba >> 24),
                                     std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba)});
        return body;
    };
    const std::vector<std::pair<int, int>> disc = {{0xA2, 80000}, {1, 20000}, {2, 40000}, {3, 60000}};
    // Numbers up to 9 look the same in both codings. Twelve tracks bring in 10 to 12, which read
    // as binary would be tracks 16 to 18, so the track number must be decoded along with the
    // times.
    std::vector<std::pair<int, int>> twelve = {{0xA2, 200000}};
    for (int track = 1; track <= 12; ++track)
        twelve.push_back({track, track * 15000});
    CDTableOfContents truth;
    truth.sessions = {{1, 80000, {{1, 20000, false, false}, {2, 40000, false, false}, {3, 60000, false, false}}}};
    CDTableOfContents truthOfTwelve;
    truthOfTwelve.sessions = {{1, 200000, {}}};
    for (int track = 1; track <= 12; ++track)
        truthOfTwelve.sessions[0].tracks.push_back({track, track * 15000, false, false});

    struct Case {
        const char *what;
        std::vector<std::uint8_t> full; // empty: refused
        std::vector<std::uint8_t> list; // empty: refused
        CDTableOfContents expected;
        std::vector<int> formats;
    };
    // The formats column shows the course taken. 2, 0 means the full TOC was accepted after the
    // comparison, or without one when format 0 is refused. 2, 0, 1 means it was dropped: one track
    // start that differs, 41,000 against 40,000, is enough.
    const Case cases[] = {
        {"binary", fullTOC(false, disc), trackList(disc), truth, {2, 0}},
        {"BCD", fullTOC(true, disc), trackList(disc), truth, {2, 0}},
        {"BCD, twelve tracks", fullTOC(true, twelve), trackList(twelve), truthOfTwelve, {2, 0}},
        {"the track list's bytes", trackList(disc), trackList(disc), truth, {2, 0, 1}},
        {"a full TOC of another disc", fullTOC(false, {{0xA2, 80000}, {1, 20000}, {2, 41000}, {3, 60000}}),
         trackList(disc), truth, {2, 0, 1}},
        {"no track list to compare with", fullTOC(false, disc), {}, truth, {2, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDrive drive;
        drive.answer = [&](sg_io_hdr_t &header) {
            const int format = header.cmdp[2] & 0x0F;
            // Format 1 gets an empty body and so a refusal in each row. These audio discs must
            // then still come out as a single session ending at the lead-out of format 0.
            const auto &body = format == 2 ? c.full : format == 0 ? c.list : std::vector<std::uint8_t>{};
            if (body.empty())
                return checkCondition(header, 0x05, 0x24);
            return tocReply(header, body, 1, 1);
        };
        CDTableOfContents toc;
        ASSERT_EQ(drive.transport()->readTableOfContents(toc), 0);
        EXPECT_EQ(toc, c.expected);
        std::vector<int> formats;
        for (const auto &call : drive.calls)
            formats.push_back(call.cdb[2] & 0x0F);
        EXPECT_EQ(formats, c.formats);
    }
}

TEST(SgioCDTransport, TableOfContentsFromFormatsZeroAndOneWhenTheFullTOCIsRefused) {
    // An Enhanced CD: audio tracks 1 and 2 in session 1, data track 3 in session 2 at LBA 40,000.
    const std::vector<std::uint8_t> format0 = enhancedCDTrackList();

    struct Case {
        const char *what;
        bool formatOneAnswers;
        bool malformedFullTOC;
    };
    for (const Case c : {Case{"format 1 answers", true, false}, Case{"no format 1: a trailing data track", false, false},
                         Case{"a full TOC without lead-outs", true, true}}) {
        FakeDrive drive;
        drive.answer = [&](sg_io_hdr_t &header) {
            const int format = header.cmdp[2] & 0x0F;
            // Two well-formed entries whose starts, 0:02:00 and 3:22:00, are addresses 0 and
            // 15,000, just as in format 0. It is the missing lead-out of session 1 that makes this
            // table unusable.
            if (format == 2 && c.malformedFullTOC) // track entries of session 1, no A2
                return tocReply(header, {1, 0x10, 0, 1, 0, 0, 0, 0, 0, 2, 0, 1, 0x10, 0, 2, 0, 0, 0, 0, 3, 22, 0}, 1,
                                1);
            if (format == 0)
                return tocReply(header, format0, 1, 3);
            // Format 1 names the first track of the last session, here track 3 at 40,000, and that
            // tells where session 2 begins.
            if (format == 1 && c.formatOneAnswers)
                return tocReply(header, trackDescriptor(4, 3, 40000), 1, 2);
            return checkCondition(header, 0x05, 0x24);
        };
        auto transport = drive.transport();
        CDTableOfContents toc;
        ASSERT_EQ(transport->readTableOfContents(toc), 0) << c.what;
        CDTableOfContents expected;
        // Nothing here gives the lead-out of session 1, so it is worked out from the next session:
        // 40,000 - 11,400 = 28,600. All three rows must agree, including the one where format 1 is
        // refused and the data track at the end is itself taken as the second session.
        expected.sessions = {{1, 40000 - 11400, {{1, 0, false, true}, {2, 15000, false, false}}},
                             {2, 52000, {{3, 40000, true, false}}}};
        EXPECT_EQ(toc, expected) << c.what;
        // Full TOC first (MSF), then formats 0 and 1 with logical addresses and the same allocation.
        ASSERT_EQ(drive.calls.size(), 3u) << c.what;
        const std::vector<std::vector<std::uint8_t>> cdbs = {{0x43, 0x02, 0x02, 0, 0, 0, 0x01, 0x10, 0x00, 0},
                                                             {0x43, 0x00, 0x00, 0, 0, 0, 0x00, 0x10, 0x00, 0},
                                                             {0x43, 0x00, 0x01, 0, 0, 0, 0x00, 0x10, 0x00, 0}};
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(drive.calls[i].cdb, cdbs[i]) << c.what << " " << i;
    }
}

TEST(SgioCDTransport, AFullTOCOfTheFirstSessionOnlyKeepsThatSessionsLeadOut) {
    // An Enhanced CD: audio tracks 1 and 2 in session 1 up to its lead-out at 28,000, data track 3
    // in session 2 at 40,000 (further than the usual 11,400 sectors), lead-out 52,000. The drive's
    // full TOC holds session 1 only; formats 0 and 1 tell the rest.
    auto full = [](int control, int point, int address) {
        // Address 28,000 is block 28,150, so the lead-out is sent as 6:15:25. Points 0xA0 and 0xA1
        // carry a track number in the minute field, which is why they are given as 1 * 4500 - 150
        // and 2 * 4500 - 150: they come out as 1:00:00 and 2:00:00.
        const int blocks = address + 150;
        return std::vector<std::uint8_t>{1, std::uint8_t(0x10 | control), 0, std::uint8_t(point), 0, 0, 0, 0,
                                         std::uint8_t(blocks / 4500), std::uint8_t(blocks / 75 % 60),
                                         std::uint8_t(blocks % 75)};
    };
    const std::vector<std::uint8_t> format0 = enhancedCDTrackList();
    std::vector<std::uint8_t> format2;
    for (auto d : {full(0, 0xA0, 1 * 4500 - 150), full(0, 0xA1, 2 * 4500 - 150), full(0, 0xA2, 28000),
                   full(1, 1, 0), full(0, 2, 15000)})
        format2.insert(format2.end(), d.begin(), d.end());
    for (const bool formatOneAnswers : {true, false}) {
        SCOPED_TRACE(formatOneAnswers ? "format 1 answers" : "no format 1");
        FakeDrive drive;
        drive.answer = [&](sg_io_hdr_t &header) {
            switch (header.cmdp[2] & 0x0F) {
            case 0:
                return tocReply(header, format0, 1, 3);
            case 1:
                if (formatOneAnswers)
                    return tocReply(header, trackDescriptor(4, 3, 40000), 1, 2);
                break;
            case 2:
                return tocReply(header, format2, 1, 1);
            }
            return checkCondition(header, 0x05, 0x24);
        };
        CDTableOfContents toc;
        ASSERT_EQ(drive.transport()->readTableOfContents(toc), 0);
        CDTableOfContents expected;
        // The lead-out must be the 28,000 that the drive stated. Working it out from track 3 would
        // give 28,600, which is 600 sectors too many. Session 2 comes from the other formats, as
        // the full TOC does not mention it.
        expected.sessions = {{1, 28000, {{1, 0, false, true}, {2, 15000, false, false}}},
                             {2, 52000, {{3, 40000, true, false}}}};
        EXPECT_EQ(toc, expected);
    }
}

TEST(SgioCDTransport, TableOfContentsErrors) {
    struct Case {
        const char *what;
        std::function<int(sg_io_hdr_t &, int format)> answer;
        int expected;
        std::size_t commands;
    };
    // A plain refusal of the full TOC leads on to format 0, and when that is refused too, format 1
    // is not asked. A missing medium or drive ends the search at once. If the medium goes away
    // during the fallback, its ENODEV is the result and not the earlier refusal.
    const Case cases[] = {
        {"every format refused: the full TOC's answer", [](sg_io_hdr_t &h, int) { return checkCondition(h, 0x05, 0x24); }, EIO,
         2},
        {"no medium: nothing else is asked", [](sg_io_hdr_t &h, int) { return checkCondition(h, 0x02, 0x3A); }, ENODEV, 1},
        {"drive gone", [](sg_io_hdr_t &, int) { return errno = ENXIO, -1; }, ENXIO, 1},
        {"medium gone during the fallback",
         [](sg_io_hdr_t &h, int format) { return format == 2 ? checkCondition(h, 0x05, 0x24) : checkCondition(h, 0x02, 0x3A); },
         ENODEV, 2},
        {"format 0 empty", [](sg_io_hdr_t &h, int format) {
             if (format == 2)
                 return checkCondition(h, 0x05, 0x24);
             auto *data = static_cast<std::uint8_t *>(h.dxferp);
             // The length 2 covers just the first and last numbers: a valid four-byte header with
             // no descriptors behind it. Success without tracks must count as a failure.
             data[0] = 0, data[1] = 2, data[2] = 1, data[3] = 1;
             h.resid = int(h.dxfer_len - 4);
             return 0;
         }, EIO, 2},
    };
    for (const Case &c : cases) {
        FakeDrive drive;
        drive.answer = [&c](sg_io_hdr_t &header) {
            header.resid = 0;
            return c.answer(header, header.cmdp[2] & 0x0F);
        };
        auto transport = drive.transport();
        CDTableOfContents toc;
        // Filled beforehand so that a failed read can be seen to leave the caller's table exactly
        // as it was.
        toc.sessions.push_back({1, 1000, {{1, 0, false, false}}});
        const CDTableOfContents before = toc;
        EXPECT_EQ(transport->readTableOfContents(toc), c.expected) << c.what;
        EXPECT_EQ(toc, before) << c.what;
        EXPECT_EQ(drive.calls.size(), c.commands) << c.what;
    }
}

TEST(SgioCDTransport, ReadsTheBufferSizeFromTheCapabilitiesPage) {
    // A MODE SENSE(10) answer: 8-byte header with `descriptors` bytes of block descriptors, then
    // page 2Ah with `pageLength` bytes after its first two, the buffer size at page bytes 12-13.
    auto answer = [](int pageCode, int pageLength, int kilobytes, int descriptors = 0) {
        std::vector<std::uint8_t> data(8 + descriptors + 2 + pageLength, 0);
        // The length field leaves out its own two bytes: 8 + 2 + 24 makes 34 bytes of data and a
        // field of 32.
        const std::size_t modeLength = data.size() - 2;
        data[0] = std::uint8_t(modeLength >> 8), data[1] = std::uint8_t(modeLength);
        data[7] = std::uint8_t(descriptors);
        std::uint8_t *page = data.data() + 8 + descriptors;
        page[0] = std::uint8_t(0x80 | pageCode); // the PS bit set, as drives do
        page[1] = std::uint8_t(pageLength);
        // The length counts from page byte 2, so 12 is the least that includes byte 13. A length
        // of 10 ends the page at byte 11, and the field is then simply not there.
        if (pageLength >= 12)
            page[12] = std::uint8_t(kilobytes >> 8), page[13] = std::uint8_t(kilobytes);
        return data;
    };
    struct Case {
        const char *what;
        std::vector<std::uint8_t> data;
        int error;
        std::optional<std::uint32_t> expected;
    };
    // The command asks for no block descriptors, but a drive may send them all the same, so the
    // page has to be found by the descriptor length in the header. In that row the page starts at
    // byte 16 and not at byte 8.
    const std::vector<Case> cases = {
        {"2 MB buffer", answer(0x2A, 24, 2048), 0, 2048},
        {"after a block descriptor", answer(0x2A, 24, 4096, 8), 0, 4096},
        {"a buffer of 0 is no answer", answer(0x2A, 24, 0), 0, std::nullopt},
        {"another page", answer(0x2B, 24, 2048), 0, std::nullopt},
        {"a page too short for the field", answer(0x2A, 10, 2048), 0, std::nullopt},
        {"the command fails", answer(0x2A, 24, 2048), EIO, std::nullopt},
    };
    for (const Case &c : cases) {
        FakeDrive drive;
        drive.answer = [&](sg_io_hdr_t &header) {
            // The number in error serves as a mere switch here: the refusal is the same for any
            // value, and the caller gets no value back instead of an error.
            if (c.error) // illegal request: invalid field in CDB
                return checkCondition(header, 0x05, 0x24);
            std::copy(c.data.begin(), c.data.end(), static_cast<std::uint8_t *>(header.dxferp));
            header.resid = int(header.dxfer_len - c.data.size());
            return 0;
        };
        EXPECT_EQ(drive.transport()->bufferKilobytes(), c.expected) << c.what;
        ASSERT_EQ(drive.calls.size(), 1u);
        const std::vector<std::uint8_t> cdb = drive.calls[0].cdb;
        EXPECT_EQ(cdb.size(), 10u);
        EXPECT_EQ(cdb[0], 0x5A);                       // MODE SENSE(10)
        EXPECT_EQ(cdb[1], 0x08);                       // no block descriptors
        EXPECT_EQ(cdb[2], 0x2A);                       // current values of page 2Ah
        // The allocation length told to the drive and the transfer length told to the kernel must
        // agree, so the drive is not invited to send more than the buffer takes.
        EXPECT_EQ(cdb[7] << 8 | cdb[8], int(drive.calls[0].dxferLength));
        EXPECT_EQ(drive.calls[0].direction, SG_DXFER_FROM_DEV);
    }
}

TEST(SgioCDTransport, ADriveIsGoneWhenItsStatusRequestFailsForTheDevice) {
    struct Case {
        int result;
        int error;
        bool gone;
    };
    // Only a failed status request with ENODEV or ENXIO counts as gone. An empty drive is still
    // there, and so is one whose request fails with EIO.
    const Case cases[] = {{CDS_DISC_OK, 0, false}, {CDS_NO_DISC, 0, false}, {-1, ENODEV, true},
                          {-1, ENXIO, true},       {-1, EIO, false}};
    for (const Case &c : cases) {
        FakeDrive drive;
        SgioCDTransport::System system = drive.system();
        // Kept as a copy so that the replacement can pass on all requests but the status one. The
        // transport is built by hand below because drive.transport() would use the unchanged
        // functions.
        auto fake = system.ioctl;
        system.ioctl = [fake, c](int fd, unsigned long request, void *argument) -> int {
            if (request != CDROM_DRIVE_STATUS)
                return fake(fd, request, argument);
            errno = c.error;
            return c.result;
        };
        SgioCDTransport transport(FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)), QStringLiteral("sr3"),
                                  system);
        EXPECT_EQ(transport.isGone(), c.gone) << c.result << "/" << c.error;
    }
}

// A drive spinning up a disc answers "not ready" for a while: the medium is there all along.
TEST(SgioCDTransport, ADriveBecomingReadyIsWaitedFor) {
    using namespace std::chrono_literals;
    FakeDrive drive;
    drive.files[QStringLiteral("/fake-sys/block/sr3/diskseq")] = "9\n";
    auto transport = drive.transport();
    // The wait is an upper limit and not a fixed delay: the ID must come back as soon as the
    // fourth status request says the disc is ready. The counter at 0 shows that all three "not
    // ready" answers were sat through.
    transport->setReadyWait(5s);
    drive.notReadyAnswers = 3;
    EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(9));
    EXPECT_EQ(drive.notReadyAnswers, 0);

    // Not ready for longer than the wait: no disc to be had.
    transport->setReadyWait(60ms);
    // Far more answers than can be used up in 60 ms, so the time must run out first. The lower
    // bound on the elapsed time shows that the transport did not give up early.
    drive.notReadyAnswers = 1000000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport->mediumID(), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(SgioCDTransport, CommandsWaitForADriveBecomingReadyAndRepeatOnceAfterAReset) {
    using namespace std::chrono_literals;
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> senses; // answers before the data: key, asc << 8 | ascq
        int expected;
        std::size_t calls;
    };
    // Code 0x0401 is waited out for as long as the wait allows, while 0x0402 under the same key
    // fails at once. A reset, 0x2900, is repeated a single time, so a second one ends in EIO.
    // 0x2800 is not repeated, since data from a changed medium must not pass for the old one. A
    // count of 0 marks the row that is checked by time instead.
    const Case cases[] = {
        {"becoming ready three times", {{0x02, 0x0401}, {0x02, 0x0401}, {0x02, 0x0401}}, 0, 4},
        {"becoming ready beyond the wait", std::vector<std::pair<int, int>>(1000000, {0x02, 0x0401}), EIO, 0},
        {"not ready for another reason", {{0x02, 0x0402}}, EIO, 1},
        {"power on or reset", {{0x06, 0x2900}}, 0, 2},
        {"power on or reset twice", {{0x06, 0x2900}, {0x06, 0x2900}}, EIO, 2},
        {"medium may have changed", {{0x06, 0x2800}}, ENODEV, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDrive drive;
        std::size_t answered = 0;
        drive.answer = [&](sg_io_hdr_t &header) {
            // Each command uses up one entry of the list, and when the list is done the drive
            // succeeds. Three entries therefore mean four commands.
            if (answered < c.senses.size()) {
                const auto [key, code] = c.senses[answered++];
                // The code is packed as two bytes: 0x0401 goes out as additional code 0x04 with
                // qualifier 0x01.
                return checkCondition(header, std::uint8_t(key), std::uint8_t(code >> 8), std::uint8_t(code));
            }
            header.status = 0, header.resid = 0;
            return 0;
        };
        auto transport = drive.transport();
        const auto wait = c.calls == 0 ? 50ms : 5s;
        transport->setReadyWait(wait);
        std::vector<std::byte> buffer(2352);
        std::size_t transferred = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(transport->read(0, 1, CDReadArea::audio, buffer, transferred), c.expected);
        if (c.calls != 0)
            EXPECT_EQ(drive.calls.size(), c.calls);
        else // asked again and again until the wait was over
            EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
    }
}

// The kernel refuses to eject while another process has the drive open; the drive itself is
// asked then.
TEST(SgioCDTransport, EjectsThroughTheDriveWhenTheKernelSaysBusy) {
    struct Case {
        const char *what;
        int ejectErrno;
        int startStopKey; // the sense START STOP UNIT gets, 0: none
        int expected;
        std::size_t commands;
    };
    // The drive is asked directly only after EBUSY; EIO is passed on without a command. If the
    // drive refuses as well, the result is EBUSY again and not an error made from the drive's
    // sense data.
    const Case cases[] = {
        {"ejected by the kernel", 0, 0, 0, 0},
        {"busy: the drive ejects", EBUSY, 0, 0, 1},
        {"busy, and the drive's removal is prevented", EBUSY, 0x05, EBUSY, 1},
        {"another failure", EIO, 0, EIO, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDrive drive;
        drive.ejectErrno = c.ejectErrno;
        drive.answer = [&](sg_io_hdr_t &header) {
            if (c.startStopKey)
                return checkCondition(header, std::uint8_t(c.startStopKey), 0x53);
            header.status = 0, header.resid = 0;
            return 0;
        };
        EXPECT_EQ(drive.transport()->eject(), c.expected);
        ASSERT_EQ(drive.calls.size(), c.commands);
        if (c.commands) {
            // START STOP UNIT with 0x02 in byte 4: the load/eject bit set and the start bit clear,
            // which means eject. It moves no data, so direction and length must say so.
            EXPECT_EQ(drive.calls[0].cdb, (std::vector<std::uint8_t>{0x1B, 0, 0, 0, 0x02, 0}));
            EXPECT_EQ(drive.calls[0].direction, SG_DXFER_NONE);
            EXPECT_EQ(drive.calls[0].dxferLength, 0u);
        }
    }
}

// C2 reads go to the drive in multiples of 8 sectors (8 × 2,646 bytes is the first multiple of 16
// that libata's DMA takes): the group holding the sectors asked for, inside the audio around them.
TEST(SgioCDTransport, AC2ReadIsSentAsAGroupOf8InsideTheAudio) {
    // Session 1: audio from 150 (and the audio before it), a data track at 5,000, audio at 9,004,
    // lead-out 12,000; session 2: audio at 23,400, lead-out 30,000.
    const CDTableOfContents toc{{{1, 12000, {{1, 150, false, false}, {2, 5000, true, false}, {3, 9004, false, false}}},
                                 {2, 30000, {{4, 23400, false, false}}}}};
    // Ranges include their start and exclude their end. This one covers all 32-bit addresses and
    // so puts no limit on the group.
    const SectorRange anywhere(0, qint64(UINT32_MAX) + 1);
    struct Case {
        const char *what;
        bool withToc;
        std::uint32_t first;
        std::uint32_t count;
        std::optional<SectorRange> group;
        SectorRange within;
    };
    // The length is the smallest multiple of 8 that holds the request. It starts on a multiple of
    // 8 if the request fits that way: 1003 goes in 1000 to 1007. Sectors 6 to 9 would need 16 like
    // that, so their group starts at 6. At the edge of the audio or of within the group slides:
    // 9005 takes 9004 to 9011, since 9000 lies in the data track, and 11,999 takes the last eight
    // sectors before the lead-out.
    const Case cases[] = {
        {"no table: a lone sector", false, 1003, 1, SectorRange(1000, 1008), anywhere},
        {"no table: across a multiple of 8", false, 6, 4, SectorRange(6, 14), anywhere},
        {"no table: 13 sectors, past a multiple of 8", false, 100, 13, SectorRange(100, 116), anywhere},
        {"the audio before track 1", true, 2, 1, SectorRange(0, 8), anywhere},
        {"up to a data track", true, 4997, 3, SectorRange(4992, 5000), anywhere},
        {"right after a data track", true, 9005, 1, SectorRange(9004, 9012), anywhere},
        {"the last sector before the lead-out", true, 11999, 1, SectorRange(11992, 12000), anywhere},
        {"past the lead-out, from it", true, 12000, 2, SectorRange(11994, 12002), anywhere},
        {"past the lead-out, not from it", true, 12005, 1, std::nullopt, anywhere},
        {"in a data track", true, 6000, 1, std::nullopt, anywhere},
        {"in the session gap", true, 15000, 1, std::nullopt, anywhere},
        {"the second session's first sector", true, 23401, 1, SectorRange(23400, 23408), anywhere},
        {"the second session's last sector", true, 29999, 1, SectorRange(29992, 30000), anywhere},
        {"kept off a damaged sector before", true, 2003, 1, SectorRange(2001, 2009), SectorRange(2001, 30000)},
        {"kept off a damaged sector after", true, 2007, 2, SectorRange(2002, 2010), SectorRange(0, 2010)},
        {"no room between two", true, 2003, 1, std::nullopt, SectorRange(2001, 2006)},
    };
    for (const Case &c : cases) {
        // No value means that no group fits: the request lies outside the audio, or the room is
        // too small, as with the five sectors from 2001 to 2005.
        const auto group = SgioCDTransport::c2GroupOf(c.first, c.count, c.withToc ? std::optional(toc) : std::nullopt,
                                                      c.within);
        EXPECT_EQ(group, c.group) << c.what;
    }
}

// A group the drive refuses without naming a sector (an address it does not read) says nothing
// about the sectors asked for: they go out at their own length, which libata moves by PIO.
TEST(SgioCDTransport, AC2GroupTheDriveRefusesFallsBackToTheSectorsAskedFor) {
    FakeDrive drive;
    drive.answer = [](sg_io_hdr_t &header) {
        const std::uint32_t end = lbaOf({header.cmdp, header.cmdp + header.cmd_len}) +
                                  lengthOf({header.cmdp, header.cmdp + header.cmd_len});
        // The drive reads nothing from 1002 on. The group 1000 to 1007 ends at 1008 and is
        // refused; the request itself ends at exactly 1002 and passes. Code 0x21 is not a refusal
        // of the command's form, so no other form is tried in between.
        if (end > 1002)
            return checkCondition(header, 0x05, 0x21);
        std::fill_n(static_cast<std::uint8_t *>(header.dxferp), header.dxfer_len, 0x33);
        header.resid = 0;
        return 0;
    };
    auto transport = drive.transport();
    // The 16 bytes at the end guard against the six extra sectors of the group, or padding, being
    // written behind the two asked for.
    std::vector<std::uint8_t> buffer(2 * 2646 + 16, 0xAB);
    ASSERT_EQ(TavroCDReadSectors(transport.get(), 1000, 2, true, buffer.data()), 0);
    ASSERT_EQ(drive.calls.size(), 2u);
    EXPECT_EQ(lbaOf(drive.calls[0].cdb), 1000u);
    EXPECT_EQ(lengthOf(drive.calls[0].cdb), 8u);
    EXPECT_EQ(lbaOf(drive.calls[1].cdb), 1000u);
    EXPECT_EQ(lengthOf(drive.calls[1].cdb), 2u);
    // The exact 5,292 bytes, not rounded up to 5,632 as the other reads are: this command goes out
    // at the length of its sectors.
    EXPECT_EQ(drive.calls[1].dxferLength, 2u * 2646);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 2 * 2646, 0x33), 2 * 2646);
    EXPECT_EQ(std::count(buffer.begin() + 2 * 2646, buffer.end(), 0xAB), 16);
}
