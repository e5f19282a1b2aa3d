#include "reader/SecureCDReader.h"

#include "reader/MacCDSectorDevice.h"

#include "platform/SimulatedCDDrive.h"
#include "support/TempDir.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <utility>

using namespace tavro;
using Drive = SimulatedCDDrive;
using Fault = Drive::Fault;
using Phase = AudioCDRip::Progress::Phase;

namespace {

// A simulated drive and a secure reader on it, built the way the reader entry builds one.
struct Rig {
    Drive::Disc disc;
    std::shared_ptr<Drive> drive;
    SecureCDReader reader;
    // Drive reads made outside the disc queue.
    std::shared_ptr<std::atomic<int>> offQueue = std::make_shared<std::atomic<int>>(0);

    Rig(Drive::Disc d, Drive::Settings settings = {}, std::optional<qint64> correction = std::nullopt, bool c2 = true)
        : disc(std::move(d)), drive(std::make_shared<Drive>(disc, settings)) {
        auto transport = drive->open();
        const MacCDSectorDevice::Device device{transport,       QStringLiteral("sr0"), *transport->mediumID(),
                                               settings.vendor, settings.product,     transport->bufferKilobytes()};
        for (int number = 1; number <= disc.trackCount(); ++number)
            reader.program.tracks.push_back({number, disc.trackSectors(number)});
        reader.program.sectors = disc.program();
        reader.driveName = device.name();
        reader.correction = correction;
        reader.usesC2 = c2;
        reader.bufferKilobytes = device.bufferKilobytes;
        const bool swap = settings.byteOrder == Drive::ByteOrder::littleEndian;
        auto offQueueReads = offQueue;
        reader.read = [device, c2, swap, offQueueReads](SectorRange sectors) {
            if (!BlockingAudioWork::disc().isCurrent())
                ++*offQueueReads;
            return device.read(sectors, c2, swap);
        };
        const SectorRange program = reader.program.sectors;
        reader.displaceCache = [device, program, offQueueReads](SectorRange around,
                                                                const BlockingAudioWork::Cancellation &cancellation) {
            if (!BlockingAudioWork::disc().isCurrent())
                ++*offQueueReads;
            return device.displaceCache(around, program, cancellation);
        };
    }

    // What a drive with read offset `offset` gives for raw sector s when nothing goes wrong.
    QByteArray truth(SectorRange sectors) const {
        const qint64 offset = drive->settings().readOffset;
        QByteArray bytes(sectors.count() * 2352, '\0');
        disc.frames(sectors.lower * 588 - offset, sectors.count() * 588, reinterpret_cast<std::byte *>(bytes.data()));
        return bytes;
    }

    SecureCDReader::Extraction run(const test::TempDir &dir, bool archive = false,
                                   AudioCDRip::ProgressCallback progress = {}, CancellationToken token = {}) const {
        auto reading = reader.readDisc(dir.path(), archive, std::move(progress), std::move(token));
        return syncWait(std::move(reading));
    }

