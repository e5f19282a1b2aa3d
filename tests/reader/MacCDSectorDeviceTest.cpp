/*
 * Exercises the sector device against a simulated drive, so the command list the drive recorded
 * can be checked as well as the bytes that came back. A disc and its settings go into a Drive
 * attached under a /dev path, and a Device then reaches it through Device::open on a mounted
 * volume or through the fixture's device(). Settings, faults and medium events are arranged before
 * the request that should meet them, since the drive counts its commands from the first one.
 * Failures surface as PosixError codes, which are compared with errno values. Sector ranges are
 * half-open throughout.
 */
#include "reader/MacCDSectorDevice.h"

#include "model/InspectorDiscSource.h"
#include "reader/CDAudioProgram.h"

#include "platform/SimulatedCDDrive.h"
#include "support/FakeSystem.h"
#include "support/SimulatedDisc.h"
#include "support/TempDir.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cerrno>

using namespace tavro;
using namespace tavro::MacCDSectorDevice;
using Drive = SimulatedCDDrive;

namespace {

// A simulated drive holding a disc, reachable as /dev/<name> while the fixture lives.
struct AttachedDrive {
    QString path;
    std::shared_ptr<Drive> drive;
    // The drive is attached under its path for the fixture's whole life, and tests reuse /dev/sr5
    // from one loop turn to the next, so the destructor must free the path before the next fixture
    // takes it. Do not copy a fixture: the first copy destroyed would detach the path for both.
    AttachedDrive(const QString &name, Drive::Disc disc, Drive::Settings settings)
        : path(QStringLiteral("/dev/") + name), drive(std::make_shared<Drive>(std::move(disc), std::move(settings))) {
        Drive::attach(path, drive);
    }
    ~AttachedDrive() { Drive::detach(path); }
    // Builds a Device without going through a mounted volume. The media ID is fixed at 1 and no
    // table of contents is filled in, so such a device has no disc layout to compare with when the
    // medium may have changed. The buffer size comes from the drive, so cacheSectors must be set
    // before this call to influence the displacement budget.
    Device device() const {
        auto transport = drive->open();
        return Device{transport, QStringLiteral("sr5"), 1, QStringLiteral("V"), QStringLiteral("P"), transport->bufferKilobytes()};
    }
};

Drive::Settings bigEndian() {
    Drive::Settings settings;
    settings.byteOrder = Drive::ByteOrder::bigEndian;
    return settings;
}

// Turns an expected failure into a comparable number. A call that throws nothing gives 0, so a
// check against EIO or ENODEV also fails when the call wrongly succeeds. Exceptions other than
// PosixError pass through and fail the test.
int posixCode(const std::function<void()> &call) {
    try {
        call();
    } catch (const PosixError &error) {
        return error.code();
    }
    return 0;
}

// Lists what was sent as pairs of first sector and end sector, the end excluded: a command with
// first 17 and count 256 becomes {17, 273}. Commands that ended in an error are listed too,
// because the drive records them as well.
std::vector<std::pair<qint64, qint64>> requests(const Drive &drive) {
    std::vector<std::pair<qint64, qint64>> result;
    for (const auto &command : drive.commands())
        result.push_back({command.first, command.first + command.count});
    return result;
}

} // namespace

