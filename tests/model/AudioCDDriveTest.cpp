/*
 * Checks how a mounted disc is traced to a supported CD drive, and how the resulting value later
 * tells whether that same disc is still in. Identification goes from the mount's source device to
 * the drive's vendor and model names, and records the system's disk sequence number as the
 * medium's number. Presence is then asked of the saved value while the fake system ejects, inserts
 * or delays the medium. When the number has risen but a disc is in, a simulated drive supplies the
 * table of contents that decides.
 */
#include "model/AudioCDDrive.h"

#include "platform/SimulatedCDDrive.h"
#include "support/FakeSystem.h"
#include "support/TempDir.h"

#include <QDir>
#include <QHash>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace tavro;

// Matching is exact in case and spacing, and one trailing space is enough to fail. Trimming the
// padded strings a drive reports therefore has to happen before this lookup, as the next test
// shows for identify.
TEST(AudioCDDrive, ProfileMatchesExactNames) {
    EXPECT_EQ(AudioCDDrive::profileFor(QStringLiteral("ASUS"), QStringLiteral("SDRW-08U9M-U")), AudioCDDrive::Profile::zenDriveU9M);
    EXPECT_EQ(AudioCDDrive::profileFor(QStringLiteral("asus"), QStringLiteral("SDRW-08U9M-U")), std::nullopt);
    EXPECT_EQ(AudioCDDrive::profileFor(QStringLiteral("ASUS "), QStringLiteral("SDRW-08U9M-U")), std::nullopt);
    EXPECT_EQ(AudioCDDrive::profileFor(QStringLiteral("ASUS"), QStringLiteral("SDRW-08D2S-U")), std::nullopt);
    EXPECT_EQ(AudioCDDrive::rawValue(AudioCDDrive::Profile::zenDriveU9M), QStringLiteral("zenDriveU9M"));
}

TEST(AudioCDDrive, IdentifiesTheDriveOfAMountedDisc) {
    test::TempDir dir;
    test::FakeSystem system;
    // One mounted disc: the names the drive reports, the device the mount table gives as its
    // source, and whether a drive should be identified.
    struct Case {
        const char *name;
        QString vendor, model, source;
        bool recognised;
    };
    const Case cases[] = {
        {"padded inquiry strings", "ASUS    ", "\tSDRW-08U9M-U    ", "/dev/sr0", true},
        {"lower-case vendor", "asus    ", "SDRW-08U9M-U", "/dev/sr1", false},
        {"other model", "HL-DT-ST", "DVDRAM GP57EB40 ", "/dev/sr2", false},
        {"a line break is not trimmed", "ASUS\n", "SDRW-08U9M-U", "/dev/sr3", false},
        {"a partition", "ASUS", "SDRW-08U9M-U", "/dev/sr4p1", false},
        {"not a CD device", "ASUS", "SDRW-08U9M-U", "/dev/sda", false},
    };
    int index = 0;
    for (const auto &c : cases) {
        // A separate folder for each case keeps the mounts of earlier cases from answering for
        // this one.
        const QString volume = dir.file(QString::number(index++));
        QDir().mkpath(volume);
        // Skips the five characters of "/dev/" and drops the partition suffix, so "/dev/sr4p1"
        // registers drive sr4. The mount still names the partition, so the source name is what
        // must cause the rejection.
        const QString name = c.source.mid(5).remove(QStringLiteral("p1"));
        system.addDrive(name, c.vendor, c.model);
        system.addMount(volume, QStringLiteral("fuse.cddafs"), c.source);
        const auto drive = AudioCDDrive::identify(volume);
        EXPECT_EQ(drive.has_value(), c.recognised) << c.name;
        if (drive) {
            EXPECT_EQ(drive->bsdName, name);
            // The medium number is the system's disk sequence number at the time of
            // identification.
            EXPECT_EQ(drive->mediaID, system.diskSequence(name));
            EXPECT_EQ(drive->profile, AudioCDDrive::Profile::zenDriveU9M);
        }
    }
    // A path with no mount gives an empty result.
    EXPECT_EQ(AudioCDDrive::identify(dir.file(QStringLiteral("unmounted"))), std::nullopt);
}

