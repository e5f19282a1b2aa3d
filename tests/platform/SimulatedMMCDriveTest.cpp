/*
 * Exercises a simulated optical drive at the level of its SCSI commands, from two sides. Some
 * tests build command blocks by hand and pass them to the emulated device's ioctl, comparing data,
 * residue and sense bytes exactly. Others open a transport on the same simulated drive, read
 * through it, and then check both what the caller received and which commands the drive put on
 * record. Faults, unit attentions and medium changes are scripted on the shared drive object just
 * before the command that should meet them, so the order of calls inside a test is part of what it
 * checks.
 */
#include "platform/SimulatedMMCDrive.h"

#include "cddafs/CDDAVolume.h"
#include "model/InspectorDiscSource.h"
#include "platform/SgioCDTransport.h"
#include "support/SimulatedDisc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/cdrom.h>
#include <scsi/sg.h>

using namespace tavro;
using Drive = SimulatedCDDrive;
using Form = Drive::ReadForm;

namespace {

// What came back from one command. `result` is 0 or a negative errno when the ioctl itself failed,
// in which case the other fields keep their defaults; a command the drive rejected has `result` 0
// and shows in `status` and `sense`.
struct Reply {
    int result = 0;
    int status = 0;
    int resid = 0;
    std::vector<std::uint8_t> sense;
    QByteArray data;
};

// One SG_IO command straight to the emulated device, into the `length` bytes at `data`.
Reply sendInto(SimulatedMMCDrive &device, std::vector<std::uint8_t> cdb, void *data, std::size_t length) {
    Reply reply;
    // Larger than the 18 bytes of fixed-format sense, so a longer answer would show as a mismatch
    // instead of being cut to the expected size.
    std::uint8_t sense[32] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = SG_DXFER_FROM_DEV;
    header.cmd_len = std::uint8_t(cdb.size());
    header.cmdp = cdb.data();
    header.dxfer_len = unsigned(length);
    header.dxferp = data;
    header.mx_sb_len = sizeof sense;
    header.sbp = sense;
    // Cleared so that the value read after a failed ioctl comes from this call and not from an
    // earlier one.
    errno = 0;
    reply.result = device.ioctl(SG_IO, &header);
    if (reply.result < 0) {
        // Folded into `result` with its sign turned, so a test can compare one field with, say,
        // -ENODEV.
        reply.result = -errno;
        return reply;
    }
    reply.status = header.status;
    reply.resid = header.resid;
    // Only the bytes the device says it wrote are kept, so a successful command leaves the vector
    // empty and the comparison with fixedSense() also checks the sense length.
    reply.sense.assign(sense, sense + header.sb_len_wr);
    // The residue is what was not transferred, so it is cut from the end: a rejected command with
    // a residue of the full length gives empty data.
    reply.data = QByteArray(static_cast<const char *>(data), qsizetype(length) - header.resid);
    return reply;
}

// The same into a buffer of 5Ah bytes.
Reply send(SimulatedMMCDrive &device, std::vector<std::uint8_t> cdb, std::size_t length) {
    // The fill is neither zero nor likely audio, so bytes the device did not write do not pass for
    // silence.
    QByteArray data(qsizetype(length), '\x5A');
    return sendInto(device, std::move(cdb), data.data(), length);
}

// Builds a READ CD block. `byte1` carries the expected sector type, `byte9` the fields wanted from
// each sector (10h user data, F8h all fields, 02h added for C2 pointers) and `byte10` the
// subchannel selection.
std::vector<std::uint8_t> readCD(std::uint32_t lba, std::uint32_t count, std::uint8_t byte1, std::uint8_t byte9,
                                 std::uint8_t byte10 = 0) {
    // Address and count are big-endian. The count has three bytes in the command, but the highest
    // is fixed at 0 here, so `count` must stay below 65,536.
    return {0xBE, byte1, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
            0, std::uint8_t(count >> 8), std::uint8_t(count), byte9, byte10, 0};
}

// Builds a READ TOC block with the format in the low bits of byte 2. `msf` asks for addresses as
// minute, second and frame instead of sector numbers; `allocation` is the most the drive may
// return, independent of the buffer length given to send().
std::vector<std::uint8_t> readTOC(int format, bool msf, std::uint16_t allocation = 4096) {
    return {0x43, std::uint8_t(msf ? 0x02 : 0x00), std::uint8_t(format), 0, 0, 0, 0, std::uint8_t(allocation >> 8),
            std::uint8_t(allocation), 0};
}

// The exact 18 bytes expected for an error in fixed format. The qualifier in byte 13 stays 0, so a
// test that expects another one must set it itself.
std::vector<std::uint8_t> fixedSense(int key, int asc, std::optional<std::uint32_t> information = {}) {
    std::vector<std::uint8_t> sense(18, 0);
    // 70h marks a current error, and the additional length of 10 counts the bytes after byte 7: 18
    // - 8.
    sense[0] = 0x70, sense[2] = std::uint8_t(key), sense[7] = 10, sense[12] = std::uint8_t(asc);
    // The top bit of byte 0 declares the information field valid; without it the sector number in
    // bytes 3 to 6 means nothing. Sector 1,000 becomes 00 00 03 E8.
    if (information)
        sense[0] |= 0x80, sense[3] = std::uint8_t(*information >> 24), sense[4] = std::uint8_t(*information >> 16),
        sense[5] = std::uint8_t(*information >> 8), sense[6] = std::uint8_t(*information);
    return sense;
}

// Takes ints so that tables can be written with values above 127, such as 0xAA, without a
// narrowing error where char is signed.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Audio tracks 1 and 2 in session 1, a data track in session 2: an Enhanced CD.
Drive::Disc enhancedCD() { return test::withDataSession(Drive::Disc::withTracks({1000, 2000}), 3000); }

// With `sgio` set, opening the drive yields an SgioCDTransport, so reads and table requests pass
// through emulated commands and appear in commandBlocks().
Drive::Settings onTheCommandLayer() {
    Drive::Settings settings;
    settings.commands.sgio = true;
    return settings;
}

} // namespace

