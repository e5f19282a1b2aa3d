// The application folder that scripts/make-app-folder.sh builds carries the desktop menu's entry
// and the icon it names, and programs without their debug information; --menu installs the entry.
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace tavro;

namespace {

// A file that can't be opened gives empty bytes, the same as an empty file. The menu test
// therefore asserts that the installed entry exists before it compares contents.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The freedesktop tool's verdict on an entry: empty when it accepts it (or is not installed).
std::string validationProblems(const QString &entry) {
    // Without the tool the entry counts as accepted, so the tests still run on systems that lack
    // it.
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        return {};
    QProcess check;
    check.start(validate, {entry});
    // This is also false when the tool could not be started, not just after 30 seconds.
    if (!check.waitForFinished(30000))
        return "desktop-file-validate did not finish";
    // The exit code means something only after a normal exit, so a crash of the tool counts as a
    // rejection.
    if (check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0)
        return {};
    return "rejected: " + check.readAllStandardOutput().toStdString() + check.readAllStandardError().toStdString();
}

} // namespace

// Runs the real script on a finished build and reads the resulting entry line by line. The target
// folder has spaces, quotes and a percent sign in its name, because Exec and Icon write such
// characters differently.
TEST(AppFolder, CarriesADesktopEntryAndItsIcon) {
    const QString build = qEnvironmentVariable("TAVRO_BUILD_DIR");
    // The script needs a finished build to pack, so without one the test is skipped, not failed.
    if (build.isEmpty())
        GTEST_SKIP() << "TAVRO_BUILD_DIR is not set";
    test::TempDir dir;
    // A folder name with what the entry's quoting must carry.
    const QString out = dir.file(QStringLiteral("My \"Apps\" 100%"));
    QProcess process;
    process.start(QStringLiteral("bash"), {QStringLiteral(TAVRO_SOURCE_DIR "/scripts/make-app-folder.sh"), build, out});
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QString app = out + QStringLiteral("/Tavro CD Ripper.app");
    const QString entry = app + QStringLiteral("/tavro-cd-ripper.desktop");

    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    // Gives the text after the first "key=". Including "=" in the prefix keeps Name from matching
    // a translated line such as "Name[de]=". A missing key gives an empty string, which fails the
    // comparisons below.
    auto value = [&](const QString &key) {
        for (const QString &line : lines)
            if (line.startsWith(key + QLatin1Char('=')))
                return line.mid(key.size() + 1);
        return QString();
    };
    EXPECT_EQ(value(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(value(QStringLiteral("Name")), QStringLiteral("Tavro CD Ripper"));
    // In the file each quote of the folder name has two backslashes before it. Reading the entry's
    // string value turns the two into one, and the quoting rules of Exec then turn backslash and
    // quote into a plain quote. The percent sign is doubled because a single one would start a
    // field code such as %f.
    EXPECT_EQ(value(QStringLiteral("Exec")),
              QStringLiteral("\"%1/My \\\\\"Apps\\\\\" 100%%/Tavro CD Ripper.app/AppRun\"").arg(dir.path()));
    // Icon is a plain string and not a command line, so here the path stands with bare quotes and
    // a single percent sign.
    EXPECT_EQ(value(QStringLiteral("Icon")), app + QStringLiteral("/tavro-cd-ripper.svg"));
    EXPECT_TRUE(QFileInfo(value(QStringLiteral("Icon"))).isFile());
    QFile icon(value(QStringLiteral("Icon")));
    ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
    EXPECT_TRUE(icon.readAll().contains("<svg"));
    // Docks match the windows (class "Tavro CD Ripper", instance "tavro-cd-ripper") to the entry.
    EXPECT_EQ(value(QStringLiteral("StartupWMClass")), QStringLiteral("Tavro CD Ripper"));
    EXPECT_EQ(value(QStringLiteral("StartupNotify")), QStringLiteral("true"));

    // The freedesktop tool judges the entry where it is installed.
    EXPECT_EQ(validationProblems(entry), "");
}

// Compares the section tables of the packed programs with those of the build's own files. Each
// file in the bin folder must have a namesake directly in the build folder that still has its
// symbol table, which shows that the script strips copies and leaves the build alone.
TEST(AppFolder, CarriesProgramsWithoutDebugInformation) {
    const QString build = qEnvironmentVariable("TAVRO_BUILD_DIR");
    if (build.isEmpty())
        GTEST_SKIP() << "TAVRO_BUILD_DIR is not set";
    const QString readelf = QStandardPaths::findExecutable(QStringLiteral("readelf"));
    if (readelf.isEmpty())
        GTEST_SKIP() << "readelf is not installed";
    // The -W option keeps each section on one line. If readelf fails, the result is empty and
    // would pass the tests for absent sections; the .text test is what catches that.
    auto sections = [&](const QString &program) {
        QProcess process;
        process.start(readelf, {QStringLiteral("-S"), QStringLiteral("-W"), program});
        process.waitForFinished(60000);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    test::TempDir dir;
    QProcess process;
    process.start(QStringLiteral("bash"), {QStringLiteral(TAVRO_SOURCE_DIR "/scripts/make-app-folder.sh"), build, dir.path()});
    ASSERT_TRUE(process.waitForFinished(120000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QString bin = dir.file(QStringLiteral("Tavro CD Ripper.app/bin"));
    const QStringList programs = QDir(bin).entryList(QDir::Files);
    EXPECT_TRUE(programs.contains(QStringLiteral("tavro-cd-ripper")));
    for (const QString &name : programs) {
        const QString table = sections(bin + QLatin1Char('/') + name);
        EXPECT_TRUE(table.contains(QStringLiteral(" .text "))) << name.toStdString(); // still a program
        // The open-ended prefix covers the whole family, such as .debug_info and .debug_line,
        // while the spaces around .symtab below ask for exactly that section.
        EXPECT_FALSE(table.contains(QStringLiteral(" .debug_"))) << name.toStdString();
        EXPECT_FALSE(table.contains(QStringLiteral(" .symtab "))) << name.toStdString();
        // The build's own copy keeps what it had.
        EXPECT_EQ(sections(build + QLatin1Char('/') + name).contains(QStringLiteral(" .symtab ")), true)
            << name.toStdString();
    }
}

// The README's menu install: the entry lands among the user's applications, where the desktop's
// menu looks, also with the xdg-desktop-menu of xdg-utils 1.1.3, which installs nothing for a
// path with spaces (the stand-in below does likewise) and still exits 0.
TEST(AppFolder, MenuOptionInstallsTheEntryForTheUser) {
    const QString build = qEnvironmentVariable("TAVRO_BUILD_DIR");
    if (build.isEmpty())
        GTEST_SKIP() << "TAVRO_BUILD_DIR is not set";
    for (const bool silentTool : {false, true}) {
        SCOPED_TRACE(silentTool ? "xdg-desktop-menu that installs nothing" : "the system's tools");
        // Each pass gets a fresh home, so an entry installed by the first can't satisfy the
        // second.
        test::TempDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        // With these variables gone, the user's data folder falls back to .local/share under the
        // temporary HOME. If they stayed set, the entry could land in the real user's menu, and
        // the path checked below would be empty.
        environment.remove(QStringLiteral("XDG_DATA_HOME"));
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        if (silentTool) {
            const QString tool = home.write(QStringLiteral("bin/xdg-desktop-menu"), "#!/bin/sh\nexit 0\n");
            QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            environment.insert(QStringLiteral("PATH"),
                               home.file(QStringLiteral("bin")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        }
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("bash"), {QStringLiteral(TAVRO_SOURCE_DIR "/scripts/make-app-folder.sh"),
                                               QStringLiteral("--menu"), build, home.file(QStringLiteral("Applications"))});
        ASSERT_TRUE(process.waitForFinished(120000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

        const QString made = home.file(QStringLiteral("Applications/Tavro CD Ripper.app/tavro-cd-ripper.desktop"));
        const QString installed = home.file(QStringLiteral(".local/share/applications/tavro-cd-ripper.desktop"));
        // Stops this test here if nothing was installed, and prints the script's output to help
        // find out why.
        ASSERT_TRUE(QFileInfo(installed).isFile()) << process.readAllStandardOutput().toStdString();
        EXPECT_EQ(contents(installed), contents(made));
        EXPECT_EQ(validationProblems(installed), "");
    }
}
