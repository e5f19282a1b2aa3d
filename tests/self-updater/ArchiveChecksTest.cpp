// The archive listing rules, safe extraction and the link check of an application folder.
#include "self-updater/SelfUpdaterInternals.h"
#include "self-updater/TavroSelfUpdater.h"
#include "self-updater/ZipArchive.h"
#include "support/TempDir.h"
#include "support/UpdateFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tavro;
using namespace tavro::test;
namespace internals = tavro::TavroSelfUpdater::detail;

namespace {

// Turns a refusal into false and checks its code on the way. An exception of another type is not
// caught, so it fails the test instead of passing for a refusal.
bool listingPasses(const QString &listing) {
    try {
        internals::validateArchivePaths(listing);
        return true;
    } catch (const TavroManagedInstallError &error) {
        EXPECT_EQ(error.code(), TavroManagedInstallError::unsafeArchive);
        return false;
    }
}

// The same for the link check, which works on a folder on disk instead of a list of names.
bool linksPass(const QString &app) {
    try {
        internals::validateSymlinks(app);
        return true;
    } catch (const TavroManagedInstallError &error) {
        EXPECT_EQ(error.code(), TavroManagedInstallError::unsafeArchive);
        return false;
    }
}

// lstat reports on the entry itself, so a link would show its own mode and not its target's. The
// value includes the file type bits, and callers mask out what they need.
mode_t modeOf(const QString &path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode;
}

} // namespace

TEST(ArchiveListing, RefusesNamesThatCouldLeaveTheFolder) {
    // A ".." is refused when it is a whole path component, even in a/../b, which would end up
    // inside; "..name" and "a..b" merely contain dots. Absolute paths, backslashes and carriage
    // returns are refused, and so is a listing without a single name. A doubled slash passes.
    const struct {
        const char *listing;
        bool passes;
    } cases[] = {
        {"", false},
        {"\n\n", false},
        {"Tavro CD Ripper.app/\nTavro CD Ripper.app/Info.plist\n", true},
        {"./Name.app/Contents", true},
        {"Name.app/..name", true},
        {"Name.app/a..b/c", true},
        {"a/../b", false},
        {"..", false},
        {"Name.app/\n../escape", false},
        {"/etc/passwd", false},
        {"Name.app\\Info.plist", false},
        {"Name.app/Info\r.plist", false},
        {"Name.app//x/", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(listingPasses(QString::fromUtf8(c.listing)), c.passes) << c.listing;
}

TEST(ZipExtraction, ExtractsFilesFoldersAndLinksWithSafeModes) {
    TempDir dir;
    const QString zip = dir.file(QStringLiteral("a.zip"));
    // The modes are chosen so that extraction has to change them: a folder without write
    // permission that must still receive files, a setuid program, and a read-only data file.
    writeZip(zip, {
                      {QStringLiteral("X.app/"), {}, ZipEntry::directory, 0555, {}},
                      {QStringLiteral("X.app/bin/run"), "#!/bin/sh\n", ZipEntry::file, 04755, {}},
                      {QStringLiteral("X.app/data"), "data", ZipEntry::file, 0444, {}},
                      {QStringLiteral("X.app/AppRun"), {}, ZipEntry::symlink, 0777, QStringLiteral("bin/run")},
                  });
    EXPECT_EQ(ZipArchive::list(zip),
              (QStringList{QStringLiteral("X.app/"), QStringLiteral("X.app/bin/run"), QStringLiteral("X.app/data"),
                           QStringLiteral("X.app/AppRun")}));
    const QString out = dir.file(QStringLiteral("out"));
    QDir().mkpath(out);
    ZipArchive::extract(zip, out);

    // symLinkTarget() returns an absolute path, so the stored "bin/run" comes back resolved
    // against X.app.
    EXPECT_EQ(QFileInfo(out + QStringLiteral("/X.app/AppRun")).symLinkTarget(), out + QStringLiteral("/X.app/bin/run"));
    // The program stays executable but loses its setuid bit, the 0444 file becomes writable for
    // its owner, and the 0555 folder gets full owner rights, without which its contents could not
    // be replaced or deleted.
    const mode_t program = modeOf(out + QStringLiteral("/X.app/bin/run"));
    EXPECT_TRUE(program & S_IXUSR);
    EXPECT_FALSE(program & S_ISUID);
    EXPECT_TRUE(modeOf(out + QStringLiteral("/X.app/data")) & S_IWUSR);
    EXPECT_EQ(modeOf(out + QStringLiteral("/X.app")) & S_IRWXU, S_IRWXU);
    QFile data(out + QStringLiteral("/X.app/data"));
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    EXPECT_EQ(data.readAll(), "data");
}

TEST(ZipExtraction, RefusesEntriesThatLandOutsideTheFolder) {
    // Some rows would stay inside the folder and are refused all the same. The link "l" points to
    // "." and only the write through it is at fault; "./a" is another spelling of "a", so it lands
    // on an entry that is already there.
    const struct {
        const char *what;
        QList<ZipEntry> entries;
    } cases[] = {
        {"absolute", {{QStringLiteral("/tmp/tavro-escape"), "x", ZipEntry::file, 0644, {}}}},
        {"dot-dot", {{QStringLiteral("X.app/../../escape"), "x", ZipEntry::file, 0644, {}}}},
        {"absolute link", {{QStringLiteral("X.app/l"), {}, ZipEntry::symlink, 0777, QStringLiteral("/etc")}}},
        {"climbing link", {{QStringLiteral("X.app/l"), {}, ZipEntry::symlink, 0777, QStringLiteral("../../etc")}}},
        {"through a link",
         {{QStringLiteral("l"), {}, ZipEntry::symlink, 0777, QStringLiteral(".")},
          {QStringLiteral("l/x"), "x", ZipEntry::file, 0644, {}}}},
        {"twice", {{QStringLiteral("a"), "1", ZipEntry::file, 0644, {}}, {QStringLiteral("a"), "2", ZipEntry::file, 0644, {}}}},
        {"file then link",
         {{QStringLiteral("a"), "1", ZipEntry::file, 0644, {}}, {QStringLiteral("./a"), {}, ZipEntry::symlink, 0777, QStringLiteral("b")}}},
    };
    for (const auto &c : cases) {
        // A new folder for every row, so nothing left by one can influence the next.
        TempDir dir;
        const QString zip = dir.file(QStringLiteral("a.zip"));
        writeZip(zip, c.entries);
        // One level deeper than needed, so an entry that climbed a single step would still land in
        // this row's temporary folder.
        const QString out = dir.file(QStringLiteral("out/inner"));
        QDir().mkpath(out);
        EXPECT_THROW(ZipArchive::extract(zip, out), ZipArchive::Error) << c.what;
        EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("escape")))) << c.what;
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/tavro-escape"))) << c.what;
        EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("out/x")))) << c.what;
    }
}