TEST(MacCDSectorDevice, OpensTheDriveBehindAMountedVolume) {
    test::TempDir dir;
    test::FakeSystem system;
    const QString volume = dir.file(QStringLiteral("Audio CD"));
    QDir().mkpath(volume);
    system.mountAudioCD(volume, QStringLiteral("sr5"));
    Drive::Settings settings;
    // The trailing blank and line break must be trimmed by open. With the empty product below,
    // name() must also add no separating space, so both vendor and name() come out as the bare
    // vendor word.
    settings.vendor = QStringLiteral("PLEXTOR \n");
    settings.product = QString();
    settings.mediumID = 42;
    AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({100}), settings);
    {
        const auto device = Device::open(volume);
        ASSERT_TRUE(device.has_value());
        EXPECT_EQ(device->bsdName, QStringLiteral("sr5"));
        EXPECT_EQ(device->mediaID, 42u);
        EXPECT_EQ(device->tableOfContents, Drive::Disc::withTracks({100}).tableOfContents());
        EXPECT_EQ(device->vendor, QStringLiteral("PLEXTOR"));
        EXPECT_EQ(device->name(), QStringLiteral("PLEXTOR"));
        EXPECT_TRUE(device->isPresent());
        EXPECT_EQ(device->bufferKilobytes, std::nullopt); // no cache, so it answers 0
        // A trailing slash must still lead to the same mount. Both devices are alive at this
        // point, which is why two open handles are counted below; the fixture itself holds none.
        const auto inside = Device::open(volume + QStringLiteral("/"));
        ASSERT_TRUE(inside.has_value());
        EXPECT_EQ(attached.drive->openHandles(), 2);
    }
    EXPECT_EQ(attached.drive->openHandles(), 0); // the last copy closes the drive

    attached.drive->remove();
    EXPECT_FALSE(Device::open(volume).has_value()); // no medium
    // A failed open must not leave its handle behind, even though the drive node exists and could
    // be opened before the missing medium was noticed.
    EXPECT_EQ(attached.drive->openHandles(), 0);
}

TEST(MacCDSectorDevice, OpenGivesNothingForOtherVolumes) {
    test::TempDir dir;
    test::FakeSystem system;
    // The drive sr5 is really there, so the partition path below is turned down because of what is
    // mounted on it and not for want of a drive.
    AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({100}), bigEndian());
    const QString partition = dir.file(QStringLiteral("partition"));
    const QString disk = dir.file(QStringLiteral("disk"));
    const QString otherDrive = dir.file(QStringLiteral("other"));
    for (const QString &path : {partition, disk, otherDrive})
        QDir().mkpath(path);
    system.addMount(partition, QStringLiteral("fuse.cddafs"), QStringLiteral("/dev/sr5p1"));
    system.addMount(disk, QStringLiteral("ext4"), QStringLiteral("/dev/sda1"));
    system.mountAudioCD(otherDrive, QStringLiteral("sr6")); // no such drive
    // Four different reasons give nothing: the right file system on a partition node, an ordinary
    // file system on a disk, an audio mount whose drive is not attached, and a path that is not
    // mounted at all. In each case open returns an empty optional and does not throw.
    for (const QString &path : {partition, disk, otherDrive, dir.file(QStringLiteral("nowhere"))})
        EXPECT_FALSE(Device::open(path).has_value()) << path.toStdString();
}

TEST(MacCDSectorDevice, NameJoinsVendorAndProduct) {
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"PIONEER", "BD-RW BDR-XD07", "PIONEER BD-RW BDR-XD07"}, {"", "DRIVE", "DRIVE"}, {"", "", ""}};
    // name() needs only the two strings, so a null transport is enough here. The last two cases
    // check that an empty vendor leaves no leading space and that two empty strings give an empty
    // name.
    for (auto [vendor, product, expected] : cases)
        EXPECT_EQ((Device{nullptr, {}, 0, QString::fromLatin1(vendor), QString::fromLatin1(product), {}}.name()),
                  QString::fromLatin1(expected));
}

TEST(MacCDSectorDevice, ImpossibleRequestsFailWithoutReachingTheDrive) {
    AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({1000}), bigEndian());
    const Device device = attached.device();
    // The three ranges are an empty one, one that starts below sector 0, and one of 257 sectors, a
    // single sector over the limit of 256 for one request. EINVAL has to come from the argument
    // check, as the command count of 0 afterwards proves.
    for (SectorRange range : {SectorRange(10, 10), SectorRange(-1, 5), SectorRange(0, 257)}) {
        EXPECT_EQ(posixCode([&] { device.transfer(range, false); }), EINVAL);
        EXPECT_EQ(posixCode([&] { device.read(range, true, true); }), EINVAL);
        EXPECT_EQ(posixCode([&] { device.subchannel(range); }), EINVAL);
    }
    EXPECT_EQ(attached.drive->commandCount(), 0);
    // The limit itself is allowed. A sector takes 2,352 bytes of audio; with C2 it grows by 294
    // bytes, one flag bit for each audio byte (2,352 / 8), which makes 2,646. Subchannel data
    // takes 96 bytes a sector.
    EXPECT_EQ(device.transfer({0, 256}, false).size(), 256 * 2352);
    EXPECT_EQ(device.transfer({0, 256}, true).size(), 256 * 2646);
    EXPECT_EQ(device.subchannel({0, 256}).size(), 256 * 96);
}

