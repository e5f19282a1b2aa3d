/*
 * Runs the file helpers on real files in temporary folders and compares failures as errno values,
 * which errnoOf takes out of a thrown PosixError. The linkat defined here takes the place of the C
 * library's, and linksRefused switches it between the real system call and a refusal, so the hard
 * link and the copy can both be tested on one file system. The flag is global to the process, so a
 * test that sets it has to clear it again.
 */
#include "common/Errors.h"
#include "common/SafeFile.h"

#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tavro;

namespace {
// Set while a test stands for a file system that refuses hard links, as vfat and some FUSE ones do.
bool linksRefused = false;
} // namespace

// The code under test is linked in statically, so this stands in front of the C library's linkat.
extern "C" int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags) noexcept {
    if (linksRefused) {
        errno = EPERM;
        return -1;
    }
    // The raw system call is needed because calling linkat by name would come straight back here.
    // syscall returns -1 and sets errno itself, so real failures such as EEXIST reach the caller
    // unchanged.
    return int(::syscall(SYS_linkat, fromFolder, from, toFolder, to, flags));
}

namespace {
// Returns 0 when nothing is thrown, so comparing with a nonzero code also fails if the call
// wrongly succeeds. Exceptions other than PosixError pass through and fail the test.
int errnoOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const PosixError &e) {
        return e.code();
    }
    return 0;
}
} // namespace

TEST(SafeFile, BoundedReadRules) {
    test::TempDir dir;
    const QString file = dir.write(QStringLiteral("a.txt"), "hello");
    // The limit is inclusive: five bytes fit a limit of 5, while a limit of 4 gives an error
    // rather than the first four bytes.
    EXPECT_EQ(SafeFile::readBounded(file, 5), QByteArray("hello"));
    EXPECT_EQ(errnoOf([&] { SafeFile::readBounded(file, 4); }), EFBIG);
    ASSERT_EQ(::symlink(QFile::encodeName(file).constData(), QFile::encodeName(dir.file("link")).constData()), 0);
    // The link's target would fit the limit, so ELOOP shows that the link itself is refused.
    EXPECT_EQ(errnoOf([&] { SafeFile::readBounded(dir.file("link"), 100); }), ELOOP);
    EXPECT_EQ(errnoOf([&] { SafeFile::readBounded(dir.path(), 100); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { SafeFile::readBounded(dir.file("missing"), 100); }), ENOENT);
    // A limit of 0 is valid and still admits an empty file.
    EXPECT_EQ(SafeFile::readBounded(dir.write(QStringLiteral("empty"), ""), 0), QByteArray());
}

TEST(SafeFile, ExclusiveCreateRefusesAnythingExisting) {
    test::TempDir dir;
    {
        auto fd = SafeFile::createExclusive(dir.file("new"));
        SafeFile::writeAll(fd.get(), QByteArray("x"));
    }
    EXPECT_EQ(errnoOf([&] { SafeFile::createExclusive(dir.file("new")); }), EEXIST);
    // The target does not exist, so a check that followed the link would find the name free. The
    // link itself must count as existing.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dir.file("dangling")).constData()), 0);
    EXPECT_EQ(errnoOf([&] { SafeFile::createExclusive(dir.file("dangling")); }), EEXIST);
}

TEST(SafeFile, AtomicWriteReplacesLinkWithoutFollowingIt) {
    test::TempDir dir;
    const QString target = dir.write(QStringLiteral("target"), "keep");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(dir.file("out")).constData()), 0);
    SafeFile::writeAtomically(dir.file("out"), "new");
    // readBounded refuses symbolic links, so this read also proves that "out" has become a regular
    // file.
    EXPECT_EQ(SafeFile::readBounded(dir.file("out"), 10), QByteArray("new"));
    EXPECT_EQ(SafeFile::readBounded(target, 10), QByteArray("keep"));
    // The two entries are "target" and "out". Hidden files are listed too, so a temporary file
    // left behind under a dotted name would raise the count.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2);
}