TEST(ZipExtraction, StopsAtTheSizeAndEntryLimits) {
    TempDir dir;
    const QString zip = dir.file(QStringLiteral("a.zip"));
    writeZip(zip, {{QStringLiteral("a"), QByteArray(5000, 'a'), ZipEntry::file, 0644, {}},
                   {QStringLiteral("b"), QByteArray(5000, 'b'), ZipEntry::file, 0644, {}}});
    QDir().mkpath(dir.file(QStringLiteral("1")));
    // The size limit is for the total: 5000 bytes fit in 8000, but both entries together are
    // 10,000.
    EXPECT_THROW(ZipArchive::extract(zip, dir.file(QStringLiteral("1")), 8000), ZipArchive::Error);
    QDir().mkpath(dir.file(QStringLiteral("2")));
    // The size is ample here, so only the second entry can break the limit of one.
    EXPECT_THROW(ZipArchive::extract(zip, dir.file(QStringLiteral("2")), 100000, 1), ZipArchive::Error);
    QDir().mkpath(dir.file(QStringLiteral("3")));
    // Both limits are inclusive: exactly 10,000 bytes and exactly 2 entries pass.
    EXPECT_NO_THROW(ZipArchive::extract(zip, dir.file(QStringLiteral("3")), 10000, 2));
}

TEST(ZipExtraction, ANonZipFileCannotBeListed) {
    TempDir dir;
    const QString file = dir.write(QStringLiteral("a.zip"), "not an archive at all");
    EXPECT_THROW(ZipArchive::list(file), ZipArchive::Error);
}

TEST(BundleLinks, OnlyRelativeLinksThatStayInsidePass) {
    // The last row shows why text alone cannot decide. Read as text, lib/Framework/up/../.. is
    // lib, which is inside. On disk "up" leads to X.app/bin, the first ".." gives X.app and the
    // second the folder around it. A link to the application folder itself is refused too, while a
    // dangling link passes if its place is inside.
    const struct {
        const char *what;
        const char *link;
        const char *target;
        bool passes;
    } cases[] = {
        {"framework version", "lib/Framework/Current", "1.0", true},
        {"up and back in", "lib/Framework/bin", "../../bin", true},
        {"dangling inside", "lib/missing", "nothing-here", true},
        {"absolute inside", "lib/abs", nullptr, false},
        {"climbs out", "lib/out", "../../..", false},
        {"dangling outside", "lib/gone", "../../../nothing-here", false},
        {"to the root itself", "lib/self", "..", false},
        {"through another link out", "lib/hop", "Framework/up/../..", false},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const QString app = makeBundle(dir.file(QStringLiteral("X.app")));
        QDir().mkpath(app + QStringLiteral("/lib/Framework/1.0"));
        // Inside, so it passes; but what lies beyond it is judged by where it really leads.
        QFile::link(QStringLiteral("../../bin"), app + QStringLiteral("/lib/Framework/up"));
        // An absolute target is known only at run time, so its row holds nullptr. It is refused
        // although it points inside, since such a link would still name the old place after the
        // folder is moved.
        const QString target = c.target ? QString::fromUtf8(c.target) : app + QStringLiteral("/bin");
        ASSERT_TRUE(QFile::link(target, app + QLatin1Char('/') + QString::fromUtf8(c.link))) << c.what;
        EXPECT_EQ(linksPass(app), c.passes) << c.what;
    }
}