TEST(AudioCDDrive, PresenceFollowsTheMedium) {
    test::TempDir dir;
    test::FakeSystem system;
    system.addDrive(QStringLiteral("sr0"), QStringLiteral("ASUS"), QStringLiteral("SDRW-08U9M-U"));
    system.mountAudioCD(dir.path());
    const auto first = AudioCDDrive::identify(dir.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->isPresent());
    EXPECT_EQ(AudioCDDrive::identify(dir.path()), first); // same medium, equal value

    // Spinning the disc up again: the same medium, once the drive is ready.
    system.setReadyWait(std::chrono::seconds(5));
    system.becomeReadyAfter(QStringLiteral("sr0"), 3);
    EXPECT_TRUE(first->isPresent());
    // A short wait keeps the test quick while the drive stays unready far beyond it.
    system.setReadyWait(std::chrono::milliseconds(50));
    system.becomeReadyAfter(QStringLiteral("sr0"), 1000000);
    EXPECT_FALSE(first->isPresent()); // not ready for longer than the wait
    // Readiness is restored so that the next failure can only come from the eject.
    system.becomeReadyAfter(QStringLiteral("sr0"), 0);

    system.eject(QStringLiteral("sr0"));
    EXPECT_FALSE(first->isPresent());
    EXPECT_EQ(AudioCDDrive::identify(dir.path()), std::nullopt); // no disc

    system.insert(QStringLiteral("sr0"));
    // Having some disc in the drive is not enough: the saved value refers to the earlier medium
    // and stays absent after the insertion.
    EXPECT_FALSE(first->isPresent());
    const auto second = AudioCDDrive::identify(dir.path());
    ASSERT_TRUE(second.has_value());
    // The device name is reused for the new disc, so the medium number alone separates the two
    // values.
    EXPECT_EQ(second->bsdName, first->bsdName);
    EXPECT_NE(second->mediaID, first->mediaID);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->isPresent());

    system.setUnavailable(QStringLiteral("sr0"), true);
    EXPECT_FALSE(second->isPresent());
    // Names that are not whole CD devices are never opened.
    const int opens = system.opens(QStringLiteral("sr0"));
    // The value carries the current medium number, so only its name can be the reason for refusal.
    // The unchanged open count shows that the name is rejected before any device is touched.
    EXPECT_FALSE((AudioCDDrive{AudioCDDrive::Profile::zenDriveU9M, QStringLiteral("../sr0"), second->mediaID}).isPresent());
    EXPECT_EQ(system.opens(QStringLiteral("sr0")), opens);
}

// The kernel raises the disk sequence number after a reset it saw too (its status check takes the
// drive's unit attention), with the same disc in: the disc is then known by its table of contents.
// The drive's status and number come from the fake system; its commands from a simulated drive.
TEST(AudioCDDrive, TheSameDiscUnderARaisedIdentityIsPresent) {
    using Disc = SimulatedCDDrive::Disc;
    test::TempDir dir;
    test::FakeSystem system;
    system.addDrive(QStringLiteral("sr0"), QStringLiteral("ASUS"), QStringLiteral("SDRW-08U9M-U"));
    system.mountAudioCD(dir.path());
    const QString device = QStringLiteral("/dev/sr0");
    const auto drive = std::make_shared<SimulatedCDDrive>(Disc::withTracks({700, 800}, 0, 21));
    // The simulated drive is registered under the device path, so table reads for that path are
    // answered by it.
    SimulatedCDDrive::attach(device, drive);
    // The registration is not tied to this test's lifetime. A destructor removes it even when a
    // failed assertion returns early, so later tests do not meet this drive.
    struct Detach {
        QString device;
        ~Detach() { SimulatedCDDrive::detach(device); }
    } detach{device};

    const auto identified = AudioCDDrive::identify(dir.path());
    ASSERT_TRUE(identified.has_value());
    EXPECT_TRUE(identified->isPresent());

    system.insert(QStringLiteral("sr0")); // a raised number, the same disc in
    EXPECT_TRUE(identified->isPresent());
    EXPECT_NE(AudioCDDrive::identify(dir.path()), identified); // a new value names the new number

    drive->failTableReads(1000); // not known: not vouched for as present
    EXPECT_FALSE(identified->isPresent());
    drive->failTableReads(0);
    // A failed read is not remembered: once the table can be read again, the same value counts as
    // present.
    EXPECT_TRUE(identified->isPresent());

    // The second track differs by one, 801 against 800. The number rises just as it did for the
    // same disc, so the table of contents is what must tell them apart.
    drive->insert(Disc::withTracks({700, 801}, 0, 22)); // another disc at the same moment
    system.insert(QStringLiteral("sr0"));
    EXPECT_FALSE(identified->isPresent());
    // With no disc in, there is no table to fall back on.
    system.eject(QStringLiteral("sr0"));
    EXPECT_FALSE(identified->isPresent());
}

// The profile is the same throughout, so the cases show that both the device name and the medium
// number count towards equality.
TEST(AudioCDDrive, EqualityAndHashing) {
    const AudioCDDrive a{AudioCDDrive::Profile::zenDriveU9M, QStringLiteral("sr0"), 5};
    const AudioCDDrive sameMedium{AudioCDDrive::Profile::zenDriveU9M, QStringLiteral("sr0"), 5};
    const AudioCDDrive otherMedium{AudioCDDrive::Profile::zenDriveU9M, QStringLiteral("sr0"), 6};
    const AudioCDDrive otherName{AudioCDDrive::Profile::zenDriveU9M, QStringLiteral("sr1"), 5};
    EXPECT_EQ(a, sameMedium);
    EXPECT_EQ(qHash(a), qHash(sameMedium));
    EXPECT_NE(a, otherMedium);
    EXPECT_NE(a, otherName);
    std::unordered_set<AudioCDDrive> set{a, sameMedium, otherMedium, otherName};
    // Four values go in and three remain, because the two equal ones collapse into one entry.
    EXPECT_EQ(set.size(), 3u);
}