TEST(SafeFile, AtomicWriteLeftoversAreKnownByTheirTargetsName) {
    // A leftover is a dot, the target's full name, ".tmp-" and exactly six ASCII letters or
    // digits. The failing rows each break one part: five or seven characters, an underscore, no
    // leading dot, another target, or an empty target.
    const struct {
        const char *name;
        const char *target;
        bool leftover;
    } cases[] = {
        {".Rip History.json.tmp-aZ09bY", "Rip History.json", true},
        {".Rip History.json.tmp-aZ09b", "Rip History.json", false},
        {".Rip History.json.tmp-aZ09bYc", "Rip History.json", false},
        {".Rip History.json.tmp-aZ_9bY", "Rip History.json", false},
        {"Rip History.json.tmp-aZ09bY", "Rip History.json", false},
        {".Rip History.jsonx.tmp-aZ09bY", "Rip History.json", false},
        {".notes.txt.tmp-q1w2e3", "Rip History.json", false},
        {".tmp-aZ09bY", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SafeFile::isAtomicWriteLeftover(QString::fromUtf8(c.name), QString::fromUtf8(c.target)), c.leftover)
            << c.name;
}

TEST(SafeFile, ExclusiveRenameNeverReplaces) {
    test::TempDir dir;
    dir.write(QStringLiteral("a"), "a");
    dir.write(QStringLiteral("b"), "b");
    // If the call throws, the assignment is skipped and this starting value stays, so the skip
    // below happens only when notSupported was actually returned.
    auto result = SafeFile::RenameResult::renamed;
    const int error = errnoOf([&] { result = SafeFile::renameExclusive(dir.file("a"), dir.file("b")); });
    if (result == SafeFile::RenameResult::notSupported)
        GTEST_SKIP() << "renameat2 not supported here";
    EXPECT_EQ(error, EEXIST);
    // This also shows that the refused rename left "a" in place, as it is the source again.
    EXPECT_EQ(SafeFile::renameExclusive(dir.file("a"), dir.file("c")), SafeFile::RenameResult::renamed);
    EXPECT_EQ(SafeFile::readBounded(dir.file("b"), 10), QByteArray("b"));
}

TEST(SafeFile, ASecondNameNeverReplacesAnythingAndNeverFollowsALink) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "hard links refused: a copy" : "a hard link");
        test::TempDir dir;
        const QString file = dir.write(QStringLiteral("a"), "abc");
        // chmod is not subject to the umask, so the mode is exactly 0640 and the check on the
        // second name below can demand the same bits from a copy.
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
        dir.write(QStringLiteral("taken"), "taken");
        ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dir.file("dangling")).constData()), 0);
        ASSERT_EQ(::symlink("a", QFile::encodeName(dir.file("link")).constData()), 0);
        linksRefused = refused;

        // The result tells the two ways apart: true for a hard link, false for a copy.
        EXPECT_EQ(SafeFile::linkOrCopyExclusive(file, dir.file("b")), !refused);
        for (const char *name : {"taken", "dangling"})
            EXPECT_EQ(errnoOf([&] { SafeFile::linkOrCopyExclusive(file, dir.file(name)); }), EEXIST) << name;
        // With a link as the source, the new name must be a link too, not a second name for "a" or
        // a copy of its contents.
        SafeFile::linkOrCopyExclusive(dir.file("link"), dir.file("link 2"));
        // Cleared before the ASSERTs below, because a failing one returns from the test at once
        // and would leave links refused for later tests.
        linksRefused = false;

        struct stat original {}, second {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &original), 0);
        ASSERT_EQ(::stat(QFile::encodeName(dir.file("b")).constData(), &second), 0);
        // Both names are in one folder, so equal inode numbers mean one file with two names, while
        // a copy has an inode of its own.
        EXPECT_EQ(original.st_ino == second.st_ino, !refused);
        EXPECT_EQ(second.st_mode & 0777, 0640u);
        EXPECT_EQ(SafeFile::readBounded(dir.file("b"), 10), QByteArray("abc"));
        EXPECT_EQ(SafeFile::readBounded(file, 10), QByteArray("abc"));
        EXPECT_EQ(SafeFile::readBounded(dir.file("taken"), 10), QByteArray("taken"));
        EXPECT_EQ(QFile::symLinkTarget(dir.file("dangling")), QStringLiteral("/nonexistent/target"));
        EXPECT_EQ(QFileInfo(dir.file("link 2")).isSymLink(), true);
        // The link stores the relative "a", but symLinkTarget returns an absolute path, hence the
        // comparison with the full name.
        EXPECT_EQ(QFile::symLinkTarget(dir.file("link 2")), file);
        // Nothing half-made is left.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("dangling"), QStringLiteral("link"),
                               QStringLiteral("link 2"), QStringLiteral("taken")}));
    }
}
