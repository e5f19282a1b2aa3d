// The demo (scripts/run.sh --demo): its simulated drive, its disc and the bundled answers that let
// the lookup and the offset correction work without a network, laid out by scripts/demo/prepare.sh.
#include "common/Async.h"
#include "common/HttpClient.h"
#include "library/RipLibrary.h"
#include "metadata/AudioCDMetadata.h"
#include "model/InspectorDiscSource.h"
#include "platform/OpticalDrive.h"
#include "platform/SimulatedCDDrive.h"
#include "reader/CDDriveOffset.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <unistd.h>

using namespace tavro;
using Drive = SimulatedCDDrive;

namespace {

const QString demoFolder = QStringLiteral(TAVRO_SOURCE_DIR "/scripts/demo");

struct DemoDrive {
    QString path;
    Drive::Disc disc;
    Drive::Settings settings;
};

DemoDrive demoDrive() {
    QFile file(demoFolder + QStringLiteral("/drives.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray drives = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("drives")).toArray();
    EXPECT_EQ(drives.size(), 1);
    const QJsonObject entry = drives.at(0).toObject();
    const auto disc = Drive::Disc::fromJson(entry.value(QStringLiteral("disc")).toObject());
    EXPECT_TRUE(disc.has_value());
    return {entry.value(QStringLiteral("path")).toString(), disc.value_or(Drive::Disc{}),
            Drive::Settings::fromJson(entry.value(QStringLiteral("settings")).toObject())};
}

// The table of contents as tavro-cddafs presents it (block addresses with the 150 included).
InspectorDiscSource::TableOfContents tableOfContents(const Drive::Disc &disc) {
    InspectorDiscSource::TableOfContents toc;
    for (const auto &session : disc.tableOfContents().sessions) {
        InspectorDiscSource::TableOfContents::Session entry;
        entry.leadout = session.leadOut + 150;
        for (const auto &track : session.tracks)
            entry.tracks.push_back({track.number, track.start + 150, track.data, track.preEmphasis});
        toc.sessions.push_back(entry);
    }
    return toc;
}

// Lays out a demo folder with the script the demo runs.
QString prepare(const test::TempDir &dir) {
    const QString folder = dir.file(QStringLiteral("demo"));
    QProcess process;
    process.start(QStringLiteral("bash"), {demoFolder + QStringLiteral("/prepare.sh"), folder});
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return folder;
}

Task<HttpResponse> noNetwork(int *requests) {
    ++*requests;
    throw URLError(URLError::Kind::notConnectedToInternet);
    co_return HttpResponse();
}

Task<void> noWait(std::chrono::nanoseconds, CancellationToken) { co_return; }
Task<void> noReport(int, CancellationToken) { co_return; }

} // namespace

TEST(DemoDisc, HoldsWhatTheDemoShows) {
    const DemoDrive drive = demoDrive();
    ASSERT_TRUE(platform::OpticalDrive::wholeDiscName(drive.path)) << "tavro-cddafs mounts only /dev/srN";
    const Drive::Disc &disc = drive.disc;
    ASSERT_GE(disc.trackCount(), 3);
    EXPECT_GT(disc.pregap, 0) << "audio before track 1";
    auto any = [&](auto has) { return std::any_of(disc.tracks.begin(), disc.tracks.end(), has); };
    EXPECT_TRUE(any([](const Drive::Track &t) { return t.pregap > 0; })) << "an index 0 gap";
    EXPECT_TRUE(any([](const Drive::Track &t) { return !t.indexes.empty(); })) << "an index 2 mark";
    EXPECT_TRUE(any([](const Drive::Track &t) { return t.preEmphasis; })) << "a pre-emphasised track";
    EXPECT_FALSE(any([](const Drive::Track &t) { return t.data; }));
    EXPECT_NE(drive.settings.readOffset, 0);
    // A few seconds a track: the demo rips in moments.
    for (int number = 1; number <= disc.trackCount(); ++number)
        EXPECT_LE(disc.trackSectors(number).count(), 75 * 10) << number;

    // One sector needs re-reads and then reads true: the rip still verifies.
    ASSERT_EQ(drive.settings.faults.size(), 1u);
    const auto &[sector, script] = *drive.settings.faults.begin();
    EXPECT_TRUE(disc.isAudio(sector));
    EXPECT_FALSE(script.reads.empty());
    EXPECT_EQ(script.afterwards, Drive::Fault::none);
}

TEST(DemoDisc, IsLookedUpAndCorrectedWithoutANetwork) {
    const DemoDrive drive = demoDrive();
    test::TempDir dir;
    const QString folder = prepare(dir);
    const QString caches = folder + QStringLiteral("/cache/Tavro CD Ripper");

    // The bundled reply answers the disc's own ID, from the cache, without a request.
    const auto toc = tableOfContents(drive.disc);
    const auto id = toc.musicBrainzID();
    ASSERT_TRUE(id.has_value());
    std::vector<int> positions;
    for (int number = 1; number <= drive.disc.trackCount(); ++number)
        positions.push_back(number);
    int requests = 0;
    const auto editions = syncWait(AudioCDMetadata::lookup(
        id, positions, caches + QStringLiteral("/CD Metadata"), QStringLiteral("Tavro-CD-Ripper/test"), 2.5, noReport,
        [&requests](HttpRequest, CancellationToken) { return noNetwork(&requests); }, noWait, CancellationToken()));
    EXPECT_EQ(requests, 0);
    ASSERT_EQ(editions.size(), 1u);
    EXPECT_EQ(editions[0].title, QStringLiteral("Four Short Signals"));
    EXPECT_EQ(editions[0].tracks.size(), positions.size());

    // The drive's row of the offset table gives the drive's own offset, from the fresh cache copy.
    const QString page = caches + QStringLiteral("/Drive Offsets.html");
    EXPECT_LT(QFileInfo(page).lastModified().secsTo(QDateTime::currentDateTime()), 3600);
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(CDDriveOffset::correction(drive.settings.vendor, drive.settings.product, QString::fromLatin1(file.readAll())),
              std::optional<qint64>(drive.settings.readOffset));
}

TEST(DemoDisc, KeepsItsSettingsAndRipsInFoldersOfItsOwn) {
    test::TempDir dir;
    const QString folder = prepare(dir);
    for (const char *name : {"config", "data", "cache", "Rips"})
        EXPECT_TRUE(QFileInfo(folder + QLatin1Char('/') + QLatin1String(name)).isDir()) << name;
    EXPECT_TRUE(QDir(folder + QStringLiteral("/Rips")).isEmpty());
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/drives.json")).isFile());

    auto defaults = std::make_shared<QSettings>(folder + QStringLiteral("/config/Tavro/Tavro CD Ripper.conf"), QSettings::IniFormat);
    RipLibrary library(defaults, folder + QStringLiteral("/data"), {});
    EXPECT_EQ(library.destination(), std::optional<QString>(QDir(folder + QStringLiteral("/Rips")).canonicalPath()));
    EXPECT_FALSE(library.verifyWithCUETools());
    EXPECT_FALSE(defaults->value(QStringLiteral("checkForUpdatesAtStartup")).toBool());
}

// However the demo ends, nothing of it is left: its folder (settings, data, caches, rips) and its
// disc folder go, and the program's exit status is passed on.
TEST(DemoDisc, RemovesItsFoldersWhenItEnds) {
    struct Case {
        const char *name;
        const char *then;
        int signal;  // 0: none
        bool toGroup; // to the terminal's process group (Ctrl+C), else to the script alone
        int status;
    };
    // exec: the application is the program itself, and `seen` gets its process ID.
    const Case cases[] = {
        {"the application quits", "exit 0", 0, false, 0},
        {"the application fails", "exit 3", 0, false, 3},
        {"Ctrl+C", "exec sleep 60", SIGINT, true, 130},
        // What a desktop, `kill` or a closing terminal sends to the script alone.
        {"TERM to the script", "exec sleep 60", SIGTERM, false, 143},
        {"HUP to the script", "exec sleep 60", SIGHUP, false, 129},
        {"INT to the script", "exec sleep 60", SIGINT, false, 130},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString tmp = dir.file(QStringLiteral("tmp"));
        const QString runtime = dir.file(QStringLiteral("runtime"));
        QDir().mkpath(tmp);
        QDir().mkpath(runtime);
        // The stand-in application notes what it was given, leaves a rip and a disc folder
        // behind as the application would, then does what the case says.
        const QString seen = dir.file(QStringLiteral("seen"));
        const QString program = dir.write(
            QStringLiteral("app"),
            QStringLiteral("#!/bin/sh\n"
                           "discs=$(bash '%1/drives-folder.sh' \"$TAVRO_SIMULATED_DRIVES\")\n"
                           "mkdir -p \"$discs/Audio CD\" \"$(dirname \"$TAVRO_SIMULATED_DRIVES\")/Rips/Album\"\n"
                           ": > \"$discs/.lock\"\n"
                           "[ -f \"$TAVRO_SIMULATED_DRIVES\" ] && [ -d \"$XDG_DATA_HOME\" ] && printf '%s\\n%s\\n' \"$1\" $$ > '%2.new'\n"
                           "mv '%2.new' '%2'\n"
                           "%3\n")
                .arg(demoFolder, seen, QLatin1String(c.then))
                .toUtf8());
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QProcess demo;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), tmp);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        demo.setProcessEnvironment(environment);
        // A process group of its own, as in a terminal: Ctrl+C reaches the script and the program.
        demo.setChildProcessModifier([] { ::setpgid(0, 0); });
        demo.start(QStringLiteral("bash"), {demoFolder + QStringLiteral("/session.sh"), program, QStringLiteral("--an argument")});
        ASSERT_TRUE(demo.waitForStarted(30000));
        if (c.signal) {
            ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(seen); }, std::chrono::seconds(30)));
            ::kill(c.toGroup ? -pid_t(demo.processId()) : pid_t(demo.processId()), c.signal);
        }
        const bool ended = demo.waitForFinished(15000);
        if (!ended)
            ::kill(-pid_t(demo.processId()), SIGKILL);
        ASSERT_TRUE(ended) << "the demo went on after the signal";
        EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(demo.exitCode(), c.status) << demo.readAllStandardError().toStdString();

        QFile given(seen);
        ASSERT_TRUE(given.open(QIODevice::ReadOnly)) << "the program did not run in a prepared demo folder";
        const QList<QByteArray> lines = given.readAll().split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], QByteArray("--an argument"));
        // The application has ended with the demo (not left running without its folders).
        const pid_t application = pid_t(lines[1].toInt());
        ASSERT_GT(application, 0);
        EXPECT_TRUE(::kill(application, 0) != 0 && errno == ESRCH) << "the application is still running";
        EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        const QString discFolders = runtime + QStringLiteral("/Tavro CD Ripper/Simulated Drives");
        EXPECT_EQ(QDir(discFolders).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
}