TEST(MacCDSectorDevice, PresenceIsAskedBeforeAndAfterEachRequest) {
    {   // Gone before: no request.
        AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({1000}), bigEndian());
        const Device device = attached.device();
        // The new disc is just as long as the old one, so its length cannot give it away. The
        // device has to notice the change of medium before it sends anything, hence the command
        // count of 0.
        attached.drive->insert(Drive::Disc::withTracks({1000}, 0, 2)); // another medium
        EXPECT_FALSE(device.isPresent());
        EXPECT_EQ(posixCode([&] { device.transfer({0, 1}, false); }), ENODEV);
        EXPECT_EQ(posixCode([&] { device.subchannel({0, 1}); }), ENODEV);
        EXPECT_EQ(attached.drive->commandCount(), 0);
    }
    for (auto kind : {Drive::MediumEvent::Kind::swap, Drive::MediumEvent::Kind::removal,
                      Drive::MediumEvent::Kind::disconnect}) {
        // Gone after a request that succeeded: the bytes are dropped. A drive that is gone itself
        // says so.
        Drive::Settings settings = bigEndian();
        // The event is tied to command 1, and that command still succeeds. The drive therefore
        // records error 0 while read must throw: bytes that arrive around a change of medium
        // cannot be assigned to a disc.
        settings.events = {{kind, 1, true, std::nullopt}};
        AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({1000}), settings);
        const Device device = attached.device();
        EXPECT_EQ(posixCode([&] { device.read({0, 4}, false, false); }),
                  kind == Drive::MediumEvent::Kind::disconnect ? ENXIO : ENODEV);
        ASSERT_EQ(attached.drive->commandCount(), 1);
        EXPECT_EQ(attached.drive->commands()[0].error, 0);
    }
}

TEST(MacCDSectorDevice, ReadsAudioWithC2FlagsAndByteOrder) {
    const Drive::Disc disc = Drive::Disc::withTracks({1000});
    for (auto order : {Drive::ByteOrder::bigEndian, Drive::ByteOrder::littleEndian}) {
        Drive::Settings settings;
        settings.byteOrder = order;
        AttachedDrive attached(QStringLiteral("sr5"), disc, settings);
        // The list in braces is used up one read at a time, and the value after it holds from then
        // on. Sector 11 is thus flagged on the first read only, which is index 1 of the range
        // starting at 10.
        attached.drive->setFaults(11, {{Drive::Fault::c2Flagged}, Drive::Fault::none});
        const Device device = attached.device();
        // Swapping is requested only for the little-endian drive, so the audio is big-endian in
        // both turns of the loop and can be compared with the disc directly.
        const bool swap = order == Drive::ByteOrder::littleEndian;
        const auto sectors = device.read({10, 13}, true, swap);
        ASSERT_EQ(sectors.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sectors[i].audio, disc.audio(10 + i)); // big-endian truth either way
            EXPECT_EQ(sectors[i].reportedError, i == 1);
        }
        // Without C2 nothing is flagged; without swapping the drive's order stays.
        const auto plain = device.read({11, 12}, false, false);
        EXPECT_FALSE(plain[0].reportedError);
        EXPECT_EQ(plain[0].audio, swap ? swapped(disc.audio(11)) : disc.audio(11));
    }
}

TEST(MacCDSectorDevice, SwappedExchangesEveryBytePair) {
    EXPECT_EQ(swapped(QByteArray("\x01\x02\x03\x04", 4)), QByteArray("\x02\x01\x04\x03", 4));
    // An odd length leaves the last byte without a partner; it stays where it is and nothing is
    // read beyond the end.
    EXPECT_EQ(swapped(QByteArray("\x01\x02\x03", 3)), QByteArray("\x02\x01\x03", 3));
    EXPECT_EQ(swapped(QByteArray()), QByteArray());
}