    // The scratch file holds the truth of every sector it holds verified.
    void expectVerifiedAudio(const SecureCDReader::Extraction &x) const {
        QFile file(x.scratchFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        std::vector<SectorRange> verified{x.available};
        if (x.pregapCaptured)
            verified.push_back({0, reader.program.sectors.lower});
        for (const SectorRange range : verified) {
            const QByteArray want = truth(range);
            const QByteArray have = stored.mid((range.lower - x.base) * 2352, range.count() * 2352);
            ASSERT_EQ(have.size(), want.size()) << "sectors " << range.lower << ".." << range.upper;
            for (qint64 s = 0; s < range.count(); ++s)
                ASSERT_EQ(have.mid(s * 2352, 2352), want.mid(s * 2352, 2352)) << "sector " << range.lower + s;
        }
        EXPECT_EQ(*offQueue, 0);
    }

    int singleReads(qint64 sector) const {
        int count = 0;
        for (const auto &command : drive->commands())
            count += command.first == sector && command.count == 1;
        return count;
    }
};

Drive::FaultScript script(std::vector<Fault> reads, Fault afterwards = Fault::none) {
    return Drive::FaultScript{std::move(reads), afterwards};
}

int posixCode(const std::function<void()> &call) {
    try {
        call();
    } catch (const PosixError &error) {
        return error.code();
    }
    return 0;
}

Task<void> keep(std::vector<AudioCDRip::Progress> *reports, std::shared_ptr<Drive> drive, AudioCDRip::Progress report) {
    const int before = drive->commandCount();
    // Returns to the event loop first: the next block must wait for this report.
    co_await sleepFor(std::chrono::milliseconds(1), CancellationToken());
    EXPECT_EQ(drive->commandCount(), before);
    reports->push_back(report);
}

} // namespace

TEST(SecureCDReader, BlocksStartWithTheFirstSizeThenRunInSixtyFours) {
    struct Case {
        SectorRange range;
        qint64 first;
        std::vector<SectorRange> blocks;
    };
    const std::vector<Case> cases = {
        {{0, 100}, 64, {{0, 64}, {64, 100}}},
        {{0, 100}, 32, {{0, 32}, {32, 96}, {96, 100}}},
        {{10, 20}, 64, {{10, 20}}},
        {{5, 5}, 64, {{5, 5}}},
        {{0, 160}, 32, {{0, 32}, {32, 96}, {96, 160}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SecureCDReader::blocks(c.range, c.first), c.blocks) << c.range.lower << ".." << c.range.upper;
}

// An error-free disc at several read offsets; the edges are read where the drive reaches them.
TEST(SecureCDReader, ErrorFreeDiscHoldsTheTruthAtEachOffset) {
    struct Case {
        const char *name;
        int offset;
        qint64 overread; // sectors past the lead-out the drive reads
        qint64 pregap;   // track 1's start
        bool archive;
        SectorRange read;
        SectorRange available;
        qint64 base;
        bool pregapCaptured;
    };
    const std::vector<Case> cases = {
        {"no offset", 0, 0, 0, false, {0, 1050}, {0, 1050}, 0, false},
        {"+667 with lead-out reads", 667, 10, 0, false, {0, 1052}, {0, 1052}, 0, false},
        {"+667 without lead-out reads", 667, 0, 0, false, {0, 1052}, {0, 1050}, 0, false},
        {"-472 from sector 0", -472, 0, 0, false, {0, 1050}, {0, 1050}, 0, false},
        {"-472 after a pregap", -472, 0, 150, false, {149, 1200}, {149, 1200}, 149, false},
        {"-472 with the disc image", -472, 0, 150, true, {149, 1200}, {149, 1200}, 0, true},
        {"+667 with the disc image", 667, 10, 150, true, {150, 1202}, {150, 1202}, 0, true},
        {"+1: a trail edge of one sector", 1, 10, 0, false, {0, 1051}, {0, 1051}, 0, false},
        {"-1: a lead edge of one sector", -1, 0, 200, false, {199, 1250}, {199, 1250}, 199, false},
        {"+5880: the longest trail edge", 5880, 10, 0, false, {0, 1060}, {0, 1060}, 0, false},
        {"-5880: the longest lead edge", -5880, 0, 150, false, {140, 1200}, {140, 1200}, 140, false},
        {"-5880 with a short pregap", -5880, 0, 4, false, {0, 1054}, {0, 1054}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drive::Settings settings;
        settings.readOffset = c.offset;
        settings.leadOutOverread = c.overread;
        Rig rig(Drive::Disc::withTracks({300, 250, 500}, c.pregap, 7), settings, c.offset);
        test::TempDir dir;
        const auto x = rig.run(dir, c.archive);
        EXPECT_EQ(x.readSectors, c.read);
        EXPECT_EQ(x.available, c.available);
        EXPECT_EQ(x.base, c.base);
        EXPECT_EQ(x.pregapCaptured, c.pregapCaptured);
        EXPECT_EQ(x.confirmed, 0);
        EXPECT_EQ(x.wantedStart, c.pregap * 588 + c.offset);
        EXPECT_EQ(x.wantedEnd, (c.pregap + 1050) * 588 + c.offset);
        rig.expectVerifiedAudio(x);
        // Nothing is stored beyond the verified audio (an edge that failed is never written).
        EXPECT_EQ(QFileInfo(x.scratchFile).size(), (x.available.upper - x.base) * 2352);
    }
}

TEST(SecureCDReader, ExtractNamesTheScratchFileAndLeavesIt) {
    Rig rig(Drive::Disc::withTracks({100, 40}));
    test::TempDir dir;
    auto extracting = rig.reader.extract(dir.path(), false, {}, {}, CancellationToken());
    const auto image = syncWait(std::move(extracting));
    EXPECT_EQ(image.scratchFile, dir.file(QStringLiteral("cd-sectors.pcm")));
    EXPECT_EQ(QFileInfo(image.scratchFile).size(), 140 * 2352);
}

// Progress comes before every block of both passes, in order, and each report is awaited.
TEST(SecureCDReader, ReportsProgressBeforeEveryBlock) {
    Rig rig(Drive::Disc::withTracks({100, 40}));
    test::TempDir dir;
    std::vector<AudioCDRip::Progress> reports;
    auto drive = rig.drive;
    auto *list = &reports;
    rig.run(dir, false, [list, drive](AudioCDRip::Progress report) { return keep(list, drive, report); });
    const std::vector<AudioCDRip::Progress> expected = {
        {Phase::reading, 1, 0, 2, 0.0},    {Phase::reading, 1, 0, 2, 0.64},   {Phase::reading, 2, 1, 2, 0.0},
        {Phase::verifying, 1, 0, 2, 0.0},  {Phase::verifying, 1, 0, 2, 0.32}, {Phase::verifying, 1, 0, 2, 0.96},
        {Phase::verifying, 2, 1, 2, 0.0},  {Phase::verifying, 2, 1, 2, 0.8},
    };
    EXPECT_EQ(reports, expected);
}

// Pass 1 blocks start at each track, pass 2 is shifted by half a block; nothing is read twice in
// one pass, and a short disc gets one cache displacement between the passes.
TEST(SecureCDReader, ShortDiscDisplacesTheCacheBetweenThePasses) {
    for (const qint64 sectors : {qint64(4096), qint64(4097)}) {
        SCOPED_TRACE(sectors);
        Rig rig(Drive::Disc::withTracks({sectors - 1000, 1000}));
        test::TempDir dir;
        int lastReading = -1;
        int firstVerifying = -1;
        auto drive = rig.drive;
        auto *reading = &lastReading;
        auto *verifying = &firstVerifying;
        const auto x = rig.run(dir, false, [drive, reading, verifying](AudioCDRip::Progress report) -> Task<void> {
            if (report.phase == Phase::reading)
                *reading = drive->commandCount();
            else if (*verifying < 0)
                *verifying = drive->commandCount();
            return [](auto) -> Task<void> { co_return; }(0);
        });
        EXPECT_EQ(x.shortDisc, sectors == 4096);
        const auto commands = drive->commands();
        // The last pass-1 block is one command; what follows until pass 2 is the displacement.
        std::vector<Drive::Command> between(commands.begin() + lastReading + 1, commands.begin() + firstVerifying);
        qint64 displaced = 0;
        for (const auto &command : between) {
            EXPECT_GE(command.first, 17); // away from the first sector of the disc
            EXPECT_LE(command.count, 256);
            displaced += command.count;
        }
        EXPECT_EQ(displaced, sectors == 4096 ? 4096 - 17 : 0);
        rig.expectVerifiedAudio(x);
    }
}

// Doubtful sectors are re-read until two clean reads agree; every one counts.
TEST(SecureCDReader, ConfirmsDoubtfulSectors) {
    struct Case {
        const char *name;
        std::map<qint64, Drive::FaultScript> faults;
        qint64 confirmed;
        std::map<qint64, int> singleReads; // confirmation reads (and single-sector fallbacks)
    };
    const std::vector<Case> cases = {
        // Pass 1, the cache displacement and pass 2 each take one garbage read; then two agree.
        {"garbage three times", {{400, script({Fault::garbage, Fault::garbage, Fault::garbage})}}, 1, {{400, 2}}},
        {"the same wrong value twice", {{400, script({Fault::wrongValue})}}, 1, {{400, 2}}},
        // The block falls back to single sectors; the unreadable sector is stored as zeros.
        {"unreadable in pass 1", {{400, script({Fault::readError, Fault::readError})}}, 1, {{400, 3}, {401, 1}}},
        {"C2 flag in pass 1 only", {{10, script({Fault::c2Flagged})}, {900, script({Fault::c2Flagged})}}, 2,
         {{10, 2}, {900, 2}}},
        {"flagged garbage in pass 1", {{400, script({Fault::c2Garbage})}}, 1, {{400, 2}}},
        // Flagged and failed reads never count toward the two.
        {"flagged confirmation reads",
         {{400, script({Fault::garbage, Fault::none, Fault::garbage, Fault::c2Flagged, Fault::readError})}},
         1, {{400, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drive::Settings settings;
        settings.faults = c.faults;
        Rig rig(Drive::Disc::withTracks({300, 250, 500}, 0, 3), settings);
        test::TempDir dir;
        const auto x = rig.run(dir);
        EXPECT_EQ(x.confirmed, c.confirmed);
        for (const auto &[sector, reads] : c.singleReads)
            EXPECT_EQ(rig.singleReads(sector), reads) << "sector " << sector;
        rig.expectVerifiedAudio(x);
    }
}

TEST(SecureCDReader, DriveWithoutC2FindsErrorsByComparison) {
    Drive::Settings settings;
    settings.c2 = Drive::C2::rejected;
    // Without C2 a flagged read is only garbage (caught by the two passes) or right data.
    settings.faults = {{300, script({Fault::c2Garbage})}, {700, script({Fault::c2Flagged})}};
    Rig rig(Drive::Disc::withTracks({300, 250, 500}, 0, 3), settings, std::nullopt, false);
    test::TempDir dir;
    const auto x = rig.run(dir);
    EXPECT_EQ(x.confirmed, 1);
    EXPECT_EQ(rig.singleReads(300), 2);
    EXPECT_EQ(rig.singleReads(700), 0);
    for (const auto &command : rig.drive->commands())
        EXPECT_NE(command.area, CDReadArea::audioWithC2);
    rig.expectVerifiedAudio(x);
}

// The failure blames the disc alone only when the re-reads were shown to reach it.
TEST(SecureCDReader, GivesUpAfterEightTriesWithoutAgreement) {
    const QString unverified = QStringLiteral("Track %1, CD sector %2: repeated reads couldn’t verify the audio");
    const QString cache = QStringLiteral(" (the drive’s cache may have held the sector)");
    struct Case {
        const char *what;
        std::vector<qint64> tracks;
        int cacheSectors;
        qint64 sector;
        Drive::FaultScript fault;
        QString message;
    };
    const Case cases[] = {
        {"long disc, small stated cache", {3000, 2000}, 64, 4000, script({}, Fault::garbage),
         unverified.arg(2).arg(4000) + QStringLiteral(".")},
        {"no buffer stated", {300, 250, 500}, 0, 400, script({}, Fault::garbage),
         unverified.arg(2).arg(400) + cache + QStringLiteral(".")},
        {"short disc, small stated cache", {300, 250, 500}, 64, 400, script({}, Fault::garbage),
         unverified.arg(2).arg(400) + cache + QStringLiteral(".")},
        // A sound sector flagged once: the cache, larger than a displacement can overflow, gives
        // the flagged read back to every try.
        {"cache too large to displace", {3000, 2000}, 6000, 4000, script({Fault::c2Flagged}),
         unverified.arg(2).arg(4000) + cache + QStringLiteral(".")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings;
        settings.cacheSectors = c.cacheSectors;
        settings.faults = {{c.sector, c.fault}};
        Rig rig(Drive::Disc::withTracks(c.tracks, 0, 3), settings);
        test::TempDir dir;
        try {
            rig.run(dir);
            ADD_FAILURE() << "extraction succeeded";
        } catch (const UserFacingError &error) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(rig.singleReads(c.sector), 8);
        // The partly written scratch file stays for the caller to remove.
        EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("cd-sectors.pcm"))));
    }
}

// A drive whose cache answers re-reads with what it read last: only the displacement before each
// confirmation try makes the re-read reach the disc. (The cache is larger than what pass 2 reads
// after the sector before its run is confirmed.)
TEST(SecureCDReader, DisplacesTheDriveCacheBeforeEveryConfirmationTry) {
    const qint64 x = 2500;
    Drive::Settings settings;
    settings.cacheSectors = 2000;
    settings.faults = {{x, script({Fault::none, Fault::garbage})}}; // pass 2 reads (and caches) garbage
    for (const bool displace : {true, false}) {
        SCOPED_TRACE(displace ? "displaced" : "not displaced");
        Rig rig(Drive::Disc::withTracks({3000, 2000}, 0, 5), settings);
        if (!displace)
            rig.reader.displaceCache = [](SectorRange, const BlockingAudioWork::Cancellation &) { return qint64(0); };
        test::TempDir dir;
        const auto result = rig.run(dir);
        EXPECT_FALSE(result.shortDisc);
        EXPECT_EQ(result.confirmed, 1);
        EXPECT_EQ(rig.singleReads(x), 2);
        QFile file(result.scratchFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.seek(x * 2352));
        const QByteArray stored = file.read(2352);
        if (!displace) {
            // The stale cached garbage agreed with itself.
            EXPECT_NE(stored, rig.truth({x, x + 1}));
            continue;
        }
        EXPECT_EQ(stored, rig.truth({x, x + 1}));
        rig.expectVerifiedAudio(result);

        // Before each try: a displacement's sectors read away from the sector, never the 33 around it.
        const auto commands = rig.drive->commands();
        std::vector<size_t> tries;
        for (size_t i = 0; i < commands.size(); ++i)
            if (commands[i].first == x && commands[i].count == 1)
                tries.push_back(i);
        ASSERT_EQ(tries.size(), 2u);
        // The passes read with C2 pointers, a displacement without: what precedes each try.
        for (const size_t at : tries) {
            qint64 displaced = 0;
            for (size_t i = at; i-- > 0 && commands[i].area == CDReadArea::audio;) {
                const auto &command = commands[i];
                EXPECT_TRUE(command.first + command.count <= x - 16 || command.first >= x + 17)
                    << command.first << "+" << command.count;
                displaced += command.count;
            }
            EXPECT_EQ(displaced, SecureCDReader::displacementSectors(SecureCDReader::bufferSectors(rig.reader.bufferKilobytes)));
        }
    }
}

// The sectors outside the audio area are kept only when two reads agree.
TEST(SecureCDReader, KeepsAnEdgeOnlyWhenBothReadsAgree) {
    struct Case {
        const char *name;
        Drive::FaultScript fault; // on the last sector of the trail edge
        qint64 availableEnd;
        int edgeReads;
    };
    const std::vector<Case> cases = {
        {"both reads agree", script({}), 1052, 2},
        {"second read differs", script({Fault::none, Fault::garbage}), 1050, 2},
        {"second read flagged", script({Fault::none, Fault::c2Flagged}), 1050, 2},
        {"first read fails", script({Fault::readError}), 1050, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drive::Settings settings;
        settings.readOffset = 667;
        settings.leadOutOverread = 10;
        settings.faults = {{1051, c.fault}};
        Rig rig(Drive::Disc::withTracks({300, 250, 500}, 0, 3), settings, 667);
        test::TempDir dir;
        const auto x = rig.run(dir);
        EXPECT_EQ(x.available, SectorRange(0, c.availableEnd));
        int edgeReads = 0;
        for (const auto &command : rig.drive->commands())
            edgeReads += command.first == 1050 && command.count == 2;
        EXPECT_EQ(edgeReads, c.edgeReads);
        rig.expectVerifiedAudio(x);
        EXPECT_EQ(QFileInfo(x.scratchFile).size(), c.availableEnd * 2352);
    }
}

TEST(SecureCDReader, CapturesTheAudioBeforeTrackOne) {
    struct Case {
        const char *name;
        std::map<qint64, Drive::FaultScript> faults;
        bool captured;
        std::vector<std::pair<qint64, qint64>> pregapReads;
    };
    const std::vector<Case> cases = {
        {"clean", {}, true, {{0, 64}, {64, 100}, {0, 32}, {32, 96}, {96, 100}}},
        // One flagged sector gives the pregap up; nothing more of it is read.
        {"flagged sector", {{50, script({Fault::c2Flagged})}}, false, {{0, 64}}},
        // (The cache displacement between the passes reads the pregap too.)
        {"changed on the second read", {{70, script({Fault::none}, Fault::wrongValue)}}, false,
         {{0, 64}, {64, 100}, {0, 32}, {32, 96}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drive::Settings settings;
        settings.faults = c.faults;
        Rig rig(Drive::Disc::withTracks({300, 250}, 100, 9), settings, 0);
        test::TempDir dir;
        const auto x = rig.run(dir, true);
        EXPECT_EQ(x.pregapCaptured, c.captured);
        EXPECT_EQ(x.base, 0);
        std::vector<std::pair<qint64, qint64>> pregapReads;
        for (const auto &command : rig.drive->commands())
            if (command.first < 100 && command.count > 1 && command.area == CDReadArea::audioWithC2)
                pregapReads.push_back({command.first, command.first + command.count});
        EXPECT_EQ(pregapReads, c.pregapReads);
        rig.expectVerifiedAudio(x);
    }
}

TEST(SecureCDReader, RefusesBeforeReadingTheDisc) {
    for (const qint64 correction : {qint64(5881), qint64(-5881)}) {
        Rig rig(Drive::Disc::withTracks({100}), {}, correction);
        test::TempDir dir;
        EXPECT_EQ(posixCode([&] { rig.run(dir); }), EINVAL);
        EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("cd-sectors.pcm"))));
        EXPECT_EQ(rig.drive->commandCount(), 0);
    }
    Rig rig(Drive::Disc::withTracks({100}));
    test::TempDir dir;
    dir.write(QStringLiteral("cd-sectors.pcm"), "keep");
    EXPECT_EQ(posixCode([&] { rig.run(dir); }), EEXIST);
    EXPECT_EQ(rig.drive->commandCount(), 0);
    QFile file(dir.file(QStringLiteral("cd-sectors.pcm")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep"));
}

TEST(SecureCDReader, EndsWhenTheDiscGoes) {
    struct Case {
        const char *name;
        Drive::MediumEvent::Kind kind;
        int command;
        int error;
    };
    const std::vector<Case> cases = {
        {"removed in pass 1", Drive::MediumEvent::Kind::removal, 5, ENODEV},
        {"removed in pass 2", Drive::MediumEvent::Kind::removal, 40, ENODEV},
        {"drive lost", Drive::MediumEvent::Kind::disconnect, 30, ENXIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drive::Settings settings;
        settings.events = {Drive::MediumEvent{c.kind, c.command, false, std::nullopt}};
        Rig rig(Drive::Disc::withTracks({300, 250, 500}, 0, 3), settings);
        test::TempDir dir;
        EXPECT_EQ(posixCode([&] { rig.run(dir); }), c.error);
        // Nothing was read after the failed request.
        EXPECT_EQ(rig.drive->commandCount(), c.command);
        EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("cd-sectors.pcm"))));
    }
}

TEST(SecureCDReader, EndsOnCancellation) {
    // Between blocks: cancelled from a progress report of pass 2.
    {
        Rig rig(Drive::Disc::withTracks({300, 250, 500}, 0, 3));
        test::TempDir dir;
        CancellationToken token;
        int verifying = 0;
        auto *count = &verifying;
        auto drive = rig.drive;
        int commandsAtCancel = -1;
        auto *atCancel = &commandsAtCancel;
        auto progress = [token, count, drive, atCancel](AudioCDRip::Progress report) -> Task<void> {
            if (report.phase == Phase::verifying && ++*count == 3) {
                *atCancel = drive->commandCount();
                token.cancel();
            }
            return [](auto) -> Task<void> { co_return; }(0);
        };
        EXPECT_THROW(rig.run(dir, false, progress, token), CancellationError);
        EXPECT_EQ(rig.drive->commandCount(), commandsAtCancel);
        EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("cd-sectors.pcm"))));
    }
    // During a drive read: the data just read is dropped and nothing more is read.
    {
        Rig rig(Drive::Disc::withTracks({300, 250, 500}, 0, 3));
        test::TempDir dir;
        CancellationToken token;
        rig.drive->setCommandHook([token](const Drive::Command &command) {
            if (command.number == 7)
                token.cancel();
        });
        EXPECT_THROW(rig.run(dir, false, {}, token), CancellationError);
        EXPECT_EQ(rig.drive->commandCount(), 7);
        // Six blocks of pass 1 (the last track 1 block holds 44 sectors) were stored.
        EXPECT_EQ(QFileInfo(dir.file(QStringLiteral("cd-sectors.pcm"))).size(), 364 * 2352);
    }
}

// Closing a file can wait on the disk (a network folder writes its data back then), so the scratch
// file is closed by a disc-queue job on every way out, a failure included, never on the calling
// thread.
TEST(SecureCDReader, ClosesTheScratchFileOnTheDiscQueueWhenItFails) {
    Rig rig(Drive::Disc::withTracks({300}, 0, 3));
    test::TempDir dir;
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    bool released = false;
    auto release = [&] {
        if (!std::exchange(released, true))
            gate.set_value();
    };
    auto progress = [opened, &release](AudioCDRip::Progress report) -> Task<void> {
        if (report.phase == Phase::verifying) {
            // The disc queue is busy when the report fails; it is freed a little later.
            BlockingAudioWork::disc().submit([opened] { opened.wait(); });
            QTimer::singleShot(100, release);
            throw UserFacingError(QStringLiteral("Stopped."));
        }
        return [](auto) -> Task<void> { co_return; }(0);
    };
    EXPECT_THROW(rig.run(dir, false, progress), UserFacingError);
    EXPECT_TRUE(released); // the extraction ended only once the queue had closed the file
    release();
}

// Pass 2 and the re-reads count as independent only when the drive states its buffer and every
// displacement, pass 1 to pass 2 included, read all its sectors (4,096, or twice the buffer and a
// request more): a cache that survives answers them with the bytes it already gave, and an
// unflagged bad read passes for verified audio.
TEST(SecureCDReader, VouchesForRepeatReadsOnlyWhenTheyReachedTheDisc) {
    using Answer = Drive::Settings::BufferAnswer;
    using Repeats = SecureCDReader::Repeats;
    struct Case {
        const char *what;
        std::vector<qint64> tracks;
        int cacheSectors;
        Answer answer;
        int statedKilobytes;
        qint64 sector;               // bad on its first `badReads` reads, different each time
        int badReads;
        Repeats repeats;
        bool shortDisc;
        bool truthStored;
    };
    const Case cases[] = {
        {"cache larger than the disc", {1500, 500}, 3000, Answer::cache, 0, 700, 1, Repeats::cacheMayHoldDisc, true,
         false},
        {"the same drive stating no buffer", {1500, 500}, 3000, Answer::none, 0, 700, 1, Repeats::cacheUnknown, true,
         false},
        {"no cache: nothing to state", {1500, 500}, 0, Answer::cache, 0, 700, 1, Repeats::cacheUnknown, true, true},
        {"small cache, long disc", {3000, 2000}, 1500, Answer::cache, 0, 4800, 3, Repeats::independent, false, true},
        // 4,096 sectors would leave this cache holding the sector: each displacement reads 2 × 2,101 + 256.
        {"cache beyond half of 4,096", {2500, 2000}, 2100, Answer::cache, 0, 100, 4, Repeats::independent, false, true},
        // A displacement between the passes cannot read 4,096 sectors of a short disc.
        {"short disc, small cache", {1500, 500}, 500, Answer::cache, 0, 700, 1, Repeats::discTooShort, true, true},
        {"short disc, cache of 1,200", {1500, 500}, 1200, Answer::cache, 0, 700, 1, Repeats::discTooShort, true,
         true},
        // A drive may state less than it caches: a displacement of twice the stated buffer does
        // not reach the disc, 4,096 sectors do when the cache is smaller.
        {"64 KB stated, whole disc of 1,000 cached", {1000}, 5000, Answer::stated, 64, 700, 1, Repeats::discTooShort,
         true, false},
        {"64 KB stated, whole disc of 1,800 cached", {1500, 300}, 5000, Answer::stated, 64, 700, 1,
         Repeats::discTooShort, true, false},
        {"64 KB stated, whole disc of 3,000 cached", {1000, 1000, 1000}, 5000, Answer::stated, 64, 700, 1,
         Repeats::discTooShort, true, false},
        {"64 KB stated, cache of 3,900, long disc", {3000, 2000}, 3900, Answer::stated, 64, 4800, 3,
         Repeats::independent, false, true},
        // Between its two passes a sector of a longer disc sees the rest of the disc read; a
        // re-read needs 4,096 sectors outside the 33 around the sector.
        {"4,096 sectors", {4000, 96}, 64, Answer::cache, 0, 700, 0, Repeats::discTooShort, true, true},
        {"4,097 sectors", {4000, 97}, 64, Answer::cache, 0, 700, 0, Repeats::independent, false, true},
        {"4,097 sectors and a re-read", {4000, 97}, 64, Answer::cache, 0, 700, 1, Repeats::discTooShort, false, true},
        {"4,128 sectors and a re-read", {4000, 128}, 64, Answer::cache, 0, 700, 1, Repeats::discTooShort, false, true},
        {"4,129 sectors and a re-read", {4000, 129}, 64, Answer::cache, 0, 700, 1, Repeats::independent, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings;
        settings.cacheSectors = c.cacheSectors;
        settings.bufferAnswer = c.answer;
        settings.statedBufferKilobytes = c.statedKilobytes;
        settings.faults = {{c.sector, script(std::vector<Fault>(std::size_t(c.badReads), Fault::garbage))}};
        Rig rig(Drive::Disc::withTracks(c.tracks, 0, 21), settings);
        test::TempDir dir;
        const auto x = rig.run(dir);
        EXPECT_EQ(x.repeats, c.repeats);
        EXPECT_EQ(x.shortDisc, c.shortDisc);
        QFile file(x.scratchFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.seek(c.sector * 2352));
        EXPECT_EQ(file.read(2352) == rig.truth({c.sector, c.sector + 1}), c.truthStored);

        const QStringList lines = rig.reader.reportLines(x);
        EXPECT_EQ(lines.first(), SecureCDReader::readMethodLine(c.repeats));
        const std::optional<quint32> stated = rig.drive->bufferKilobytes();
        EXPECT_EQ(x.bufferKilobytes, stated);
        if (stated) {
            EXPECT_EQ(lines.last(), QStringLiteral("Drive cache: %1 KB as stated by the drive; each cache displacement "
                                                   "reads up to %2 sectors.")
                                        .arg(*stated)
                                        .arg(SecureCDReader::displacementSectors(SecureCDReader::bufferSectors(stated))));
        }
    }
}

// A displacement leaves the 33 sectors around the displaced one unread and reads from sector 0 up
// to the lead-out: a disc ending at 4,096 + 33 − 1 sectors cannot give a full one, one sector
// longer can, and a displacement that then fell short was cut by read errors.
TEST(SecureCDReader, DisplacementGapDecidesWhetherADiscIsTooShort) {
    using Repeats = SecureCDReader::Repeats;
    struct Case {
        qint64 end;
        qint64 leastDisplaced;
        Repeats repeats;
    };
    const Case cases[] = {
        {4096 + 33 - 1, 4095, Repeats::discTooShort}, {4096 + 33, 4095, Repeats::readErrors},
        {4096 + 33, 4096, Repeats::independent},      {4096 + 33 + 1, 4095, Repeats::readErrors},
    };
    for (const Case &c : cases) {
        SecureCDReader reader;
        reader.program.sectors = {0, c.end};
        reader.bufferKilobytes = 64;
        EXPECT_EQ(reader.repeatsAfter(c.leastDisplaced), c.repeats) << c.end << " " << c.leastDisplaced;
    }
}

// A scratch is re-read as one run: each try displaces the cache once around the sectors still
// open, then reads them afresh, so its cost is a few displacements rather than a few per sector.
TEST(SecureCDReader, ReReadsARunOfDoubtfulSectorsAfterOneDisplacementPerTry) {
    const SectorRange scratch(4000, 4100);
    Drive::Settings settings;
    settings.cacheSectors = 1000;
    for (qint64 s = scratch.lower; s < scratch.upper; ++s)
        settings.faults[s] = script({Fault::garbage, Fault::garbage}); // wrong in both passes
    Rig rig(Drive::Disc::withTracks({3000, 3000, 3000}, 0, 9), settings);
    test::TempDir dir;
    const auto x = rig.run(dir);
    EXPECT_EQ(x.confirmed, scratch.count());
    EXPECT_EQ(x.repeats, SecureCDReader::Repeats::independent);
    rig.expectVerifiedAudio(x);

    // Two passes, then two tries of one displacement and the run.
    const auto commands = rig.drive->commands();
    qint64 total = 0;
    for (const auto &command : commands)
        total += command.count;
    EXPECT_EQ(total, 2 * 9000 + 2 * (4096 + scratch.count()));
    // The displacements (read without C2 pointers) keep away from the run and 16 sectors around it.
    int displacements = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto &command = commands[i];
        if (command.area != CDReadArea::audio)
            continue;
        displacements += i == 0 || commands[i - 1].area != CDReadArea::audio;
        EXPECT_TRUE(command.first + command.count <= scratch.lower - 16 || command.first >= scratch.upper + 16)
            << command.first << "+" << command.count;
    }
    EXPECT_EQ(displacements, 2);
    for (qint64 s = scratch.lower; s < scratch.upper; ++s)
        ASSERT_EQ(rig.drive->physicalReads(s), 4) << s;
}

// Within a run every sector keeps its own tries: it drops out once two clean reads agree, flagged
// and failed reads never count, and after eight tries the lowest sector still open is named.
TEST(SecureCDReader, EverySectorOfARunKeepsItsOwnTries) {
    const QString unverified = QStringLiteral("Track 1, CD sector %1: repeated reads couldn’t verify the audio.");
    struct Case {
        const char *what;
        std::map<qint64, Drive::FaultScript> faults;
        std::map<qint64, int> physicalReads; // passes included; 2002 lies between and is read along
        std::optional<qint64> failing;
    };
    const std::vector<Fault> twice{Fault::garbage, Fault::garbage};
    const Case cases[] = {
        {"settling at different tries",
         {{2000, script(twice)},
          {2001, script({Fault::garbage, Fault::garbage, Fault::garbage, Fault::c2Flagged})},
          {2003, script({Fault::garbage, Fault::garbage, Fault::garbage, Fault::readError, Fault::garbage})},
          {2040, script(twice)}},
         {{2000, 4}, {2001, 6}, {2003, 7}}, // (2040 is settled, then read by later displacements)
         std::nullopt},
        {"one sector never agrees", {{2000, script(twice)}, {2005, script({}, Fault::garbage)}, {2009, script(twice)}},
         {{2000, 4}, {2005, 10}, {2009, 4}}, 2005},
        {"the lowest of two is named",
         {{2000, script({}, Fault::garbage)}, {2002, script(twice)}, {2005, script({}, Fault::c2Garbage)}},
         {{2000, 10}, {2005, 10}}, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings;
        settings.cacheSectors = 64;
        settings.faults = c.faults;
        Rig rig(Drive::Disc::withTracks({3000, 3000}, 0, 13), settings);
        test::TempDir dir;
        try {
            const auto x = rig.run(dir);
            EXPECT_FALSE(c.failing.has_value()) << "extraction succeeded";
            EXPECT_EQ(x.confirmed, qint64(c.faults.size()));
            EXPECT_EQ(x.repeats, SecureCDReader::Repeats::independent);
            rig.expectVerifiedAudio(x);
        } catch (const UserFacingError &error) {
            EXPECT_EQ(error.message(), c.failing ? unverified.arg(*c.failing) : QString());
        }
        for (const auto &[sector, reads] : c.physicalReads)
            EXPECT_EQ(rig.drive->physicalReads(sector), reads) << "sector " << sector;
    }
}

// A run spans no more of the disc than leaves a full displacement elsewhere, so the report still
// vouches for the re-reads of a long scratch on a disc barely long enough.
TEST(SecureCDReader, ARunLeavesRoomForAFullDisplacement) {
    Drive::Settings settings;
    settings.cacheSectors = 64;
    for (qint64 s = 2000; s < 2100; ++s)
        settings.faults[s] = script({Fault::garbage, Fault::garbage});
    Rig rig(Drive::Disc::withTracks({2100, 2100}, 0, 17), settings);
    EXPECT_EQ(rig.reader.runSpan(), 4200 - 32 - 4096);
    test::TempDir dir;
    const auto x = rig.run(dir);
    EXPECT_EQ(x.confirmed, 100);
    EXPECT_EQ(x.repeats, SecureCDReader::Repeats::independent);
    rig.expectVerifiedAudio(x);
}

// The first report line and the status line say why repeated reads may not have been independent,
// from what is known: the buffer the drive states, the disc's length and what the displacements read.
TEST(SecureCDReader, SaysWhyRepeatReadsMayNotBeIndependent) {
    using Answer = Drive::Settings::BufferAnswer;
    const QString method = QStringLiteral("Read method: secure CD-DA sector reads; ");
    const QString mayNot = QStringLiteral(", so repeat reads may not have been independent.");
    struct Case {
        const char *what;
        std::vector<qint64> tracks;
        int cacheSectors;
        Answer answer;
        std::map<qint64, Drive::FaultScript> faults;
        QString line;
        std::optional<QString> note;
    };
    const Case cases[] = {
        {"short disc, small cache stated truthfully", {2000}, 30, Answer::cache, {},
         method + QStringLiteral("the disc is too short to clear the drive cache between repeated reads, so they may "
                                 "not have been independent."),
         QStringLiteral("The disc is too short to clear the drive cache") + mayNot},
        {"no buffer stated", {2000}, 30, Answer::none, {},
         method + QStringLiteral("the drive did not state its cache size, so repeated reads may not have been "
                                 "independent."),
         QStringLiteral("The drive didn’t state its cache size") + mayNot},
        {"stated buffer larger than the disc", {2000}, 2500, Answer::cache, {},
         method + QStringLiteral("the drive cache may hold the whole disc, so repeated reads may not have been "
                                 "independent."),
         QStringLiteral("The drive cache may hold the whole disc") + mayNot},
        {"long disc", {3000, 3000}, 30, Answer::cache, {{5000, script({Fault::garbage})}},
         method + QStringLiteral("two separate passes with targeted retries."), std::nullopt},
        // A re-read of sector 5,000 displaces from sector 0 on, where two requests now fail: the
        // displacement stops short on a disc long enough for it.
        {"long disc, displacement cut short by read errors", {3000, 3000}, 30, Answer::cache,
         {{5000, script({Fault::garbage})},
          {100, script({Fault::none, Fault::none}, Fault::readError)},
          {400, script({Fault::none, Fault::none}, Fault::readError)}},
         method + QStringLiteral("read errors kept the drive cache from being cleared between repeated reads, so they "
                                 "may not have been independent."),
         QStringLiteral("Read errors kept the drive cache from being cleared") + mayNot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drive::Settings settings;
        settings.cacheSectors = c.cacheSectors;
        settings.bufferAnswer = c.answer;
        settings.faults = c.faults;
        Rig rig(Drive::Disc::withTracks(c.tracks, 0, 23), settings);
        test::TempDir dir;
        const QStringList lines = rig.reader.reportLines(rig.run(dir));
        EXPECT_EQ(lines.first().toStdString(), c.line.toStdString());
        EXPECT_EQ(SecureCDReader::repeatsNote(lines).value_or(QString()).toStdString(),
                  c.note.value_or(QString()).toStdString());
    }
}

// Reports written with the earlier wording read back as they did.
TEST(SecureCDReader, ReadsBackTheEarlierCacheLine) {
    const QStringList earlier{QStringLiteral("Read method: secure CD-DA sector reads; the drive cache holds the whole "
                                             "disc, so repeated reads could not be independent."),
                              QStringLiteral("Drive: TAVRO DEMO DRIVE")};
    EXPECT_EQ(SecureCDReader::repeatsNote(earlier),
              QStringLiteral("The drive cache held the whole disc, so repeat reads weren’t independent."));
    EXPECT_EQ(SecureCDReader::repeatsNote({}), std::nullopt);
    EXPECT_EQ(SecureCDReader::repeatsNote({earlier.last(), earlier.first()}), std::nullopt); // line 1 only
}

// A sector that a misreporting driver never delivers is a failed read, not audio.
TEST(SecureCDReader, ASectorNeverDeliveredIsReadAgain) {
    Drive::Settings settings;
    settings.faults = {{300, script({Fault::unfilled})}, {310, script({Fault::unfilled}, Fault::unfilled)}};
    Rig rig(Drive::Disc::withTracks({300, 250}, 0, 3), settings);
    test::TempDir dir;
    try {
        rig.run(dir);
        FAIL() << "extraction succeeded";
    } catch (const UserFacingError &error) {
        // 310 never arrives, so neither does any block holding it. (The drive states no buffer.)
        EXPECT_EQ(error.message(), QStringLiteral("Track 2, CD sector 310: repeated reads couldn’t verify the audio (the "
                                                  "drive’s cache may have held the sector)."));
    }
    // 300 went missing once: read alone in the fallback of each pass, the second delivery agreeing.
    EXPECT_EQ(rig.singleReads(300), 2);
    EXPECT_EQ(rig.singleReads(310), 2 + 8);
}