// Sends each accepted shape of READ CD by hand, then each kind of rejection, and last the changes
// of medium. The later parts rely on the earlier ones: the last rejected case must be the newest
// block on record, and the swap is scheduled from the current command count.
TEST(SimulatedMMCDrive, ReadCDAnswersWithDataOrSense) {
    // Track 1 covers sectors 0 to 999 and track 2, made a data track below, 1,000 to 1,499, so the
    // lead-out is at 1,500.
    Drive::Disc disc = Drive::Disc::withTracks({1000, 500}, 0, 9);
    disc.tracks[1].data = true;
    Drive::Settings settings = onTheCommandLayer();
    settings.readOffset = 7;
    // Sectors 1,500 to 1,503 can still be read. The case of five sectors from 1,500 reaches 1,504,
    // one too far.
    settings.leadOutOverread = 4;
    // The refusal is keyed by form and by area: plain audio in this form is turned down, while the
    // same form with C2 pointers or subchannel is still accepted. The loop below depends on that.
    settings.commands.refusedReads = {{Form::anyUserData, CDReadArea::audio}};
    // The drive holds the disc, the faults and the record of commands; the device is the command
    // interface over it. Sharing the pointer lets a test change the drive between two commands.
    auto drive = std::make_shared<Drive>(disc, settings);
    SimulatedMMCDrive device(drive);
    const QByteArray audio = drive->rawAudio(100) + drive->rawAudio(101);

    // Each form gives the same audio; C2 pointers follow each sector, subchannel after its audio.
    for (const std::uint8_t byte1 : {0x04, 0x00})
        for (const std::uint8_t fields : {0x10, 0xF8}) {
            SCOPED_TRACE(testing::Message() << int(byte1) << " " << int(fields));
            // 2,646 bytes per sector are 2,352 of audio and 294 of C2 pointers, one bit for each
            // audio byte: 2,352 / 8.
            const Reply c2 = send(device, readCD(100, 2, byte1, fields | 0x02), 2 * 2646);
            ASSERT_EQ(c2.status, 0);
            EXPECT_EQ(c2.data.mid(0, 2352) + c2.data.mid(2646, 2352), audio);
            // No fault is set on this disc, so no byte may be flagged.
            EXPECT_EQ(c2.data.mid(2352, 294), QByteArray(294, '\0'));
            // 2,448 bytes per sector are 2,352 of audio and 96 of raw subchannel.
            const Reply sub = send(device, readCD(100, 2, byte1, fields, 0x01), 2 * 2448);
            ASSERT_EQ(sub.status, 0);
            EXPECT_EQ(sub.data.mid(0, 2352) + sub.data.mid(2448, 2352), audio);
            EXPECT_EQ(sub.data.mid(2352, 96), disc.subchannel(100));
            // This pair is the form anyUserData for plain audio, the one listed in `refusedReads`;
            // its C2 and subchannel reads above have already been checked.
            if (byte1 == 0x00 && fields == 0x10)
                continue; // refused below
            const Reply plain = send(device, readCD(100, 2, byte1, fields), 2 * 2352);
            ASSERT_EQ(plain.status, 0);
            EXPECT_EQ(plain.data, audio);
        }

    struct Case {
        const char *what;
        std::vector<std::uint8_t> cdb;
        int key;
        int asc;
        std::optional<std::uint32_t> information = {}; // the sector a medium error names
    };
    // Key 05h is a request the drive will not carry out and 03h a medium error. The audio read
    // across the track boundary covers 999 and 1,000; the sense names 1,000, the first sector of
    // the data track, and not the start of the request. A rejection for an unsupported field, a
    // wrong sector type, an address out of range and an unknown command each has its own code, so
    // swapping two checks in the emulation would fail here.
    const Case cases[] = {
        {"refused form", readCD(100, 2, 0x00, 0x10), 0x05, 0x24},
        {"mode 1 sector type", readCD(100, 2, 0x08, 0x10), 0x05, 0x64},
        {"C2 and block error bits", readCD(100, 2, 0x04, 0x14), 0x05, 0x24},
        {"header only", readCD(100, 2, 0x04, 0x20), 0x05, 0x24},
        {"subchannel with C2", readCD(100, 2, 0x04, 0x12, 0x01), 0x05, 0x24},
        {"Q subchannel", readCD(100, 2, 0x04, 0x10, 0x02), 0x05, 0x24},
        {"a data track", readCD(999, 2, 0x04, 0x10), 0x03, 0x11, 1000},
        {"past the lead-out and the overread", readCD(1500, 5, 0x04, 0x10), 0x05, 0x21},
        {"GET CONFIGURATION", {0x46, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 0x05, 0x20},
    };
    for (const Case &c : cases) {
        const Reply reply = send(device, c.cdb, 2 * 2646);
        // 02h is CHECK CONDITION: the ioctl succeeded and the reason is in the sense bytes.
        EXPECT_EQ(reply.status, 0x02) << c.what;
        EXPECT_EQ(reply.sense, fixedSense(c.key, c.asc, c.information)) << c.what;
        EXPECT_TRUE(reply.data.isEmpty()) << c.what;
    }
    // Every block is on record with its answer.
    const auto blocks = drive->commandBlocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().cdb, QByteArray("\x46\x00\x00\x00\x00\x00\x00\x00\x40\x00", 10));
    EXPECT_EQ(blocks.back().senseKey, 0x05);
    EXPECT_EQ(blocks.back().asc, 0x20);

    // The medium: changed under a command, gone, the drive lost.
    const int next = drive->commandCount() + 1;
    // The event is tied to a command number, one past those counted so far, so the swap falls
    // under the very next read. That read must report the change instead of returning audio from
    // either disc.
    drive->edit([next](Drive::Settings &s) { s.events = {{Drive::MediumEvent::Kind::swap, next, false, std::nullopt}}; });
    EXPECT_EQ(send(device, readCD(100, 1, 0x04, 0x10), 2352).sense, fixedSense(0x06, 0x28));
    drive->remove();
    EXPECT_EQ(send(device, readCD(100, 1, 0x04, 0x10), 2352).sense, fixedSense(0x02, 0x3A));
    EXPECT_EQ(send(device, readTOC(0, false), 4096).sense, fixedSense(0x02, 0x3A));
    // With the device gone there is nobody to produce sense, so the failure moves from the
    // command's status to the ioctl itself.
    drive->disconnect();
    EXPECT_EQ(send(device, readCD(100, 1, 0x04, 0x10), 2352).result, -ENODEV);
    EXPECT_EQ(send(device, readTOC(2, true), 4096).result, -ENODEV);
}