TEST(MacCDSectorDevice, DriveErrorsPassThrough) {
    struct Case {
        const char *what;
        std::function<void(Drive &)> setUp;
        bool c2;
        int expected;
    };
    // Each case prepares the drive, then reads ten sectors or, for the lead-out case, twenty. When
    // C2 is ignored the drive delivers 10 × 2,352 = 23,520 bytes where 10 × 2,646 = 26,460 were
    // asked for, and the shortfall must be an error and not a shorter result. Only a drive that is
    // gone gives ENXIO; the other cases give EIO.
    const Case cases[] = {
        {"unreadable sector", [](Drive &d) { d.setFaults(3, {{}, Drive::Fault::readError}); }, false, EIO},
        {"C2 ignored: short transfer", [](Drive &d) { d.edit([](auto &s) { s.c2 = Drive::C2::ignored; }); }, true, EIO},
        {"C2 rejected", [](Drive &d) { d.edit([](auto &s) { s.c2 = Drive::C2::rejected; }); }, true, EIO},
        {"drive gone", [](Drive &d) { d.edit([](auto &s) { s.events = {{Drive::MediumEvent::Kind::disconnect, 1, false, {}}}; }); }, false, ENXIO},
        {"past the lead-out", [](Drive &) {}, false, EIO},
        // A driver that reports the whole transfer but leaves a sector as it was.
        {"sector never delivered", [](Drive &d) { d.setFaults(4, {{}, Drive::Fault::unfilled}); }, false, EIO},
        {"sector never delivered, with C2", [](Drive &d) { d.setFaults(9, {{}, Drive::Fault::unfilled}); }, true, EIO},
    };
    for (const Case &c : cases) {
        AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({1000}), bigEndian());
        c.setUp(*attached.drive);
        const Device device = attached.device();
        // The disc ends at sector 1,000, so 990 to 1,010 starts on valid sectors and runs ten past
        // the end. The whole read fails; the ten good sectors are not returned.
        const SectorRange range = std::string(c.what) == "past the lead-out" ? SectorRange(990, 1010) : SectorRange(0, 10);
        EXPECT_EQ(posixCode([&] { device.read(range, c.c2, false); }), c.expected) << c.what;
    }
}

// A drive spinning up again (after a power saving pause, say) says "not ready" for a while; the
// disc is still there and the read goes on.
TEST(MacCDSectorDevice, AReadWaitsForADriveBecomingReady) {
    const Drive::Disc disc = Drive::Disc::withTracks({1000});
    Drive::Settings settings = bigEndian();
    settings.commands.sgio = true;
    AttachedDrive attached(QStringLiteral("sr5"), disc, settings);
    const Device device = attached.device();
    // The wait is set on the open handle, so it must be in place before the read. The drive is
    // made unready only after the device exists, otherwise opening it would use up the delay.
    device.handle->setReadyWait(std::chrono::seconds(5));
    attached.drive->becomeReadyAfter(4); // the read meets it
    const auto sectors = device.read({20, 30}, false, false);
    ASSERT_EQ(sectors.size(), 10u);
    EXPECT_EQ(sectors[3].audio, disc.audio(23));
}

TEST(MacCDSectorDevice, ASectorNeverDeliveredFailsThroughTheCommandLayerToo) {
    // The kernel maps the read buffer only when its address and length are multiples of 512
    // bytes; a copied transfer would turn the undelivered sector into zeros that read as silence.
    struct Case {
        const char *what;
        int maxSectorsPerCommand;
        SectorRange range;
        qint64 unfilled;
    };
    // The limits and range lengths matter because of the 512-byte rule: 32 sectors are 75,264
    // bytes, exactly 147 × 512, while 40 sectors are 94,080 bytes and no multiple. The cases
    // therefore mix limits and lengths that divide by 32 with ones that do not, and put the
    // missing sector near the end or in a short remainder.
    const Case cases[] = {
        {"one command", 256, {0, 64}, 20},
        {"the second of two commands", 256, {64, 128}, 100},
        {"commands cut to the transfer limit", 40, {0, 256}, 250},
        {"a request longer than the limit, the limit not a multiple of 32", 100, {300, 556}, 520},
        {"one sector", 256, {500, 501}, 500},
        {"the last sector of a request of 45", 256, {955, 1000}, 999},
        {"a request that is not a multiple of 32, the last command short", 40, {0, 70}, 69},
    };
    for (const Case &c : cases) {
        Drive::Settings settings = bigEndian();
        settings.commands.sgio = true;
        settings.maxSectorsPerCommand = c.maxSectorsPerCommand;
        AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({1000}), settings);
        // The sector is left unfilled once and delivered from the second read on, so the same
        // range can be read again below to show that the failure leaves nothing behind in the
        // device.
        attached.drive->setFaults(c.unfilled, {{Drive::Fault::unfilled}, Drive::Fault::none});
        const Device device = attached.device();
        EXPECT_EQ(posixCode([&] { device.read(c.range, false, false); }), EIO) << c.what;
        // The next read of the sector delivers it.
        const auto again = device.read(c.range, false, false);
        // The result is indexed from the start of the range: sector 520 in a range starting at 300
        // is entry 220.
        EXPECT_EQ(again[std::size_t(c.unfilled - c.range.lower)].audio, attached.drive->rawAudio(c.unfilled)) << c.what;
    }
}

