/*
 * Checks the value types that describe an inserted audio CD, its tracks and its identity, and the
 * stamp that detects a changed file. Discs are loaded from fake volumes mounted on a fake system,
 * so a recognised drive, an unrecognised drive and a plain folder can hold the same layout and be
 * compared. The remaining tests build values by hand and alter one aspect at a time to see what
 * equality and hashing take into account. File stamps are taken from real files in a temporary
 * folder.
 */
#include "model/AudioCDDisc.h"
#include "model/InspectorDiscSource.h"
#include "model/LocalFileStamp.h"

#include "support/FakeSystem.h"
#include "support/FakeVolume.h"
#include "support/TempDir.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>

using namespace tavro;

namespace {

// Repeats one character into a 32-byte digest, so two identities differ in their table of contents
// exactly when the characters differ. Without a drive argument the identity rests on volume and
// digest.
AudioCDIdentity identity(const char *volume, char digest, std::optional<AudioCDDrive> drive = std::nullopt) {
    return AudioCDIdentity{QString::fromLatin1(volume), QByteArray(32, digest), drive};
}

} // namespace

TEST(AudioCDDisc, BuildsFromASourceWithAndWithoutDrive) {
    test::TempDir dir;
    test::FakeSystem system;
    // The vendor is padded with spaces to eight characters and must still be recognised. The
    // second drive has names that match no profile, so its disc loads without a drive.
    system.addDrive(QStringLiteral("sr0"), QStringLiteral("ASUS    "), QStringLiteral("SDRW-08U9M-U"));
    system.addDrive(QStringLiteral("sr1"), QStringLiteral("TSSTcorp"), QStringLiteral("CDDVDW SE-208"));
    // Lengths are in sectors, 75 to the second, so the tracks last one and two seconds. That is
    // where the duration of 2.0 for the second track comes from.
    auto layout = test::FakeDisc::audio({75, 150});
    // Only track 2 is marked, so the set of pre-emphasized tracks must come out as {2}, using
    // track numbers and not list positions.
    layout.track(2)->preEmphasis = true;
    // The same layout goes into all three volumes, so their digests agree and any difference in
    // identity comes from the volume path or the drive.
    const auto inRecognised = test::FakeVolume::create(dir.file(QStringLiteral("Audio CD")), layout);
    const auto inOther = test::FakeVolume::create(dir.file(QStringLiteral("Audio CD 1")), layout);
    const auto plainFolder = test::FakeVolume::create(dir.file(QStringLiteral("Copy")), layout);
    system.mountAudioCD(inRecognised.path(), QStringLiteral("sr0"));
    system.mountAudioCD(inOther.path(), QStringLiteral("sr1"));

    const AudioCDDisc disc(InspectorDiscSource::load(inRecognised.path()));
    // The drive is dereferenced next, so the test must stop here if it is empty.
    ASSERT_TRUE(disc.id.drive.has_value());
    EXPECT_EQ(disc.id.drive->bsdName, QStringLiteral("sr0"));
    EXPECT_EQ(disc.id.volume, inRecognised.path());
    // Two hex digits for each of the 32 digest bytes make 64.
    EXPECT_EQ(disc.id.tableOfContentsHex().size(), 64);
    EXPECT_EQ(disc.title, QStringLiteral("Audio CD"));
    ASSERT_EQ(disc.tracks.size(), 2u);
    const LocalTrack &second = disc.tracks[1];
    EXPECT_EQ(second.url, inRecognised.trackPath(2));
    EXPECT_EQ(second.title, QStringLiteral("Track 2"));
    EXPECT_EQ(second.artist, QString());
    EXPECT_EQ(second.trackNumber, 2);
    // The track's id is its track number, so it is unique within a disc but not across discs.
    EXPECT_EQ(second.id(), 2);
    EXPECT_EQ(second.discNumber, 1);
    EXPECT_EQ(second.duration, 2.0);
    EXPECT_EQ(second.audioCD, disc.id);
    // Loading from the volume leaves these fields unset.
    EXPECT_FALSE(second.musicBrainzReleaseID || second.catalogNumbers || second.releaseYear);
    EXPECT_TRUE(disc.musicBrainzID.has_value());
    EXPECT_TRUE(disc.allAudioTracksAvailable);
    EXPECT_EQ(disc.preEmphasizedTracks, (std::set<qint64>{2}));

    // Listed again while the same medium stays in: an equal disc.
    EXPECT_EQ(AudioCDDisc(InspectorDiscSource::load(inRecognised.path())), disc);

    const AudioCDDisc unrecognised(InspectorDiscSource::load(inOther.path()));
    EXPECT_FALSE(unrecognised.id.drive.has_value());
    const AudioCDDisc folder(InspectorDiscSource::load(plainFolder.path()));
    EXPECT_FALSE(folder.id.drive.has_value());
    // Same pressing elsewhere: equal digests, different identities.
    EXPECT_EQ(folder.id.tableOfContents, disc.id.tableOfContents);
    EXPECT_NE(folder.id, disc.id);

    // Ejected and inserted again in the recognised drive: a new medium, a different identity.
    system.eject(QStringLiteral("sr0"));
    // Inserting gives the drive a new medium number. The volume path and digest stay the same, so
    // the number inside the drive value is what makes the identities differ, while the earlier
    // disc keeps the old number.
    system.insert(QStringLiteral("sr0"));
    EXPECT_NE(AudioCDDisc(InspectorDiscSource::load(inRecognised.path())).id, disc.id);
    // In an unrecognised drive the identity rests on volume and digest alone.
    system.eject(QStringLiteral("sr1"));
    system.insert(QStringLiteral("sr1"));
    EXPECT_EQ(AudioCDDisc(InspectorDiscSource::load(inOther.path())).id, unrecognised.id);
}