// Makes the first sector of a read unfilled and looks at what the caller's buffer holds there
// afterwards: the old 5Ah bytes if the buffer was mapped, zeros if the data was copied back.
TEST(SimulatedMMCDrive, OnlyAnAlignedBufferKeepsWhatTheDriveLeftUnfilled) {
    // The kernel maps a buffer whose address and length are multiples of 512 bytes into the
    // transfer; any other it copies back whole from a zero-filled buffer of its own. A length
    // rounded up past the command's data is mapped, and the rest is residue.
    struct Case {
        const char *what;
        std::size_t misalignment; // bytes past a page boundary
        std::uint32_t count;
        std::uint8_t byte9;
        bool mapped;
        bool roundedUp = false; // dxfer_len rounded up to a multiple of 512
    };
    // A sector is 2,352 = 16 × 147 bytes, so 32 sectors are the smallest whole multiple of 512:
    // 75,264 = 147 × 512. With C2 pointers 32 sectors give 84,672 bytes, which is no multiple.
    // Rounding helps only the length: one sector becomes 2,560 bytes and three with C2 8,192, but
    // an address 16 bytes off still prevents mapping.
    const Case cases[] = {
        {"aligned, 32 sectors", 0, 32, 0x10, true},
        {"aligned, 64 sectors", 0, 64, 0x10, true},
        {"512 bytes past a page", 512, 32, 0x10, true},
        {"address off by 16 bytes", 16, 32, 0x10, false},
        {"31 sectors: a length off the alignment", 0, 31, 0x10, false},
        {"one sector", 0, 1, 0x10, false},
        {"with C2 pointers, 32 sectors", 0, 32, 0x12, false},
        {"one sector in a length rounded up", 0, 1, 0x10, true, true},
        {"with C2 pointers, 3 sectors in a length rounded up", 512, 3, 0x12, true, true},
        {"rounded up, but the address off", 16, 3, 0x12, false, true},
    };
    for (const Case &c : cases) {
        auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({1000}, 0, 5), onTheCommandLayer());
        SimulatedMMCDrive device(drive);
        // One unfilled read is scripted, with `none` as the state afterwards. Drive and fault are
        // made anew for each case, so each meets the fault on its first read.
        drive->setFaults(100, {{Drive::Fault::unfilled}, Drive::Fault::none}); // the first sector
        const std::size_t stride = c.byte9 == 0x12 ? 2646 : 2352;
        const std::size_t length = c.count * stride;
        const std::size_t dxferLength = c.roundedUp ? (length + 511) / 512 * 512 : length;
        // The extra page leaves room for the misalignment, whose largest value here is 512.
        PageAlignedBuffer buffer(dxferLength + 4096);
        std::byte *data = buffer.data() + c.misalignment;
        // Must come before the command: the pattern left in place is the evidence that the
        // transfer went straight into this buffer.
        std::memset(buffer.data(), 0x5A, buffer.size());
        const Reply reply = sendInto(device, readCD(100, c.count, 0x04, c.byte9), data, dxferLength);
        ASSERT_EQ(reply.result, 0) << c.what;
        ASSERT_EQ(reply.status, 0) << c.what;
        // The excess of a rounded-up length comes back as residue: 2,560 - 2,352 = 208 for one
        // sector, 0 when nothing was rounded.
        EXPECT_EQ(reply.resid, int(dxferLength - length)) << c.what;
        const QByteArray unfilled(reinterpret_cast<const char *>(data), 2352);
        EXPECT_EQ(unfilled, QByteArray(2352, c.mapped ? '\x5A' : '\0')) << c.what;
        // Every other sector arrived.
        if (c.count > 1) {
            EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data) + stride, 2352), drive->rawAudio(101)) << c.what;
        }
    }
}

// Compares whole answers byte for byte, first with format 1 refused, then on the same open device
// after an edit that allows it and makes the drive answer format 2 with format 0 data.
TEST(SimulatedMMCDrive, TableOfContentsInEachFormat) {
    // Track 1 at 0, track 2 at 1,000, lead-out 3,000; track 3 (data) at 14,400, lead-out 17,400.
    Drive::Settings settings = onTheCommandLayer();
    settings.commands.refusedTocFormats = {1};
    auto drive = std::make_shared<Drive>(enhancedCD(), settings);
    SimulatedMMCDrive device(drive);

    // The leading length leaves out its own two bytes: 2 for the first and last track plus four
    // entries of 8 is 34. In each entry 10h marks audio and 14h data, and track AAh is the
    // lead-out. 1,000 is 03E8h, 14,400 is 3840h and 17,400 is 43F8h.
    const QByteArray format0 = bytes({0, 34, 1, 3, 0, 0x10, 1, 0, 0, 0, 0, 0, 0, 0x10, 2, 0, 0, 0, 0x03, 0xE8,
                                      0, 0x14, 3, 0, 0, 0, 0x38, 0x40, 0, 0x14, 0xAA, 0, 0, 0, 0x43, 0xF8});
    // Time addresses include the 150 frames before sector 0, at 75 frames a second. Track 2 is at
    // 1,000 + 150 = 1,150 frames, which is 15 seconds and 25 frames; track 3 is at 14,550 frames,
    // which is 3:14:00.
    const QByteArray format0MSF = bytes({0, 34, 1, 3, 0, 0x10, 1, 0, 0, 0, 2, 0, 0, 0x10, 2, 0, 0, 0, 15, 25,
                                         0, 0x14, 3, 0, 0, 3, 14, 0, 0, 0x14, 0xAA, 0, 0, 3, 54, 0});
    // Here the two bytes after the length are sessions, not tracks, and the single entry is the
    // first track of the last session.
    const QByteArray format1 = bytes({0, 10, 1, 2, 0, 0x14, 3, 0, 0, 0, 0x38, 0x40});
    // Nine entries of 11 bytes plus 2 give 101. Within each session A0h carries the first track
    // number, A1h the last and A2h the lead-out, ahead of the tracks themselves. The lead-out of
    // session 1 is 3,000 + 150 frames, or 0:42:00.
    const QByteArray format2 = bytes({0, 101, 1, 2,
                                      1, 0x10, 0, 0xA0, 0, 0, 0, 0, 1, 0, 0,
                                      1, 0x10, 0, 0xA1, 0, 0, 0, 0, 2, 0, 0,
                                      1, 0x10, 0, 0xA2, 0, 0, 0, 0, 0, 42, 0,
                                      1, 0x10, 0, 1, 0, 0, 0, 0, 0, 2, 0,
                                      1, 0x10, 0, 2, 0, 0, 0, 0, 0, 15, 25,
                                      2, 0x14, 0, 0xA0, 0, 0, 0, 0, 3, 0, 0,
                                      2, 0x14, 0, 0xA1, 0, 0, 0, 0, 3, 0, 0,
                                      2, 0x14, 0, 0xA2, 0, 0, 0, 0, 3, 54, 0,
                                      2, 0x14, 0, 3, 0, 0, 0, 0, 3, 14, 0});
    EXPECT_EQ(send(device, readTOC(0, false), 4096).data, format0);
    EXPECT_EQ(send(device, readTOC(0, true), 4096).data, format0MSF);
    EXPECT_EQ(send(device, readTOC(2, true), 4096).data, format2);
    // The allocation length bounds the answer.
    EXPECT_EQ(send(device, readTOC(2, true, 12), 4096).data, format2.left(12));
    EXPECT_EQ(send(device, readTOC(1, false), 4096).sense, fixedSense(0x05, 0x24));
    // The edit reaches the device already open, so the format refused just above is answered by
    // the next command.
    drive->edit([](Drive::Settings &s) {
        s.commands.refusedTocFormats = {};
        s.commands.fullTocAsFormatZero = true;
    });
    EXPECT_EQ(send(device, readTOC(1, false), 4096).data, format1);
    // A drive that ignores the format field.
    EXPECT_EQ(send(device, readTOC(2, true), 4096).data, format0MSF);
}

