// Reads the drive answers "medium may have changed", through the SG_IO transport over the emulated
// command layer of a simulated drive.
#include "platform/CDSameDisc.h"

#include "platform/SgioCDTransport.h"
#include "platform/SimulatedMMCDrive.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <scsi/sg.h>

using namespace tavro;
using Drive = SimulatedCDDrive;
using Disc = Drive::Disc;

namespace {

constexpr std::uint8_t readCD = 0xBE;

// A drive on its command layer, opened as the SG_IO transport. The drive answers the first
// `refusedReads` READ CD commands "medium may have changed" and then, once, does `afterRefusal`
// (takes the disc out, puts another in, goes away), as a drive whose medium changed has done
// before it says so.
struct Rig {
    std::shared_ptr<Drive> drive;
    int refusedReads = 0;
    std::function<void(Drive &)> afterRefusal;
    std::shared_ptr<SgioCDTransport> transport;
    CDSameDisc::Held held;
    // Bytes a refused read leaves in the buffer (a host that moved part of the data), if any.
    std::optional<std::uint8_t> refusalLeaves;

    explicit Rig(const Disc &disc) {
        Drive::Settings settings;
        settings.commands.sgio = true;
        settings.mediumID = 7;
        drive = std::make_shared<Drive>(disc, settings);
        auto device = std::make_shared<SimulatedMMCDrive>(drive);
        SgioCDTransport::System system;
        system.sysfsRoot = QStringLiteral("/simulated-sys");
        system.ioctl = [this, device](int, unsigned long request, void *argument) {
            auto *header = static_cast<sg_io_hdr *>(argument);
            const bool refused = request == SG_IO && header->cmdp[0] == readCD && refusedReads > 0;
            if (refused) {
                --refusedReads;
                drive->raiseUnitAttention(0x28);
            }
            const int result = device->ioctl(request, argument);
            if (refused && refusalLeaves)
                std::memset(header->dxferp, *refusalLeaves, header->dxfer_len);
            if (refused && afterRefusal)
                std::exchange(afterRefusal, nullptr)(*drive);
            return result;
        };
        system.readFile = [device](const QString &path) { return device->readFile(path); };
        transport = std::make_shared<SgioCDTransport>(FileDescriptor(), QStringLiteral("sr0"), std::move(system));
        held.medium = transport->mediumID().value_or(0);
        EXPECT_EQ(transport->readTableOfContents(held.toc), 0);
    }

    int read(PageAlignedBuffer &buffer) {
        return CDSameDisc::run(*transport, held, [&] {
            return TavroCDReadSectors(transport.get(), 10, 32, false, buffer.data());
        });
    }

    int readCDCommands() const {
        int count = 0;
        for (const auto &block : drive->commandBlocks())
            count += std::uint8_t(block.cdb[0]) == readCD;
        return count;
    }
};

QByteArray rawAudio(const Drive &drive, qint64 first, qint64 count) {
    QByteArray bytes;
    for (qint64 sector = first; sector < first + count; ++sector)
        bytes += drive.rawAudio(sector);
    return bytes;
}

} // namespace

TEST(CDSameDisc, ARefusedReadIsRepeatedOnlyForTheSameDisc) {
    const Disc disc = Disc::withTracks({600, 700}, 0, 3);
    struct Case {
        const char *what;
        std::function<void(Rig &)> setUp;
        int expected;
        int readCommands; // READ CD commands sent, refused ones included
    };
    const std::vector<Case> cases = {
        {"the same disc", [](Rig &rig) { rig.refusedReads = 1; }, 0, 2},
        {"a reset, then the same disc", [](Rig &rig) {
             rig.drive->raiseUnitAttention(0x29); // the transport sends once more after a reset
             rig.refusedReads = 1;
         }, 0, 3},
        {"the drive now empty", [](Rig &rig) {
             rig.refusedReads = 1;
             rig.afterRefusal = [](Drive &drive) { drive.remove(); };
         }, ENODEV, 1},
        {"another disc, noticed", [&](Rig &rig) {
             rig.refusedReads = 1;
             rig.afterRefusal = [](Drive &drive) { drive.insert(Disc::withTracks({600, 750}, 0, 4)); };
         }, ENODEV, 1},
        {"another disc behind the same medium identity",
         [](Rig &rig) { rig.drive->swapUnnoticed(Disc::withTracks({600, 750}, 0, 4)); }, ENODEV, 1},
        // Only the identity and the table of contents tell discs apart: another pressing of the
        // same table is taken for the same disc.
        {"the same table behind the same medium identity",
         [](Rig &rig) { rig.drive->swapUnnoticed(Disc::withTracks({600, 700}, 0, 3)); }, 0, 2},
        {"the drive gone", [](Rig &rig) {
             rig.refusedReads = 1;
             rig.afterRefusal = [](Drive &drive) { drive.disconnect(); };
         }, ENXIO, 1},
        {"refused again and again with the same disc in", [](Rig &rig) { rig.refusedReads = 1000; }, EIO,
         1 + CDSameDisc::repeats},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(disc);
        c.setUp(rig);
        PageAlignedBuffer buffer(32 * 2352);
        EXPECT_EQ(rig.read(buffer), c.expected);
        EXPECT_EQ(rig.readCDCommands(), c.readCommands);
        if (c.expected == 0) {
            const QByteArray read(reinterpret_cast<const char *>(buffer.data()), 32 * 2352);
            EXPECT_EQ(read, rawAudio(*rig.drive, 10, 32));
        }
    }
}