TEST(AudioCDDisc, IdentityEqualityAndHashing) {
    const AudioCDDrive drive{AudioCDDrive::Profile::zenDriveU9M, QStringLiteral("sr0"), 9};
    AudioCDDrive otherMedium = drive;
    otherMedium.mediaID = 10;
    // The entries vary the volume, the digest, the presence of a drive and the medium number, so
    // leaving any of these out of equality would merge two of them and shrink the sets.
    const std::vector<AudioCDIdentity> distinct = {
        identity("/media/CD", 'a'), identity("/media/CD 1", 'a'), identity("/media/CD", 'b'),
        identity("/media/CD", 'a', drive), identity("/media/CD", 'a', otherMedium),
    };
    std::unordered_set<AudioCDIdentity> set(distinct.begin(), distinct.end());
    QSet<AudioCDIdentity> qset(distinct.begin(), distinct.end());
    // Both sets already hold these values. Inserting equal copies must not make them grow, which
    // needs equality and hashing to agree.
    for (const auto &id : distinct) {
        set.insert(id);
        qset.insert(AudioCDIdentity(id));
        // Equal values must hash alike. Unequal ones may collide, so no difference in hash is
        // demanded.
        EXPECT_EQ(qHash(id), qHash(AudioCDIdentity(id)));
    }
    EXPECT_EQ(set.size(), distinct.size());
    EXPECT_EQ(qset.size(), qsizetype(distinct.size()));
}