TEST(MacCDSectorDevice, ARequestIsSplitIntoCommandsTheDriveTakes) {
    const Drive::Disc disc = Drive::Disc::withTracks({1000});
    Drive::Settings settings = bigEndian();
    // A limit of 27 does not divide 256, so the last command has to be shorter. Comparing the
    // sectors one by one shows that the pieces are joined in order without gaps or repeats.
    settings.maxSectorsPerCommand = 27;
    AttachedDrive attached(QStringLiteral("sr5"), disc, settings);
    const Device device = attached.device();
    const auto sectors = device.read({100, 356}, false, false);
    ASSERT_EQ(sectors.size(), 256u);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(sectors[i].audio, disc.audio(100 + i)) << i;
    EXPECT_EQ(attached.drive->commandCount(), 10); // 9 × 27 + 13
    for (const auto &command : attached.drive->commands())
        EXPECT_LE(command.count, 27);
}

// Never the sectors displaced nor 16 on either side of them: one sector, or a run read as one.
TEST(MacCDSectorDevice, DisplaceCacheReadsAwayFromTheSector) {
    struct Case {
        const char *what;
        qint64 programEnd;
        SectorRange around;
        std::vector<std::pair<qint64, qint64>> expected;
    };
    // The default budget of 4,096 sectors in requests of 256 makes 16 requests. For sector 150,000
    // of 300,000 the side before holds 149,984 sectors and the side after 149,983, so reading
    // starts at 0.
    std::vector<std::pair<qint64, qint64>> longerSide;
    for (qint64 at = 0; at < 4096; at += 256)
        longerSide.push_back({at, at + 256});
    std::vector<std::pair<qint64, qint64>> budgetSplit;
    // The side before sector 4,000 ends at 4,000 − 16 = 3,984. That is 15 full requests and one of
    // 144 sectors, which leaves 4,096 − 3,984 = 112 for the other side, starting at 4,000 + 1 + 16
    // = 4,017.
    for (qint64 at = 0; at < 3984; at += 256)
        budgetSplit.push_back({at, std::min<qint64>(at + 256, 3984)});
    budgetSplit.push_back({4017, 4129}); // the 112 sectors left of the budget
    std::vector<std::pair<qint64, qint64>> pastRun; // the longer side, from 16 sectors past the run
    for (qint64 at = 1116; at < 1116 + 4096; at += 256)
        pastRun.push_back({at, at + 256});
    // The order of the expected requests counts, not just their coverage. With 100 sectors and
    // sector 50 displaced, 0 to 34 has 34 sectors and 67 to 100 has 33, so the earlier side goes
    // first; with 101 sectors both have 34 and the earlier side still goes first. A side that the
    // 16-sector margin swallows whole yields no request.
    const Case cases[] = {
        {"middle of a long program", 300000, {150000, 150001}, longerSide},
        {"sector 0", 1000, {0, 1}, {{17, 273}, {273, 529}, {529, 785}, {785, 1000}}},
        {"nothing outside the 33 sectors", 33, {16, 17}, {}},
        {"both sides, longest first", 100, {50, 51}, {{0, 34}, {67, 100}}},
        {"equal sides keep before, after", 101, {50, 51}, {{0, 34}, {67, 101}}},
        {"budget shared by both sides", 5000, {4000, 4001}, budgetSplit},
        {"run in a long program", 10000, {1000, 1100}, pastRun},
        {"run, both sides, longest first", 300, {100, 150}, {{166, 300}, {0, 84}}},
        {"run reaching the end", 300, {250, 300}, {{0, 234}}},
        {"nothing outside the run", 100, {10, 90}, {}},
    };
    for (const Case &c : cases) {
        AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({c.programEnd}), bigEndian());
        const Device device = attached.device();
        BlockingAudioWork::Cancellation cancellation;
        device.displaceCache(c.around, {0, c.programEnd}, cancellation);
        EXPECT_EQ(requests(*attached.drive), c.expected) << c.what;
    }
}