// Runs each disc layout against each way a drive may handle the full table of contents and
// requires the same result every time, down to the plist and the disc ID made from it.
TEST(SimulatedMMCDrive, TheTransportReadsTheSameTableOfContentsWithoutTheFullTOC) {
    // The second argument is where track 1 begins, so this disc has 32 sectors ahead of its first
    // track.
    Drive::Disc withPregap = Drive::Disc::withTracks({3000, 4500, 2000}, 32);
    withPregap.tracks[1].preEmphasis = true;
    Drive::Disc mixedMode = Drive::Disc::withTracks({5000, 3000, 2500});
    mixedMode.tracks[0].data = true;
    const std::pair<const char *, Drive::Disc> discs[] = {
        {"single session", Drive::Disc::withTracks({3000, 4500, 2000})},
        {"pregap and pre-emphasis", withPregap},
        {"Enhanced CD", enhancedCD()},
        {"mixed mode", mixedMode},
        {"twelve tracks", Drive::Disc::withTracks({3000, 4500, 2000, 1700, 9000, 12000, 800, 5000, 6000, 7000, 20000, 4000})},
    };
    struct Behaviour {
        const char *what;
        std::set<int> refused;
        bool asFormatZero;
        bool inBCD;
        std::vector<int> formats; // the READ TOC formats the transport asks, in order
    };
    // When format 2 gives a usable answer, format 0 follows and format 1 is not asked, so refusing
    // format 1 in the last case changes nothing. When format 2 is refused or comes back as format
    // 0, format 1 is tried as well. With both refused the table must still be right, even for the
    // Enhanced CD and its second session.
    const Behaviour behaviours[] = {
        {"full TOC", {}, false, false, {2, 0}},
        {"full TOC in BCD", {}, false, true, {2, 0}},
        {"full TOC refused", {2}, false, false, {2, 0, 1}},
        {"full TOC answered as format 0", {}, true, false, {2, 0, 1}},
        {"formats 2 and 1 refused", {1, 2}, false, false, {2, 0, 1}},
        {"full TOC in BCD, format 1 refused", {1}, false, true, {2, 0}},
    };
    for (const auto &[discName, disc] : discs) {
        const CDTableOfContents truth = disc.tableOfContents();
        // Both expected values come from the disc itself, outside the behaviour loop, so every
        // drive behaviour is measured against the same reference.
        const QByteArray plist = CDDAVolume::tableOfContentsPlist(truth);
        const auto discID = InspectorDiscSource::TableOfContents::decode(plist).musicBrainzID();
        EXPECT_TRUE(discID.has_value()) << discName;
        for (const Behaviour &behaviour : behaviours) {
            SCOPED_TRACE(std::string(discName) + ", " + behaviour.what);
            Drive::Settings settings = onTheCommandLayer();
            settings.commands.refusedTocFormats = behaviour.refused;
            settings.commands.fullTocAsFormatZero = behaviour.asFormatZero;
            settings.commands.fullTocInBCD = behaviour.inBCD;
            // A new drive for each behaviour keeps the record of commands to this one table read.
            auto drive = std::make_shared<Drive>(disc, settings);
            auto transport = drive->open();
            ASSERT_NE(dynamic_cast<SgioCDTransport *>(transport.get()), nullptr);
            CDTableOfContents toc;
            ASSERT_EQ(transport->readTableOfContents(toc), 0);
            EXPECT_EQ(toc, truth);
            // The same ".TOC.plist", so the same disc identity and disc ID.
            const QByteArray read = CDDAVolume::tableOfContentsPlist(toc);
            EXPECT_EQ(read, plist);
            EXPECT_EQ(InspectorDiscSource::TableOfContents::decode(read).musicBrainzID(), discID);
            std::vector<int> formats;
            // Every recorded block is taken in, without filtering for READ TOC, so an extra
            // command of another kind would also spoil the expected list.
            for (const auto &block : drive->commandBlocks())
                formats.push_back(block.cdb[2] & 0x0F);
            EXPECT_EQ(formats, behaviour.formats);
        }
    }
}

// Checks that the transport finds the one READ CD form a drive accepts, remembers it for each kind
// of read, and sends no refused form again.
TEST(SimulatedMMCDrive, TheTransportReadsOnADriveThatTakesOnlyOneForm) {
    const Drive::Disc disc = Drive::Disc::withTracks({1000, 800}, 0, 3);
    const CDReadArea areas[] = {CDReadArea::audio, CDReadArea::audioWithC2, CDReadArea::subchannel};
    for (const Form form : {Form::cddaUserData, Drive::ReadForm::anyUserData, Form::cddaAllFields, Form::anyAllFields}) {
        SCOPED_TRACE(int(form));
        Drive::Settings settings;
        settings.commands = Drive::Commands::acceptingOnly(form);
        // A negative offset on top of the form search; the expected audio comes from rawAudio() of
        // the same drive.
        settings.readOffset = -12;
        auto drive = std::make_shared<Drive>(disc, settings);
        {
            // Opened in an inner scope so that the transport is destroyed before the handle count
            // is checked again.
            auto transport = drive->open();
            EXPECT_EQ(drive->openHandles(), 1);
            auto *sgio = dynamic_cast<SgioCDTransport *>(transport.get());
            ASSERT_NE(sgio, nullptr);
            // The first round makes the transport search for a form in all three areas; the second
            // shows that each search was remembered.
            for (int round = 0; round < 2; ++round)
                for (const CDReadArea area : areas) {
                    const std::size_t before = drive->commandBlocks().size();
                    QByteArray buffer(3 * strideOf(area), '\0');
                    const int error = area == CDReadArea::subchannel
                                          ? TavroCDReadSubchannel(transport.get(), 700, 3, buffer.data())
                                          : TavroCDReadSectors(transport.get(), 700, 3, area == CDReadArea::audioWithC2,
                                                               buffer.data());
                    ASSERT_EQ(error, 0);
                    for (int i = 0; i < 3; ++i) {
                        const int stride = strideOf(area);
                        if (area == CDReadArea::subchannel)
                            EXPECT_EQ(buffer.mid(i * stride, 96), disc.subchannel(700 + i));
                        else
                            EXPECT_EQ(buffer.mid(i * stride, 2352), drive->rawAudio(700 + i));
                    }
                    // Refused forms are tried once per kind of read; then only the form taken.
                    const std::size_t sent = drive->commandBlocks().size() - before;
                    // The number of the form equals the number of forms tried before it. A form
                    // numbered 2 costs two refusals and one success, three commands, on the first
                    // read of an area and a single command from then on. The search is repeated
                    // for each area, so the same count applies to all three.
                    EXPECT_EQ(sent, round == 0 ? std::size_t(form) + 1 : 1u);
                    const QByteArray cdb = drive->commandBlocks().back().cdb;
                    // 700, 3 sectors; with C2 their group of 8 from 696.
                    EXPECT_EQ(cdb.mid(2, 7), area == CDReadArea::audioWithC2
                                                 ? QByteArray("\x00\x00\x02\xB8\x00\x00\x08", 7)
                                                 : QByteArray("\x00\x00\x02\xBC\x00\x00\x03", 7));
                    EXPECT_EQ(sgio->readCDForm(area), std::optional<int>(int(form)));
                }
        }
        // Destroying the transport must close its handle on the drive.
        EXPECT_EQ(drive->openHandles(), 0);
    }
}

