// Reads the drive answers "medium may have changed", through the SG_IO transport over the emulated
// command layer of a simulated drive.
#include "platform/CDSameDisc.h"

#include "platform/SgioCDTransport.h"
#include "platform/SimulatedMMCDrive.h"

#include <gtest/gtest.h>

#include <cerrno>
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
    std::uint64_t medium = 0;
    CDTableOfContents toc;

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
            if (refused && afterRefusal)
                std::exchange(afterRefusal, nullptr)(*drive);
            return result;
        };
        system.readFile = [device](const QString &path) { return device->readFile(path); };
        transport = std::make_shared<SgioCDTransport>(FileDescriptor(), QStringLiteral("sr0"), std::move(system));
        medium = transport->mediumID().value_or(0);
        EXPECT_EQ(transport->readTableOfContents(toc), 0);
    }

    int read(PageAlignedBuffer &buffer) {
        return CDSameDisc::run(*transport, medium, toc, [&] {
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

// After a reset the drive may tell of it to the table read that checks the disc.
TEST(CDSameDisc, TheDiscCheckReadsTheTableAgainWhenItIsRefusedToo) {
    Rig rig(Disc::withTracks({600, 700}, 0, 3));
    EXPECT_TRUE(CDSameDisc::holds(*rig.transport, rig.medium, rig.toc));
    rig.drive->raiseUnitAttention(0x28);
    EXPECT_TRUE(CDSameDisc::holds(*rig.transport, rig.medium, rig.toc));
    EXPECT_FALSE(CDSameDisc::holds(*rig.transport, rig.medium + 1, rig.toc));
    for (int i = 0; i < 2 * (CDSameDisc::repeats + 1); ++i)
        rig.drive->raiseUnitAttention(0x28);
    EXPECT_FALSE(CDSameDisc::holds(*rig.transport, rig.medium, rig.toc)); // no answer: not known to be the disc
}