TEST(AudioCDDisc, ValueEquality) {
    AudioCDDisc a;
    a.id = identity("/media/CD", 'a');
    // This accented letter is the single code point U+00E9. The decomposed disc below writes it as
    // a plain e followed by the combining accent U+0301.
    a.title = QString::fromUtf8("Caf\xc3\xa9");
    LocalTrack one;
    one.url = QStringLiteral("/media/CD/1 Audio Track.aiff");
    one.trackNumber = 1;
    one.title = QString::fromUtf8("Ros\xc3\xa9");
    one.catalogNumbers = QStringList{QString::fromUtf8("\xc3\xa9-1")};
    LocalTrack two = one;
    two.trackNumber = 2;
    a.tracks = {one, two};
    a.preEmphasizedTracks = {1, 2};

    // Text that is canonically equivalent must compare equal, including inside the optional list
    // of catalog numbers. A plain QString comparison would tell the two spellings apart, because
    // it compares code units.
    AudioCDDisc decomposed = a;
    decomposed.title = QString::fromUtf8("Cafe\xcc\x81");
    decomposed.tracks[0].title = QString::fromUtf8("Rose\xcc\x81");
    decomposed.tracks[0].catalogNumbers = QStringList{QString::fromUtf8("e\xcc\x81-1")};
    EXPECT_EQ(decomposed, a);

    // The two tracks differ in their number, so swapping them shows that list order is part of a
    // disc's value.
    AudioCDDisc reordered = a;
    std::swap(reordered.tracks[0], reordered.tracks[1]);
    EXPECT_NE(reordered, a);

    // Each editable field counts.
    const std::vector<std::function<void(LocalTrack &)>> edits = {
        [](LocalTrack &t) { t.artist = QStringLiteral("X"); },
        [](LocalTrack &t) { t.discNumber = 2; },
        [](LocalTrack &t) { t.duration = 1e-9; },
        [](LocalTrack &t) { t.musicBrainzReleaseID = QUuid::createUuid(); },
        [](LocalTrack &t) { t.catalogNumbers = std::nullopt; },
        [](LocalTrack &t) { t.catalogNumbers = QStringList{}; },
        [](LocalTrack &t) { t.releaseYear = 1999; },
        [](LocalTrack &t) { t.audioCD = identity("/media/CD", 'a'); },
        [](LocalTrack &t) { t.url += QLatin1Char('x'); },
    };
    // Every edit starts from a fresh copy, so one change alone must break equality. Even a
    // duration of a billionth of a second counts, so durations are compared without tolerance. The
    // index in the message identifies the edit that failed.
    for (size_t i = 0; i < edits.size(); ++i) {
        LocalTrack changed = one;
        edits[i](changed);
        EXPECT_NE(changed, one) << "edit " << i;
    }
}

TEST(LocalFileStamp, SizeAndNanosecondTime) {
    test::TempDir dir;
    const QString path = dir.write(QStringLiteral("f"), "12345");
    const auto stamp = LocalFileStamp::of(path);
    EXPECT_EQ(stamp.size, 5);
    ASSERT_TRUE(stamp.modified.has_value());
    EXPECT_EQ(LocalFileStamp::of(path), stamp);

    // Only the nanoseconds change: a different stamp.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // utimensat sets both times, access first and modification second, so the access time is
    // passed back as it was.
    timespec times[2] = {st.st_atim, st.st_mtim};
    // The remainder keeps the value in the range utimensat accepts: 999999999 becomes 0. The
    // result still differs from the old value, and the seconds are left alone.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    EXPECT_NE(LocalFileStamp::of(path), stamp);
    EXPECT_EQ(LocalFileStamp::of(path).size, 5);

    const auto missing = LocalFileStamp::of(dir.file(QStringLiteral("missing")));
    // A missing file is reported as an empty stamp, not as an error, so it compares equal to any
    // other missing file.
    EXPECT_EQ(missing, LocalFileStamp());
    // A size without a time is still distinct from an empty stamp.
    EXPECT_NE((LocalFileStamp{5, std::nullopt}), LocalFileStamp());
    // A folder has no size; a link is not followed.
    EXPECT_FALSE(LocalFileStamp::of(dir.path()).size.has_value());
    ASSERT_TRUE(QFile::link(path, dir.file(QStringLiteral("link"))));
    // Following the link would give the 5 bytes of its target.
    EXPECT_NE(LocalFileStamp::of(dir.file(QStringLiteral("link"))).size, 5);
}