// Follows vendor, product, medium identity and eject through the transport, through a change of
// disc and the loss of the drive.
TEST(SimulatedMMCDrive, IdentityAndEjectThroughTheCommandLayer) {
    Drive::Settings settings = onTheCommandLayer();
    // The trailing blanks are part of the value: vendor and product are fixed-width fields of 8
    // and 16 characters and must come through untrimmed.
    settings.vendor = QStringLiteral("PLEXTOR ");
    settings.product = QStringLiteral("DVDR   PX-716A  ");
    settings.mediumID = 41;
    auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({500}), settings);
    auto transport = drive->open();
    EXPECT_EQ(transport->vendor(), QStringLiteral("PLEXTOR "));
    EXPECT_EQ(transport->product(), QStringLiteral("DVDR   PX-716A  "));
    EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(41));
    // Inserting a disc raises the medium identity by one, 41 to 42, which is how the open
    // transport sees that the disc is another one.
    drive->insert(Drive::Disc::withTracks({600}));
    EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(42));
    EXPECT_EQ(transport->eject(), 0);
    EXPECT_EQ(drive->ejectCount(), 1);
    // An empty tray has no identity, rather than keeping the last one.
    EXPECT_EQ(transport->mediumID(), std::nullopt);
    drive->disconnect();
    EXPECT_EQ(transport->mediumID(), std::nullopt);
    // The transport returns errno values as positive numbers, unlike Reply::result above.
    EXPECT_EQ(transport->eject(), ENXIO);
}

// Sends the command settings through JSON and back, with each of them moved off its default so
// that a field lost on the way makes the comparison fail.
TEST(SimulatedMMCDrive, CommandLayerSettingsTravelAsJson) {
    Drive::Settings settings;
    settings.commands = Drive::Commands::acceptingOnly(Form::cddaAllFields);
    settings.commands.refusedTocFormats = {2};
    settings.commands.fullTocAsFormatZero = true;
    settings.commands.fullTocInBCD = true;
    // Accepting one form of the four refuses the other three in each of the three areas: 3 × 3 =
    // 9.
    EXPECT_EQ(settings.commands.refusedReads.size(), 9u);
    EXPECT_EQ(settings.commands.refusedReads.count({Form::cddaAllFields, CDReadArea::audioWithC2}), 0u);
    EXPECT_EQ(Drive::Settings::fromJson(settings.toJson()).commands, settings.commands);
    settings.openElsewhere = true;
    EXPECT_TRUE(Drive::Settings::fromJson(settings.toJson()).openElsewhere);
    // Fields absent from the JSON take their defaults, so an empty object is valid input.
    EXPECT_EQ(Drive::Settings::fromJson(QJsonObject()).commands, Drive::Commands());
}

// The stated buffer can follow the simulated cache, be a number of its own, or not be given; the
// transport must tell the last apart from a size, as no value.
TEST(SimulatedMMCDrive, TheTransportReadsTheBufferSizeTheDriveStates) {
    struct Case {
        int cacheSectors;
        Drive::Settings::BufferAnswer answer;
        int stated;
        std::optional<std::uint32_t> expected;
    };
    // 1,000 × 2,352 = 2,352,000 bytes are 2,296.9 units of 1,024, hence 2,297. A cache of 0
    // sectors yields no value rather than 0. In the last row the stated 64 wins over a cache of
    // 1,000 sectors.
    const Case cases[] = {
        {1000, Drive::Settings::BufferAnswer::cache, 0, 2297}, // 1,000 × 2,352 bytes, rounded up
        {0, Drive::Settings::BufferAnswer::cache, 0, std::nullopt},
        {1000, Drive::Settings::BufferAnswer::none, 0, std::nullopt},
        {1000, Drive::Settings::BufferAnswer::stated, 64, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cacheSectors);
        Drive::Settings settings = onTheCommandLayer();
        settings.cacheSectors = c.cacheSectors;
        settings.bufferAnswer = c.answer;
        settings.statedBufferKilobytes = c.stated;
        auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({500}), settings);
        auto transport = drive->open();
        EXPECT_EQ(transport->bufferKilobytes(), c.expected);
        // Only the capabilities page is answered.
        SimulatedMMCDrive device(drive);
        // MODE SENSE for page 2Bh, one past the capabilities page 2Ah, with an allocation length
        // of 256. It must be rejected whatever the buffer setting of the case is.
        const Reply other = send(device, {0x5A, 0x08, 0x2B, 0, 0, 0, 0, 1, 0, 0}, 256);
        EXPECT_EQ(other.sense, fixedSense(0x05, 0x24));
    }
}