// The 33 sectors around the displaced one stay unread: a program ending at 4,096 + 33 − 1 leaves
// one sector too few for a full displacement, one sector longer is enough.
TEST(MacCDSectorDevice, DisplacementGapDecidesWhetherADiscIsLongEnough) {
    for (const qint64 end : {qint64(4096 + 33 - 1), qint64(4096 + 33)}) {
        AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({end}), bigEndian());
        BlockingAudioWork::Cancellation cancellation;
        // Worked through for the shorter disc: 0 to 1,984 gives 1,984 sectors and 2,017 to 4,128
        // gives 2,111, together 4,095. The return value counts sectors read, so a caller can tell
        // that the displacement fell one short.
        EXPECT_EQ(attached.device().displaceCache(2000, {0, end}, cancellation), end - 33) << end;
    }
}

TEST(MacCDSectorDevice, DisplaceCacheFailures) {
    const Drive::Disc disc = Drive::Disc::withTracks({5000});
    {   // An ordinary failure is skipped and made up for by reading further.
        AttachedDrive attached(QStringLiteral("sr5"), disc, bigEndian());
        // Sector 300 lies in the second request, 256 to 512, which fails as a whole. Its 256
        // sectors are not counted, so one more request is needed: 16 good ones and one failed make
        // 17, and the last ends at 4,352.
        attached.drive->setFaults(300, {{}, Drive::Fault::readError});
        BlockingAudioWork::Cancellation cancellation;
        EXPECT_EQ(attached.device().displaceCache(4900, {0, 5000}, cancellation), 4096); // what was read
        EXPECT_EQ(attached.drive->commandCount(), 17);
        EXPECT_EQ(attached.drive->commands()[1].error, EIO);
        EXPECT_EQ(attached.drive->commands().back().first + attached.drive->commands().back().count, 4096 + 256);
    }
    {   // Once: failures beyond one request end the displacement short.
        AttachedDrive attached(QStringLiteral("sr5"), disc, bigEndian());
        attached.drive->setFaults(300, {{}, Drive::Fault::readError});
        // Sector 1,000 makes the fourth request, 768 to 1,024, fail as well. Only the first and
        // third succeeded, hence 512 sectors. The shortfall is reported through the return value;
        // nothing is thrown.
        attached.drive->setFaults(1000, {{}, Drive::Fault::readError});
        BlockingAudioWork::Cancellation cancellation;
        EXPECT_EQ(attached.device().displaceCache(4900, {0, 5000}, cancellation), 512);
        EXPECT_EQ(attached.drive->commandCount(), 4);
    }
    for (auto kind : {Drive::MediumEvent::Kind::removal, Drive::MediumEvent::Kind::disconnect}) {
        Drive::Settings settings = bigEndian();
        // The third command fails because the medium or the drive is gone. Unlike a plain read
        // error this is not skipped: the exception reaches the caller and no fourth command is
        // sent.
        settings.events = {{kind, 3, false, {}}};
        AttachedDrive attached(QStringLiteral("sr5"), disc, settings);
        BlockingAudioWork::Cancellation cancellation;
        const int code = posixCode([&] { attached.device().displaceCache(4900, {0, 5000}, cancellation); });
        EXPECT_EQ(code, kind == Drive::MediumEvent::Kind::disconnect ? ENXIO : ENODEV);
        EXPECT_EQ(attached.drive->commandCount(), 3);
    }
    {   // The flag is polled before each request.
        AttachedDrive attached(QStringLiteral("sr5"), disc, bigEndian());
        BlockingAudioWork::Cancellation cancellation;
        // The flag is set while the second command is being handled. That command is still
        // completed and recorded, and the poll before the third one throws, so the count stays at
        // 2.
        attached.drive->setCommandHook([&](const Drive::Command &command) {
            if (command.number == 2)
                cancellation.set();
        });
        EXPECT_THROW(attached.device().displaceCache(4900, {0, 5000}, cancellation), CancellationError);
        EXPECT_EQ(attached.drive->commandCount(), 2);
    }
}

