/*
 * Pins down a folder that is opened once and from then on known by its descriptor rather than its
 * path. The tests compare device and inode with what stat() says, move the folder away and put
 * another at its path, go through links, and ask the kernel by number whether a descriptor is
 * still open. Construction either yields an open folder or throws, and copies share one
 * descriptor, so closing one closes it for the others.
 */
#include "rip/AudioCDRipDestination.h"

#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;
using tavro::test::TempDir;

namespace {
// Uses stat() and not lstat(), so a link gives the numbers of what it leads to. On failure the
// test is marked failed and the zeroed struct is returned.
struct stat statOf(const QString &path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st;
}
} // namespace

TEST(AudioCDRipDestination, OpensTheFolderAndKnowsWhileThePathLeadsToIt) {
    TempDir tmp;
    const QString music = tmp.file(QStringLiteral("Music"));
    ASSERT_TRUE(QDir().mkpath(music));

    // The trailing slash must not survive: url() is compared with the path without it.
    AudioCDRipDestination destination(music + QStringLiteral("/"));
    EXPECT_EQ(destination.url(), music);
    const struct stat st = statOf(music);
    EXPECT_EQ(destination.device(), static_cast<quint64>(st.st_dev));
    EXPECT_EQ(destination.inode(), static_cast<quint64>(st.st_ino));
    EXPECT_TRUE(destination.isMounted());

    // The descriptor reaches the folder itself, whatever happens to the path.
    ASSERT_EQ(::mkdirat(destination.handle(), "made-by-handle", 0755), 0);
    EXPECT_TRUE(QFileInfo::exists(music + QStringLiteral("/made-by-handle")));

    // Another folder at the same path is not the destination any more.
    ASSERT_TRUE(QDir().rename(music, tmp.file(QStringLiteral("Moved"))));
    EXPECT_FALSE(destination.isMounted());
    ASSERT_TRUE(QDir().mkpath(music));
    EXPECT_FALSE(destination.isMounted());
    // The handle still leads to the renamed folder, so the new entry turns up under Moved and not
    // in the fresh Music.
    ASSERT_EQ(::mkdirat(destination.handle(), "still-the-old-folder", 0755), 0);
    EXPECT_TRUE(QFileInfo::exists(tmp.file(QStringLiteral("Moved/still-the-old-folder"))));
}

TEST(AudioCDRipDestination, CopiesShareOneDescriptorUntilClosed) {
    TempDir tmp;
    int fd = -1;
    {
        AudioCDRipDestination destination(tmp.path());
        AudioCDRipDestination copy = destination;
        // Kept as a bare number outside the blocks, so that fcntl() can ask about it after the
        // objects are gone.
        fd = copy.handle();
        EXPECT_EQ(destination.handle(), fd);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        copy.close();
        EXPECT_EQ(destination.handle(), -1);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    }
    {
        auto *destination = new AudioCDRipDestination(tmp.path());
        fd = destination->handle();
        AudioCDRipDestination survivor = *destination;
        delete destination;
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    // The block's end destroyed the last copy, which closes the descriptor; F_GETFD on a closed
    // number gives -1.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(AudioCDRipDestination, FollowsASymbolicLinkToAFolder) {
    TempDir tmp;
    ASSERT_TRUE(QDir().mkpath(tmp.file(QStringLiteral("Real"))));
    ASSERT_TRUE(QFile::link(tmp.file(QStringLiteral("Real")), tmp.file(QStringLiteral("Link"))));
    AudioCDRipDestination destination(tmp.file(QStringLiteral("Link")));
    // A link has an inode of its own, so equality with Real shows that the link was followed.
    EXPECT_EQ(destination.inode(), static_cast<quint64>(statOf(tmp.file(QStringLiteral("Real"))).st_ino));
    EXPECT_TRUE(destination.isMounted());
}

TEST(AudioCDRipDestination, FailsOnAnythingButAnExistingFolder) {
    TempDir tmp;
    tmp.write(QStringLiteral("file"), "x");
    ASSERT_TRUE(QFile::link(tmp.file(QStringLiteral("nowhere")), tmp.file(QStringLiteral("dangling"))));
    ASSERT_TRUE(QFile::link(tmp.file(QStringLiteral("file")), tmp.file(QStringLiteral("to-file"))));
    struct Case {
        const char *name;
        int error;
        bool notFound;
    };
    const Case cases[] = {
        {"missing", ENOENT, true},
        {"missing/deeper", ENOENT, true},
        {"dangling", ENOENT, true},
        {"file", ENOTDIR, false},
        {"to-file", ENOTDIR, false},
        {"file/below", ENOTDIR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tmp.file(QString::fromLatin1(c.name));
        try {
            AudioCDRipDestination destination(path);
            ADD_FAILURE() << "opened";
        } catch (const FileNotFoundError &error) {
            // A row that throws the wrong type fails on notFound in either handler, so the type is
            // tested along with the code.
            EXPECT_TRUE(c.notFound);
            EXPECT_EQ(error.code(), ENOENT);
            EXPECT_EQ(error.path(), path);
        } catch (const PosixError &error) {
            EXPECT_FALSE(c.notFound);
            EXPECT_EQ(error.code(), c.error);
        }
    }
}