// Puts the drive into one state after another on a single device and checks who notices: the
// status ioctl, a raw command, or the count of reads that reached the disc. Each state must be
// used up before the next begins.
TEST(SimulatedMMCDrive, ScriptedDriveStatesOnTheCommandLayer) {
    auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({500}), onTheCommandLayer());
    SimulatedMMCDrive device(drive);
    // The slot argument travels in the pointer itself, so the value is cast and does not point to
    // anything.
    auto status = [&device] { return device.ioctl(CDROM_DRIVE_STATUS, reinterpret_cast<void *>(CDSL_CURRENT)); };

    // The count is used up by whatever asks. The status check takes the first not-ready answer,
    // the read the second, and the third request finds the disc ready.
    drive->becomeReadyAfter(2);
    EXPECT_EQ(status(), CDS_DRIVE_NOT_READY);
    auto notReady = fixedSense(0x02, 0x04);
    // Qualifier 01h says that the drive is becoming ready, which tells a caller that waiting
    // helps, unlike the plain 3Ah of an empty drive.
    notReady[13] = 0x01;
    EXPECT_EQ(send(device, readCD(0, 1, 0x04, 0x10), 2352).sense, notReady);
    EXPECT_EQ(status(), CDS_DISC_OK);

    // Unit attentions come one per command, in order, and are not carried out.
    drive->raiseUnitAttention(0x29);
    drive->raiseUnitAttention(0x28);
    EXPECT_EQ(send(device, readTOC(0, false), 4096).sense, fixedSense(0x06, 0x29));
    EXPECT_EQ(send(device, readCD(0, 1, 0x04, 0x10), 2352).sense, fixedSense(0x06, 0x28));
    EXPECT_EQ(send(device, readCD(0, 1, 0x04, 0x10), 2352).data.size(), 2352);
    // The read answered with not ready and the one answered with a unit attention do not count,
    // nor does READ TOC.
    EXPECT_EQ(drive->commandCount(), 1); // only the last read reached the disc

    // A swap the kernel has not noticed: the same medium identity, another table of contents.
    const auto medium = device.readFile(QStringLiteral("/simulated-sys/block/sr0/diskseq"));
    drive->swapUnnoticed(Drive::Disc::withTracks({700}));
    // Read before any command has met the change: the host's sequence number still describes the
    // old disc while the drive already holds the new one.
    EXPECT_EQ(device.readFile(QStringLiteral("/simulated-sys/block/sr0/diskseq")), medium);
    // The first command after the swap gets the unit attention, not the new table of contents.
    EXPECT_EQ(send(device, readTOC(0, false), 4096).sense, fixedSense(0x06, 0x28));
    EXPECT_EQ(drive->disc(), Drive::Disc::withTracks({700}));

    // Another process holds the drive open: the eject ioctl is refused, START STOP UNIT is not.
    drive->edit([](Drive::Settings &s) { s.openElsewhere = true; });
    // Cleared so that EBUSY can only come from the ioctl that follows.
    errno = 0;
    EXPECT_EQ(device.ioctl(CDROMEJECT, nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(send(device, {0x1B, 0, 0, 0, 0x01, 0}, 0).status, 0); // start: nothing happens
    EXPECT_EQ(drive->ejectCount(), 0);
    // Byte 4 decides: 02h without the start bit ejects, while the 01h sent above only starts the
    // disc.
    EXPECT_EQ(send(device, {0x1B, 0, 0, 0, 0x02, 0}, 0).status, 0);
    EXPECT_EQ(drive->ejectCount(), 1);
    EXPECT_EQ(status(), CDS_NO_DISC);
}

// The kernel's CDROM_DRIVE_STATUS is a TEST UNIT READY that the sr driver sends again past unit
// attentions (three tries) and that marks a removable drive changed; the media poll raises
// diskseq at the next look.
TEST(SimulatedMMCDrive, AStatusCheckTakesUnitAttentionsAndTheNextRaisesTheDiskSequence) {
    Drive::Settings settings = onTheCommandLayer();
    // A known identity makes the contents of diskseq predictable: 7 now, one more for each change
    // the kernel takes note of.
    settings.mediumID = 7;
    auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({500}), settings);
    SimulatedMMCDrive device(drive);
    auto status = [&device] { return device.ioctl(CDROM_DRIVE_STATUS, reinterpret_cast<void *>(CDSL_CURRENT)); };
    const QString diskseq = QStringLiteral("/simulated-sys/block/sr0/diskseq");

    for (int asc : {0x29, 0x28, 0x29, 0x28})
        drive->raiseUnitAttention(asc);
    // The three tries use up three of the four unit attentions, and the check still reports a
    // disc.
    EXPECT_EQ(status(), CDS_DISC_OK);
    // The change has only been marked so far. The number moves at the next status check, so
    // reading the file here must still give the old one.
    EXPECT_EQ(device.readFile(diskseq), QByteArray("7\n"));
    // The fourth was left for the next command.
    EXPECT_EQ(send(device, readCD(0, 1, 0x04, 0x10), 2352).sense, fixedSense(0x06, 0x28));
    EXPECT_EQ(send(device, readCD(0, 1, 0x04, 0x10), 2352).status, 0);
    // Ordinary commands and reads of the file do not raise the number, however many there are; the
    // second status check below does.
    EXPECT_EQ(device.readFile(diskseq), QByteArray("7\n"));
    EXPECT_EQ(status(), CDS_DISC_OK);
    EXPECT_EQ(device.readFile(diskseq), QByteArray("8\n"));
    EXPECT_EQ(status(), CDS_DISC_OK);
    // The mark is spent once it has raised the number, so a third check leaves it at 8.
    EXPECT_EQ(device.readFile(diskseq), QByteArray("8\n"));
    EXPECT_EQ(drive->statusChecks(), 3);

    // A unit attention that a command got itself marks nothing.
    drive->raiseUnitAttention(0x28);
    EXPECT_EQ(send(device, readTOC(0, false), 4096).sense, fixedSense(0x06, 0x28));
    // Checked twice because a mark set by the first check would show only after the second.
    EXPECT_EQ(status(), CDS_DISC_OK);
    EXPECT_EQ(status(), CDS_DISC_OK);
    EXPECT_EQ(device.readFile(diskseq), QByteArray("8\n"));

    // A swap the kernel had not noticed shows in diskseq once a status check has met it.
    drive->swapUnnoticed(Drive::Disc::withTracks({700}));
    EXPECT_EQ(status(), CDS_DISC_OK);
    EXPECT_EQ(device.readFile(diskseq), QByteArray("8\n"));
    EXPECT_EQ(status(), CDS_DISC_OK);
    EXPECT_EQ(device.readFile(diskseq), QByteArray("9\n"));

    // A READ TOC the host gives up on.
    drive->failTableReads(1);
    // A command that timed out reached no SCSI status, so `status` is 0 as on success. The empty
    // data, a residue of the full length, is what gives it away; the next request shows that only
    // one failure was scripted.
    const Reply timedOut = send(device, readTOC(0, false), 4096);
    EXPECT_EQ(timedOut.status, 0);
    EXPECT_TRUE(timedOut.data.isEmpty());
    EXPECT_FALSE(send(device, readTOC(0, false), 4096).data.isEmpty());
}

// READ TOC and MODE SENSE ask what the drive holds now: a "medium may have changed" answer is
// asked again, so a reset at the open does not lose the stated buffer or the table of contents.
TEST(SimulatedMMCDrive, TheTransportAsksTableAndBufferAgainAfterMediumMayHaveChanged) {
    Drive::Settings settings = onTheCommandLayer();
    // Gives the drive a buffer size to state, without which the comparisons below would have
    // nothing to compare.
    settings.cacheSectors = 1000;
    auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({500, 600}), settings);
    auto transport = drive->open();
    const auto stated = transport->bufferKilobytes();
    ASSERT_TRUE(stated.has_value());
    drive->raiseUnitAttention(0x28);
    // One unit attention is pending here and must be absorbed inside the call. The table read
    // below has to get past two in a row.
    EXPECT_EQ(transport->bufferKilobytes(), stated);
    drive->raiseUnitAttention(0x29);
    drive->raiseUnitAttention(0x28);
    CDTableOfContents toc;
    EXPECT_EQ(transport->readTableOfContents(toc), 0);
    EXPECT_EQ(toc, drive->disc()->tableOfContents());
    // "No medium" is no change to ask past.
    drive->remove();
    // An empty drive is reported at once as ENODEV, whereas the buffer size, a property of the
    // drive and not of the disc, can still be had.
    EXPECT_EQ(transport->readTableOfContents(toc), ENODEV);
    EXPECT_EQ(transport->bufferKilobytes(), stated);
}