TEST(MacCDSectorDevice, TrackFilesAndRawSectorsOfOneSimulatedDisc) {
    test::TempDir dir;
    test::FakeSystem system;
    // A gap of 5 sectors and a first track of 40 put the start of track 2 at sector 45, which is
    // where the raw read below begins.
    Drive::Disc disc = Drive::Disc::withTracks({40, 60}, 5);
    Drive::Settings settings;
    settings.readOffset = 30;
    test::SimulatedDriveVolume cd(system, dir.file(QStringLiteral("Audio CD")), disc, settings, QStringLiteral("sr4"));
    const auto device = Device::open(cd.volume.path());
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->bsdName, QStringLiteral("sr4"));
    // Track 2's file holds the truth; the raw read, swapped and shifted by the offset, gives it back.
    const QByteArray file = test::trackPCM(disc, 2);
    const auto sectors = device->read({45, 48}, false, true);
    QByteArray raw;
    for (const auto &sector : sectors)
        raw += sector.audio;
    // An offset of 30 sample frames of 4 bytes moves the audio by 120 bytes. Three sectors are
    // read to compare two, because the shifted window runs 120 bytes into the third. The file's
    // byte order is the opposite of what read returns, so the file is swapped first.
    EXPECT_EQ(raw.mid(30 * 4, 2 * 2352), swapped(file).left(2 * 2352));

    // The volume reads as a disc whose table of contents and tracks make the drive's program.
    const InspectorDiscSource source = InspectorDiscSource::load(cd.volume.path());
    // Only the track number and duration are carried over; together with the table of contents
    // they are enough for the program to be rebuilt with the sector ranges of the simulated disc.
    std::vector<LocalTrack> tracks;
    for (const auto &track : source.tracks) {
        LocalTrack local;
        local.trackNumber = int(track.number);
        local.duration = track.duration;
        tracks.push_back(local);
    }
    const auto program =
        CDAudioProgram::make(InspectorDiscSource::readTableOfContents(cd.volume.path()), tracks);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(program->sectors, disc.program());
    EXPECT_EQ(program->tracks[1].sectors, disc.trackSectors(2));
}

TEST(MacCDSectorDevice, OpenAsksForTheBufferTheDriveStates) {
    test::TempDir dir;
    test::FakeSystem system;
    const QString volume = dir.file(QStringLiteral("Audio CD"));
    QDir().mkpath(volume);
    system.mountAudioCD(volume, QStringLiteral("sr5"));
    Drive::Settings settings;
    // 1,000 × 2,352 bytes are 2,296.875 kilobytes of 1,024 bytes, and the drive states the value
    // rounded up to 2,297.
    settings.cacheSectors = 1000;
    AttachedDrive attached(QStringLiteral("sr5"), Drive::Disc::withTracks({100}), settings);
    const auto device = Device::open(volume);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->bufferKilobytes, 2297u); // 1,000 sectors of 2,352 bytes
    // Twice the buffer plus one request would be only about 2,258 sectors here, so the minimum of
    // 4,096 applies.
    EXPECT_EQ(device->displacementBudget(), 4096);
    attached.drive->edit([](Drive::Settings &s) { s.cacheSectors = 5000; });
    EXPECT_EQ(device->bufferKilobytes, 2297u); // asked once, when opened
    // 5,000 sectors are stated as 11,485 kilobytes, which convert back to slightly more than 5,000
    // sectors and are rounded up to 5,001. Twice that plus 256 gives 10,258, above the minimum.
    // The new size is seen because this is a fresh open.
    EXPECT_EQ(Device::open(volume)->displacementBudget(), 2 * 5001 + 256);
}