// After a reset the drive may tell of it to the table read that checks the disc, or the status
// check may take it for itself, and the kernel then raises the medium identity.
TEST(CDSameDisc, TheDiscIsKnownByItsTableOfContentsAfterAReset) {
    Rig rig(Disc::withTracks({600, 700}, 0, 3));
    const std::uint64_t opened = rig.held.medium;
    EXPECT_EQ(CDSameDisc::verify(*rig.transport, rig.held), 0);
    // The status check takes three unit attentions; the fourth reaches the table read, which is
    // sent again.
    for (int asc : {0x29, 0x28, 0x29, 0x28})
        rig.drive->raiseUnitAttention(asc);
    EXPECT_EQ(CDSameDisc::verify(*rig.transport, rig.held), 0);
    EXPECT_EQ(rig.held.medium, opened);
    // The kernel's next look raises the identity: the same table keeps the disc, under it.
    EXPECT_EQ(CDSameDisc::verify(*rig.transport, rig.held), 0);
    EXPECT_EQ(rig.held.medium, opened + 1);
    EXPECT_EQ(rig.transport->mediumID(), std::optional<std::uint64_t>(opened + 1));

    // A table read that times out tells nothing: not removed, but looked at again before the next
    // command is sent.
    rig.drive->failTableReads(1000);
    EXPECT_EQ(CDSameDisc::verify(*rig.transport, rig.held), EIO);
    EXPECT_TRUE(rig.held.inDoubt);
    rig.drive->failTableReads(0);
    PageAlignedBuffer buffer(32 * 2352);
    EXPECT_EQ(rig.read(buffer), 0);
    EXPECT_FALSE(rig.held.inDoubt);
    rig.drive->failTableReads(1000);
    rig.refusedReads = 1;
    const int sent = rig.readCDCommands();
    EXPECT_EQ(rig.read(buffer), EIO);
    EXPECT_EQ(rig.read(buffer), EIO);
    EXPECT_EQ(rig.readCDCommands(), sent + 1); // nothing read while in doubt
    rig.drive->failTableReads(0);
    EXPECT_EQ(rig.read(buffer), 0);

    // Another table, no disc, no drive.
    rig.drive->insert(Disc::withTracks({600, 750}, 0, 4));
    EXPECT_EQ(CDSameDisc::verify(*rig.transport, rig.held), ENODEV);
    rig.drive->remove();
    EXPECT_EQ(CDSameDisc::verify(*rig.transport, rig.held), ENODEV);
    rig.drive->disconnect();
    EXPECT_EQ(CDSameDisc::verify(*rig.transport, rig.held), ENXIO);
}

// A read refused as "may have changed" may leave anything in the buffer; its repeat starts from
// the pattern again, so that a sector the drive then leaves unfilled still shows as never filled.
TEST(CDSameDisc, ARepeatedReadStartsFromTheUnfilledPatternAgain) {
    Rig rig(Disc::withTracks({600, 700}, 0, 3));
    rig.drive->setFaults(17, {{Drive::Fault::unfilled}, Drive::Fault::none});
    rig.refusedReads = 1;
    rig.refusalLeaves = 0x5A;
    PageAlignedBuffer buffer(32 * 2352);
    fillUnfilledPattern(buffer.span(), CDReadArea::audio);
    EXPECT_EQ(CDSameDisc::runRead(*rig.transport, rig.held, buffer.span(), CDReadArea::audio, [&] {
                  return TavroCDReadSectors(rig.transport.get(), 10, 32, false, buffer.data());
              }),
              0);
    EXPECT_EQ(rig.readCDCommands(), 2);
    EXPECT_TRUE(holdsUnfilledSector(buffer.span(), CDReadArea::audio));
    const QByteArray sector(reinterpret_cast<const char *>(buffer.data()) + 7 * 2352, 2352);
    PageAlignedBuffer pattern(2352);
    fillUnfilledPattern(pattern.span(), CDReadArea::audio);
    EXPECT_EQ(sector, QByteArray(reinterpret_cast<const char *>(pattern.data()), 2352));
    // Every other sector holds what the drive read.
    const QByteArray read(reinterpret_cast<const char *>(buffer.data()), 32 * 2352);
    EXPECT_EQ(read.left(7 * 2352), rawAudio(*rig.drive, 10, 7));
    EXPECT_EQ(read.mid(8 * 2352), rawAudio(*rig.drive, 18, 24));
}