// Shows which drive states the transport hides from its caller and which it passes on, for reads,
// medium identity and eject.
TEST(SimulatedMMCDrive, TheTransportWaitsOutDriveStatesAndEjectsADriveOpenElsewhere) {
    using namespace std::chrono_literals;
    const Drive::Disc disc = Drive::Disc::withTracks({500});
    Drive::Settings settings = onTheCommandLayer();
    settings.mediumID = 7;
    settings.openElsewhere = true;
    auto drive = std::make_shared<Drive>(disc, settings);
    auto transport = drive->open();
    // Not-ready answers are waited out up to this limit, so the three scripted below must fit
    // within it.
    transport->setReadyWait(5s);

    drive->becomeReadyAfter(3);
    EXPECT_EQ(transport->mediumID(), std::optional<std::uint64_t>(7));
    // 32 sectors into a page-aligned buffer go to the drive as one command, as asked.
    PageAlignedBuffer audio(32 * 2352);
    drive->becomeReadyAfter(3);
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 10, 32, false, audio.data()), 0);
    // A single reset report (29h) is absorbed by asking once more. Two in a row are too many, and
    // the read ends in EIO.
    drive->raiseUnitAttention(0x29);
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 10, 32, false, audio.data()), 0);
    drive->raiseUnitAttention(0x29);
    drive->raiseUnitAttention(0x29);
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 10, 32, false, audio.data()), EIO);
    // Code 28h means that the medium may be another one, so the read must not be repeated
    // silently, as it could return sectors of a different disc. The caller gets ENODEV once, and
    // the next read goes through.
    drive->raiseUnitAttention(0x28);
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 10, 32, false, audio.data()), ENODEV);
    EXPECT_EQ(TavroCDReadSectors(transport.get(), 10, 32, false, audio.data()), 0);

    // With `openElsewhere` set the CDROMEJECT ioctl answers EBUSY, so success here means that the
    // transport ejected by other means.
    EXPECT_EQ(transport->eject(), 0);
    EXPECT_EQ(drive->ejectCount(), 1);
    EXPECT_EQ(transport->mediumID(), std::nullopt);
}

TEST(SimulatedMMCDrive, TheTransportKeepsAnUnfilledSectorVisibleOnEveryRead) {
    // The driver never fills sector 2003. Whatever a read looks like (one sector or many, with C2
    // pointers or without, a drive that takes few sectors per command, damaged sectors just before,
    // a caller's buffer off any alignment), that sector must keep the pattern the buffer held, so
    // that the reader sees a short transfer rather than silence.
    struct Case {
        const char *what;
        bool c2;
        int maxSectors;
        std::uint32_t first;
        std::uint32_t count;
        bool damagedBefore; // 1990 to 2000 never read
        std::size_t offset; // bytes past a page boundary
    };
    // The sizes steer the transport onto different paths. Sector 2,003 with C2 pointers lies in
    // the group 2,000 to 2,007, so damage at 2,000 forces another read. A limit of 27 or 20
    // sectors stays under the 32 that make a length of whole 512s, and an offset of 8 bytes spoils
    // the address; in both cases a plain transfer into the caller's buffer would turn the gap into
    // zeros.
    const Case cases[] = {
        {"one sector after damaged ones", false, 256, 2003, 1, true, 0},
        {"three sectors after damaged ones", false, 256, 2001, 3, true, 0},
        {"one sector with C2", true, 256, 2003, 1, false, 0},
        {"one sector with C2 after damaged ones", true, 256, 2003, 1, true, 0},
        {"three sectors with C2 right after damaged ones", true, 256, 2001, 3, true, 0},
        {"a request with C2 after damaged ones", true, 256, 2001, 40, true, 0},
        {"256 sectors with C2", true, 256, 1900, 256, false, 0},
        {"a drive under 32 sectors per command", false, 27, 1950, 100, false, 0},
        {"a drive under 32 sectors per command, C2", true, 20, 1950, 100, false, 0},
        {"a caller's buffer off the alignment", false, 256, 1990, 64, false, 8},
        {"a caller's buffer off the alignment, C2", true, 100, 1990, 64, false, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings = onTheCommandLayer();
        settings.maxSectorsPerCommand = c.maxSectors;
        // Set as the lasting state rather than as a scripted read, so a retry or a second read of
        // the same sector does not fill it either.
        settings.faults[2003].afterwards = Drive::Fault::unfilled;
        if (c.damagedBefore)
            for (qint64 sector = 1990; sector <= 2000; ++sector)
                settings.faults[sector].afterwards = Drive::Fault::readError;
        auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({7000}, 0, 11), settings);
        auto transport = drive->open();
        const CDReadArea area = c.c2 ? CDReadArea::audioWithC2 : CDReadArea::audio;
        const std::size_t stride = std::size_t(strideOf(area));
        PageAlignedBuffer buffer(c.count * stride + c.offset);
        const std::span<std::byte> bytes = buffer.span().subspan(c.offset);
        // The caller has to lay down the pattern before the read; holdsUnfilledSector() later
        // recognises the sector by it.
        fillUnfilledPattern(bytes, area);
        ASSERT_EQ(TavroCDReadSectors(transport.get(), c.first, c.count, c.c2, bytes.data()), 0);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            const auto sector = bytes.subspan(i * stride, stride);
            if (c.first + i == 2003) {
                // The read as a whole has returned 0, so the pattern is the only sign that this
                // sector is absent.
                EXPECT_TRUE(holdsUnfilledSector(sector, area));
            } else {
                EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(sector.data()), 2352), drive->rawAudio(c.first + i))
                    << "sector " << c.first + i;
            }
        }
    }
}

namespace {

// A C2 read through the transport on `drive` after it read the table of contents, as the raw
// device does; checks the sectors and that nothing beyond them was written.
void expectC2Read(Drive &drive, CDTransport &transport, std::uint32_t first, std::uint32_t count) {
    // 2,352 bytes of audio followed by 294 of C2 pointers.
    constexpr std::size_t stride = 2646;
    // The 64 bytes at the end are a guard zone. The transport may ask the drive for a larger group
    // than the caller wanted, and the surplus must not end up here.
    PageAlignedBuffer buffer(count * stride + 64);
    fillUnfilledPattern(buffer.span(), CDReadArea::audioWithC2);
    // Copied after the pattern is laid down and before the read, so the last check compares the
    // guard zone with its own earlier contents.
    const QByteArray guard(reinterpret_cast<const char *>(buffer.data()) + count * stride, 64);
    // A failure here leaves only this helper, so the calling test still goes on to check the
    // commands on record.
    ASSERT_EQ(TavroCDReadSectors(&transport, first, count, true, buffer.data()), 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const char *sector = reinterpret_cast<const char *>(buffer.data()) + i * stride;
        EXPECT_EQ(QByteArray(sector, 2352), drive.rawAudio(first + i)) << "sector " << first + i;
        EXPECT_EQ(QByteArray(sector + 2352, 294), QByteArray(294, '\0')) << "sector " << first + i;
    }
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(buffer.data()) + count * stride, 64), guard);
}

} // namespace