TEST(MacCDSectorDevice, DisplacementReadsTheAudioBeforeTrackOneAndAsMuchAsALargeBufferNeeds) {
    struct Case {
        const char *what;
        std::vector<qint64> tracks;
        qint64 pregap;
        int cacheSectors;
        qint64 sector;
        std::vector<std::pair<qint64, qint64>> expected;
    };
    std::vector<std::pair<qint64, qint64>> large; // 2 × 5,001 + 256 sectors of the longer side
    // 10,258 is 40 × 256 + 18, so the final request has only 18 sectors. The budget must not be
    // rounded up to a full request.
    for (qint64 at = 0; at < 10258; at += 256)
        large.push_back({at, std::min<qint64>(at + 256, 10258)});
    // The program starts at sector 0 and includes the gap: 100 + 200 ends at 300, and 300 + 40
    // ends at 340. In the second case the displaced sector lies in the gap itself, and 117 to 340
    // is the longer side, so it is read first.
    const Case cases[] = {
        // Track 1 at 100: the region before the sector reaches down to sector 0.
        {"pregap counts", {200}, 100, 0, 150, {{0, 134}, {167, 300}}},
        {"pregap alone", {40}, 300, 0, 100, {{117, 340}, {0, 84}}},
        {"large stated buffer", {300000}, 0, 5000, 150000, large},
    };
    for (const Case &c : cases) {
        Drive::Settings settings = bigEndian();
        settings.cacheSectors = c.cacheSectors;
        const Drive::Disc disc = Drive::Disc::withTracks(c.tracks, c.pregap);
        AttachedDrive attached(QStringLiteral("sr5"), disc, settings);
        const Device device = attached.device();
        BlockingAudioWork::Cancellation cancellation;
        const qint64 read = device.displaceCache(c.sector, disc.program(), cancellation);
        EXPECT_EQ(requests(*attached.drive), c.expected) << c.what;
        qint64 expectedRead = 0;
        for (const auto &[from, to] : c.expected)
            expectedRead += to - from;
        EXPECT_EQ(read, expectedRead) << c.what;
    }
}

// Every kind of request goes on when the drive says the medium may have changed with the same disc
// in; a device that has no table of contents to compare with takes the drive at its word.
TEST(MacCDSectorDevice, RequestsAreSentAgainWhenTheDriveStillHoldsTheDisc) {
    Drive::Settings settings = bigEndian();
    settings.commands.sgio = true;
    const Drive::Disc disc = Drive::Disc::withTracks({1000});
    AttachedDrive attached(QStringLiteral("sr5"), disc, settings);
    const Device withoutTable = attached.device();
    // The copy shares the open handle, so both devices talk to the same drive and differ only in
    // what they know about the disc. The copied Watch pointer would be shared as well, which is
    // why it is replaced below.
    Device device = withoutTable;
    device.tableOfContents = disc.tableOfContents();
    device.watch = std::make_shared<Device::Watch>(); // not a copy: what it knows differs

    BlockingAudioWork::Cancellation cancellation;
    // The expected values show that a repeated request still gives its full result: 967 is the
    // 1,000 sectors of the disc less the 33 around sector 500, and the second 96 bytes of the
    // subchannel data belong to sector 11.
    const std::vector<std::pair<const char *, std::function<void(const Device &)>>> requests = {
        {"transfer", [](const Device &d) { EXPECT_EQ(d.transfer({10, 42}, true).size(), 32 * 2646); }},
        {"read", [&](const Device &d) {
             const auto sectors = d.read({10, 42}, false, false);
             ASSERT_EQ(sectors.size(), 32u);
             EXPECT_EQ(sectors[5].audio, disc.audio(15));
         }},
        {"subchannel", [&](const Device &d) { EXPECT_EQ(d.subchannel({10, 12}).mid(96), disc.subchannel(11)); }},
        {"cache displacement", [&](const Device &d) { EXPECT_EQ(d.displaceCache(500, disc.program(), cancellation), 967); }},
    };
    for (const auto &[what, request] : requests) {
        SCOPED_TRACE(what);
        attached.drive->raiseUnitAttention(0x28);
        request(device);
        // The condition is raised anew for the second device, because the first request has
        // already met it. Without a table of contents the disc cannot be confirmed as the same
        // one, so the request ends in ENODEV.
        attached.drive->raiseUnitAttention(0x28);
        EXPECT_EQ(posixCode([&] { request(withoutTable); }), ENODEV);
    }
}