// A C2 read moves 2,646 bytes per sector. libata sends an ATAPI command by DMA when the host's
// length (rounded up to 512 for the buffer to be mapped) is a multiple of 16, and ATAPI drives
// given DMA of a transfer that is not choke; so the drive must be asked for multiples of 8
// sectors, taken from what it reads: from sector 0 on, up to a lead-out (past it only as far as
// the request goes), never into a data track.
TEST(SimulatedMMCDrive, C2ReadsReachTheDriveInLengthsATAPIDMATakes) {
    Drive::Disc plain = Drive::Disc::withTracks({1000, 500}, 33, 21); // lead-out 1,533
    Drive::Disc dataAfter = Drive::Disc::withTracks({1000, 500}, 0, 22);
    dataAfter.tracks[1].data = true;
    // Audio begins at 603, which is no multiple of 8. A group aligned at 600 would take in three
    // data sectors, so the group has to start at 603.
    Drive::Disc dataFirst = Drive::Disc::withTracks({603, 1000}, 0, 23);
    dataFirst.tracks[0].data = true;
    const Drive::Disc enhanced = enhancedCD(); // session 1: audio up to 3,000
    struct Case {
        const char *what;
        // A reference, so the discs declared above must outlive the table of cases.
        const Drive::Disc &disc;
        std::uint32_t first;
        std::uint32_t count;
        int maxSectors = 256;
        qint64 overread = 0;
        bool dma = true; // every command fits a group of whole multiples of 8
    };
    // Most rows put the request where a group aligned to 8 does not simply fit. Sector 1,532 would
    // lie in 1,528 to 1,535, past the lead-out at 1,533, and must be read in a group shifted down.
    // With three sectors of overread the request for 1,533 to 1,535 may use that very range. A
    // limit of 5 sectors allows no group of 8, so those commands must go without DMA.
    const Case cases[] = {
        {"a lone sector", plain, 700, 1},
        {"the first sector", plain, 0, 1},
        {"in the audio before track 1", plain, 5, 3},
        {"across a multiple of 8", plain, 6, 4},
        {"the last sector", plain, 1532, 1},
        {"the last three sectors", plain, 1530, 3},
        {"past the lead-out, on a drive that reads 3 sectors further", plain, 1533, 3, 256, 3},
        {"up to a data track", dataAfter, 997, 1},
        {"right after a data track", dataFirst, 603, 1},
        {"the end of the first session of an Enhanced CD", enhanced, 2999, 1},
        {"250 sectors", plain, 1000, 250},
        {"a drive of 20 sectors per command", plain, 100, 50, 20},
        {"a drive of under 8 C2 sectors per command", plain, 100, 7, 5, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings = onTheCommandLayer();
        settings.maxSectorsPerCommand = c.maxSectors;
        settings.leadOutOverread = c.overread;
        auto drive = std::make_shared<Drive>(c.disc, settings);
        auto transport = drive->open();
        CDTableOfContents toc;
        // The table comes first because the limits for a group, the lead-out and the data tracks,
        // depend on it.
        ASSERT_EQ(transport->readTableOfContents(toc), 0);
        expectC2Read(*drive, *transport, c.first, c.count);
        int reads = 0;
        for (const auto &block : drive->commandBlocks()) {
            // The cast matters where char is signed: BEh would otherwise compare as a negative
            // number and each read would be skipped.
            if (std::uint8_t(block.cdb[0]) != 0xBE)
                continue;
            ++reads;
            EXPECT_EQ(block.senseKey, 0) << "no command reaches what the drive does not read";
            EXPECT_EQ(block.dma(), c.dma);
            if (block.dma()) {
                // One sector of 2,646 bytes leaves 6 over a multiple of 16, while 8 sectors make
                // 21,168 = 16 × 1,323. Since 2,646 is twice an odd number, no count that is not a
                // multiple of 8 passes.
                EXPECT_EQ(block.dataLength % 16, 0u) << int(std::uint8_t(block.cdb[8])) << " sectors";
            }
        }
        // Without this the loop would pass on a drive that got no READ CD at all.
        EXPECT_GT(reads, 0);
    }
}

// A group around a single sector that meets a damaged neighbour is moved to the request's side of
// the sector the drive names; the sectors asked for fail only for their own damage, read once.
TEST(SimulatedMMCDrive, AC2GroupStepsAroundADamagedNeighbour) {
    // `commands` lists all the READ CD commands expected, in order, so an extra retry fails as
    // much as an absent one.
    struct Case {
        const char *what;
        std::vector<qint64> unreadable;
        std::uint32_t first;
        std::uint32_t count;
        int error;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> commands; // first sector and count
    };
    // For 2,003 the group 2,000 to 2,007 meets the damage at 2,000, and the next one starts at the
    // request itself. For 2,007 and 2,008 the damage at 2,010 moves the group so that it ends at
    // 2,008: 2,001 to 2,008. With damage at 2,000 and 2,006 only five good sectors lie between,
    // too few for 8, so the sector is read alone. If the named sector is the one asked for, moving
    // the group cannot help and no second command follows.
    const Case cases[] = {
        {"damage before", {2000}, 2003, 1, 0, {{2000, 8}, {2003, 8}}},
        {"damage after", {2010}, 2007, 2, 0, {{2007, 8}, {2001, 8}}},
        {"damage on both sides, closer than a group", {2000, 2006}, 2003, 1, 0, {{2000, 8}, {2003, 8}, {2003, 1}}},
        {"a damaged run before", {1995, 1996, 1997, 1998, 1999, 2000}, 2001, 1, 0, {{2000, 8}, {2001, 8}}},
        {"the sector asked for", {2003}, 2003, 1, EIO, {{2000, 8}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings = onTheCommandLayer();
        // Made permanent, so a retry cannot succeed by chance and only a moved group gets through.
        for (const qint64 sector : c.unreadable)
            settings.faults[sector].afterwards = Drive::Fault::readError;
        auto drive = std::make_shared<Drive>(Drive::Disc::withTracks({7000}, 0, 24), settings);
        auto transport = drive->open();
        CDTableOfContents toc;
        ASSERT_EQ(transport->readTableOfContents(toc), 0);
        if (c.error == 0) {
            expectC2Read(*drive, *transport, c.first, c.count);
        } else {
            std::vector<std::byte> buffer(c.count * 2646);
            EXPECT_EQ(TavroCDReadSectors(transport.get(), c.first, c.count, true, buffer.data()), c.error);
            // The failing sector is touched once: its error goes to the caller without another
            // attempt on it.
            EXPECT_EQ(drive->physicalReads(c.first), 1);
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> commands;
        for (const auto &block : drive->commandBlocks()) {
            const auto *cdb = reinterpret_cast<const std::uint8_t *>(block.cdb.constData());
            if (cdb[0] != 0xBE)
                continue;
            // Rebuilds address and count from the big-endian bytes, the reverse of readCD() above,
            // this time with all three bytes of the count.
            commands.push_back({std::uint32_t(cdb[2]) << 24 | std::uint32_t(cdb[3]) << 16 | std::uint32_t(cdb[4]) << 8 | cdb[5],
                                std::uint32_t(cdb[6]) << 16 | std::uint32_t(cdb[7]) << 8 | cdb[8]});
            // A sector read alone is 2,646 bytes, no multiple of 16, so that last resort is
            // acceptable only without DMA.
            EXPECT_TRUE(!block.dma() || block.dataLength % 16 == 0);
        }
        EXPECT_EQ(commands, c.commands);
    }
}
