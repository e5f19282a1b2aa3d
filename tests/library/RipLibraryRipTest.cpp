// Whole rips through the library, on fake audio-CD volumes (mounted track files) and on a simulated
// drive (secure reads): the status texts in order, the history entry, the CUETools check against a
// loopback database, the eject decision, cancellation, failures and the progress filter.
#include "library/RipLibrary.h"

#include "common/AppPaths.h"
#include "common/Services.h"
#include "model/AudioCDSpeed.h"
#include "model/InspectorDiscSource.h"
#include "reader/CDDriveOffset.h"
#include "rip/CDRipArchive.h"

#include "platform/SimulatedCDDrive.h"
#include "support/AudioFixtures.h"
#include "support/FakeSystem.h"
#include "support/FakeVolume.h"
#include "support/LoopbackHttpServer.h"
#include "support/SimulatedDisc.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

// googletest finds this overload by argument-dependent lookup, so it must sit in the global
// namespace, where QString lives. With it a failed comparison prints the quoted text instead of a
// list of single characters.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

using namespace tavro;
using Phase = AudioCDRip::Progress::Phase;
using Outcome = CUEToolsVerification::Outcome;

namespace {

const QString kPreparing = QStringLiteral("Preparing CD rip…");
const QString kChecking = QStringLiteral("Checking the saved album against CUETools…");
const QString kNoReference = QStringLiteral("No independent reference was available for this disc layout.");
// The trailing space belongs to the text: the failure's own description follows directly, and
// TheEjectDecision cuts the status line at exactly this length to recover that description.
const QString kCouldNotComplete = QStringLiteral("Independent verification could not complete. ");
// Starts with a space because it is appended to a finished sentence.
const QString kReview = QStringLiteral(" CD left in the drive for review.");
const QString kUnsupported = QStringLiteral("This disc layout isn’t supported by the independent check.");

// What the injected eject function does and what it was asked.
struct EjectScript {
    // eject runs onEject and reports true, refuse reports false without touching the disc, and
    // fail throws, so the library sees a drive that answers with an error.
    enum class Answer { eject, refuse, fail };
    Answer answer = Answer::eject;
    std::function<void()> onEject; // the disc leaves (unmounted from the fake system)
    // An entry is added before the answer is chosen, so refused and failed ejects are counted as
    // well as successful ones.
    std::vector<AudioCDIdentity> calls;
};

// Both parameters are taken by value because a coroutine keeps its parameters in its own frame. A
// reference could dangle once the caller has gone on, while the copied shared pointer keeps the
// script alive until the task ends.
Task<bool> scriptedEject(std::shared_ptr<EjectScript> script, AudioCDIdentity identity) {
    script->calls.push_back(identity);
    // Thrown inside the coroutine body, so the exception is handed to the task's promise and does
    // not leave the call that created the task.
    if (script->answer == EjectScript::Answer::fail)
        throw UserFacingError(QStringLiteral("The drive is busy."));
    if (script->answer == EjectScript::Answer::refuse)
        co_return false;
    if (script->onEject)
        script->onEject();
    co_return true;
}

// Every value a field took, in order (none as "<none>").
struct Trail {
    // Filled by the signal handlers that Rig connects, with the value the library holds when the
    // signal arrives. A test that runs two rips in one rig assigns a new Trail in between, so that
    // positions count from the second rip.
    QStringList messages;
    QStringList issues;
    // Holds real reports only. The signal also arrives when the progress is cleared, and that
    // leaves no entry, so back() is the last report of the rip and not its clean-up.
    std::vector<AudioCDRip::Progress> progress;
    std::vector<bool> cancelling;
};

QString text(const std::optional<QString> &value) { return value.value_or(QStringLiteral("<none>")); }

// A library with a temporary data folder and settings, the outside addresses on a loopback server
// (the CUETools database answers 404 unless told otherwise), a fake system for the mount table,
// and a destination folder.
struct Rig {
    // Declared first and therefore destroyed last, after the members that keep files or paths
    // inside it.
    test::TempDir dir;
    // Taken while the members are initialised, before the constructor body replaces the
    // process-wide services. The destructor puts this copy back for the next test.
    Services saved = Services::current();
    test::LoopbackHttpServer server;
    test::FakeSystem system;
    std::shared_ptr<QSettings> settings;
    // Shared with the library's eject function, so a test can change the answer or read the calls
    // at any time after the library was built.
    std::shared_ptr<EjectScript> eject = std::make_shared<EjectScript>();
    std::unique_ptr<RipLibrary> library;
    Trail trail;
    QString destination;

    // The folders and services are process-wide, so they are replaced before the library is
    // constructed and it finds the temporary ones from the start. Two rigs alive at once would
    // overwrite each other's folders and addresses.
    Rig() {
        AppPaths::setCachesFolder(dir.file(QStringLiteral("Caches")));
        AppPaths::setDataFolder(dir.file(QStringLiteral("Data")));
        Services services = saved;
        services.musicBrainzBase = server.base();
        services.coverArtBase = QUrl(server.base().toString() + QLatin1Char('/'));
        services.cueToolsScheme = QStringLiteral("http");
        // Only host and port, since the scheme is a separate field. It is plain http because the
        // loopback server is addressed without a certificate.
        services.cueToolsHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        services.driveOffsetScheme = QStringLiteral("http");
        services.driveOffsetHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        Services::setCurrent(services);
        answer(404);

        settings = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
        // The lambda below captures this copy and not the rig, so the eject function does not
        // depend on the rig's address.
        auto script = eject;
        library = std::make_unique<RipLibrary>(settings, dir.file(QStringLiteral("Data")),
                                               [script](AudioCDIdentity identity) { return scriptedEject(script, identity); });
        // The connections below have no context object, so they last until the library itself is
        // destroyed. Their handlers write to trail through the rig, which is why the destructor
        // destroys the library explicitly while trail still exists.
        RipLibrary *lib = library.get();
        QObject::connect(lib, &RipLibrary::messageChanged, [this, lib] { trail.messages << text(lib->message()); });
        QObject::connect(lib, &RipLibrary::issueChanged, [this, lib] { trail.issues << text(lib->issue()); });
        QObject::connect(lib, &RipLibrary::progressChanged, [this, lib] {
            if (lib->progress())
                trail.progress.push_back(*lib->progress());
        });
        QObject::connect(lib, &RipLibrary::cancellingChanged, [this, lib] { trail.cancelling.push_back(lib->cancelling()); });
        destination = dir.file(QStringLiteral("Music"));
        QDir().mkpath(destination);
        // Tests start with the check off and turn it on where they need it. A rip that leaves it
        // off should send the server no lookup, which the first test confirms with a request count
        // of 0.
        library->setVerifyWithCUETools(false);
    }

    // The order matters: first a rip that is still running is awaited, for instance after a failed
    // assertion left the test early, then the library goes, and only then do the process-wide
    // services and folders change back. Restoring them sooner would let a running rip switch to
    // other addresses and folders halfway.
    ~Rig() {
        // The library outlives its tasks.
        if (library && library->operation())
            waitForRip();
        library.reset();
        Services::setCurrent(saved);
        AppPaths::setCachesFolder(QString());
        AppPaths::setDataFolder(QString());
    }

    // The CUETools database's answer to every lookup.
    void answer(int status) { server.setFallback(test::LoopbackHttpServer::Reply::text(status == 404 ? "not found" : "", status)); }

    // Shows a disc as a finished scan and selection would: listed, with a mount ID, current, with
    // album details, and a destination.
    AudioCDDisc show(const QString &volume) {
        AudioCDDisc disc(InspectorDiscSource::load(volume));
        library->setDiscs({disc});
        // A fresh ID on each call makes showing the same disc twice count as two insertions. The
        // ID tells one insertion from another where the disc identity, which comes from the disc
        // itself, stays the same.
        library->setMountedDiscs({{disc.id, QUuid::createUuid()}});
        library->setScanning(false);
        library->setDisc(disc);
        // The details are set after the disc became current, so that nothing the selection does to
        // the fields can replace them.
        RipLibrary::Tracks tracks = disc.tracks;
        for (auto &track : tracks)
            track.title = QStringLiteral("Song %1").arg(track.trackNumber);
        library->setTracks(tracks);
        // The stray spaces and the line break here and in the artist are deliberate. The expected
        // folder is "Harbour Lights - Night Ferry", so a rip started from these fields has to trim
        // them.
        library->setAlbum(QStringLiteral("  Night Ferry\n"));
        library->setArtist(QStringLiteral("Harbour Lights "));
        library->setDestination(destination);
        return disc;
    }

    // The plan that the rip button would build from the shown details.
    AudioCDRip plan() const {
        // Needs a current disc, since the optional is dereferenced without a check. The names are
        // written already trimmed because beginRip takes this plan as it is, without going through
        // the text fields that rip() reads.
        AudioCDRip rip;
        rip.disc = *library->disc();
        rip.tracks = library->tracks();
        rip.album = QStringLiteral("Night Ferry");
        rip.albumArtist = QStringLiteral("Harbour Lights");
        rip.discNumberOverride = library->discNumber();
        return rip;
    }

    void waitForRip() {
        // A fatal assertion in a helper returns from the helper only, so the calling test goes on
        // with its own checks if no rip was started.
        ASSERT_TRUE(library->operation().has_value());
        // Copied, because the library empties its operation when the rip ends and a reference into
        // the optional would then be left without an object. Failed and cancelled rips are awaited
        // here too; their result is read from the status and problem lines.
        const TaskHandle<> operation = *library->operation();
        syncWait(operation.result());
    }

    // Hidden entries are included, so that a working folder with a dot name left behind by a
    // cancelled or failed rip shows up too.
    QStringList albums() const { return QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }
    // The folder of a first copy. A disc number or a second copy adds a suffix, which those tests
    // append themselves.
    QString album() const { return destination + QStringLiteral("/Harbour Lights - Night Ferry"); }
};

// A rig with one fake volume (two short tracks) mounted from a drive the system doesn't have, so
// the mounted track files are read.
struct MountedRig : Rig {
    test::FakeVolume volume;
    AudioCDDisc disc;

    // Lengths are in CD sectors, 75 to the second, so the default tracks last 4 and 6 seconds. The
    // volume is written into the base rig's temporary folder, which exists by then because base
    // classes are constructed first.
    explicit MountedRig(std::vector<qint64> sectors = {300, 450})
        : volume(test::FakeVolume::create(dir.file(QStringLiteral("Audio CD")), test::FakeDisc::audio(sectors))) {
        system.mountAudioCD(volume.path(), QStringLiteral("sr5"));
        // Ejecting takes the volume out of the fake mount table, so the rescan after the rip no
        // longer finds the disc.
        eject->onEject = [this] { system.unmount(volume.path()); };
        disc = show(volume.path());
    }
};

// A rig with a simulated drive of a known model and read offset holding a disc, and the disc's
// volume mounted from it, so that the secure reader reads the disc and the drive-speed guard holds
// it during the rip.
struct DriveRig : Rig {
    // Must stay above cd: members are initialised in declaration order and cd is built from these
    // settings.
    SimulatedCDDrive::Settings settings;
    test::SimulatedDriveVolume cd;
    AudioCDDisc disc;

    // The drive's model; a model that the drive-speed guard knows is also listed in the system,
    // so that the disc's identity names the drive.
    static SimulatedCDDrive::Settings model(test::FakeSystem &system, bool knownToTheSpeedGuard) {
        // Runs while the settings member is initialised, so a drive listed here is already in the
        // fake system when cd mounts its volume from sr0.
        SimulatedCDDrive::Settings drive;
        drive.vendor = knownToTheSpeedGuard ? QStringLiteral("ASUS") : QStringLiteral("HL-DT-ST");
        // The second name ends in spaces and its vendor differs from the one on the offset page
        // written below, so the lookup has to match the drive despite both differences.
        drive.product = knownToTheSpeedGuard ? QStringLiteral("SDRW-08U9M-U") : QStringLiteral("DVDRAM GH24NSB0  ");
        // Must agree with the offset in both rows of the page in the constructor. With a different
        // number the rip would correct by an amount that this drive does not have.
        drive.readOffset = 6;
        drive.leadOutOverread = 10;
        // A small cache the drive states, so that repeat reads of a disc longer than one cache
        // displacement (4,096 sectors) can be vouched for.
        drive.cacheSectors = 64;
        if (knownToTheSpeedGuard)
            system.addDrive(QStringLiteral("sr0"), drive.vendor, drive.product);
        return drive;
    }

    explicit DriveRig(std::vector<qint64> sectors, bool knownToTheSpeedGuard = false)
        : settings(model(system, knownToTheSpeedGuard)),
          cd(system, dir.file(QStringLiteral("Audio CD")), SimulatedCDDrive::Disc::withTracks(sectors, 0, 5), settings,
             QStringLiteral("sr0"), test::SimulatedDriveVolume::TrackFiles::asReadByDrive) {
        // The drive's read offset, as the offset page gave it earlier.
        const QString cache = CDDriveOffset::cacheFile();
        // Opening a file for writing does not create its folder, so the path is made first.
        QDir().mkpath(QFileInfo(cache).absolutePath());
        QFile page(cache);
        if (page.open(QIODevice::WriteOnly))
            page.write("<table><tr><th>CD Drive</th><th>Correction Offset</th></tr>\n"
                       "<tr><td>LG Electronics - DVDRAM GH24NSB0</td><td>6</td><td>25</td><td>100%</td></tr>\n"
                       "<tr><td>ASUS - SDRW-08U9M-U</td><td>6</td><td>12</td><td>100%</td></tr>\n");
        // The volume path is needed twice, for the unmount after an eject and for loading the disc
        // that the library is shown.
        const QString volume = cd.volume.path();
        eject->onEject = [this, volume] { system.unmount(volume); };
        disc = show(volume);
    }
};

// Covers the state that belongs to a running rip. The message, the problem line and the last
// output are left out because they outlive the rip and differ from test to test.
void expectIdle(const RipLibrary &library) {
    EXPECT_FALSE(library.busy());
    EXPECT_FALSE(library.ripping());
    EXPECT_FALSE(library.cancelling());
    EXPECT_FALSE(library.progress().has_value());
    EXPECT_FALSE(library.operation().has_value());
}

} // namespace

TEST(RipLibraryRip, AManualRipOfTheMountedTracksIsSavedRememberedAndRescanned) {
    MountedRig rig;
    RipLibrary &library = *rig.library;
    // A rescan raises this number, so comparing it before and after tells whether the rip ended
    // with a new scan.
    const qint64 scanBefore = library.scanID();

    library.rip();
    // Checked before waiting: rip() has to set the busy state, the preparing text and the attempt
    // before it returns, so that a second start or an automatic one finds them in place.
    EXPECT_TRUE(library.busy());
    EXPECT_TRUE(library.ripping());
    EXPECT_TRUE(library.operation().has_value());
    EXPECT_EQ(library.message(), kPreparing);
    EXPECT_TRUE(library.autoRipAttempts().contains(rig.disc.id));
    rig.waitForRip();

    const QString saved = QStringLiteral("Saved 2 verified tracks. Verified using mounted audio tracks.");
    EXPECT_EQ(library.message(), saved);
    EXPECT_FALSE(library.issue().has_value());
    EXPECT_EQ(library.lastOutput(), rig.album());
    expectIdle(library);
    // The first accepted report replaced the preparing text; the last one was the saving phase.
    ASSERT_GE(rig.trail.messages.size(), 3);
    EXPECT_EQ(rig.trail.messages.mid(0, 2), (QStringList{kPreparing, QStringLiteral("<none>")}));
    EXPECT_EQ(rig.trail.messages.last(), saved);
    ASSERT_FALSE(rig.trail.progress.empty());
    EXPECT_EQ(rig.trail.progress.front().phase, Phase::reading);
    EXPECT_EQ(rig.trail.progress.back().phase, Phase::saving);

    // The record read back is in the history and in its file; the discs were scanned again.
    ASSERT_EQ(library.history().size(), 1u);
    EXPECT_EQ(library.history().front().folder, rig.album());
    // The record is tied to the disc by the hash of its table of contents, which does not change
    // when titles are edited.
    EXPECT_EQ(library.history().front().tocSHA256, rig.disc.id.tableOfContentsHex());
    EXPECT_TRUE(QFileInfo(library.historyFile()).isFile());
    EXPECT_GT(library.scanID(), scanBefore);
    EXPECT_EQ(library.disc(), rig.disc);
    // No CUETools check with the setting off, no eject with its setting off.
    EXPECT_EQ(rig.server.requestCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(rig.album() + QStringLiteral("/CUETools Verification.txt")));
    EXPECT_TRUE(rig.eject->calls.empty());

    // The same inserted disc is not ripped again automatically.
    library.setAutoRipEnabled(true);
    // The manual rip put this disc into autoRipAttempts, so turning on automatic rips finds it
    // already tried and starts nothing.
    EXPECT_FALSE(library.operation().has_value());
}

TEST(RipLibraryRip, ASecureRipSavesTheDiscImageChecksWithCUEToolsAndEjects) {
    // The tracks add up to 2000 + 1300 + 1000 = 4300 sectors, more than the 4,096 needed to
    // displace the drive cache. That is why the status text expected below carries no remark about
    // repeat reads.
    DriveRig rig({2000, 1300, 1000});
    const AudioCDDisc disc = rig.disc;
    RipLibrary &library = *rig.library;
    library.setVerifyWithCUETools(true);
    library.setSaveDiscImage(true);
    library.setEjectAfterRip(true);

    library.rip();
    // Settings changed during the rip apply from the next rip on.
    library.setSaveDiscImage(false);
    library.setEjectAfterRip(false);
    rig.waitForRip();

    const QString saved = QStringLiteral("Saved 3 verified tracks. Verified FLAC image and CUE saved.");
    const QString checked = saved + QLatin1Char(' ') + kNoReference;
    // (The selection that follows the disc's departure clears and restores the status line.)
    const QStringList steps{saved, kChecking, checked, QStringLiteral("Ejecting CD…"), checked + QStringLiteral(" CD ejected.")};
    // Finds the first status line that is exactly the saved text. The steps must follow it one
    // after another, so an extra or missing status in between fails the comparison.
    const qsizetype first = rig.trail.messages.indexOf(saved);
    // indexOf gives -1 when the text never appeared. Stopping here prints the whole trail, which
    // tells more than a comparison from a wrong start.
    ASSERT_GE(first, 0) << rig.trail.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(rig.trail.messages.mid(first, steps.size()), steps);
    EXPECT_FALSE(library.issue().has_value());

    // After both passes the progress tells of the tracks being written and checked, up to a full
    // bar, before the disc image is built and the album saved.
    std::vector<Phase> phases;
    // Many reports arrive for one phase or track, so only changes are kept: reading, reading,
    // verifying becomes reading, verifying. A phase that returns later is listed again, which is
    // how archiving comes to stand both before and after writing.
    std::vector<QString> writing;
    for (const auto &report : rig.trail.progress) {
        if (phases.empty() || phases.back() != report.phase)
            phases.push_back(report.phase);
        if (report.phase == Phase::writing && !writing.empty() && writing.back() == report.label())
            continue;
        if (report.phase == Phase::writing)
            writing.push_back(report.label());
    }
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::reading, Phase::verifying, Phase::archiving, Phase::writing,
                                          Phase::archiving, Phase::saving}));
    EXPECT_EQ(writing, (std::vector<QString>{QStringLiteral("Writing and checking track 1 of 3"),
                                             QStringLiteral("Writing and checking track 2 of 3"),
                                             QStringLiteral("Writing and checking track 3 of 3")}));
    // Searches from the end, so that the report found is the last one of the writing phase. The
    // check for rend() must come before the iterator is used.
    const auto lastWriting = std::find_if(rig.trail.progress.rbegin(), rig.trail.progress.rend(),
                                          [](const AudioCDRip::Progress &report) { return report.phase == Phase::writing; });
    ASSERT_NE(lastWriting, rig.trail.progress.rend());
    EXPECT_EQ(lastWriting->fraction(), 1.0);

    // The album, its disc image and the CUETools reports.
    const QString album = rig.album();
    EXPECT_EQ(library.lastOutput(), album);
    const QString report = QString::fromUtf8(test::readFile(album + QStringLiteral("/Rip Verification.txt")));
    EXPECT_TRUE(report.contains(QStringLiteral("Read method: secure CD-DA sector reads"))) << report.toStdString();
    const QString image = album + QLatin1Char('/') + CDRipArchive::imageFolderName + QLatin1Char('/') + CDRipArchive::imageFileName;
    // Has the flac command-line tool decode the whole image in test mode, which writes no audio
    // file. This judges the image independently of the library's own checks and needs flac to be
    // installed where the tests run.
    const auto tested = test::runTool(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("--silent"), image});
    EXPECT_EQ(tested.exitCode, 0) << tested.err.toStdString();
    EXPECT_TRUE(QFileInfo(album + QStringLiteral("/CUETools Verification.txt")).isFile());
    EXPECT_TRUE(QFileInfo(album + QStringLiteral("/CUETools Tracks.json")).isFile());
    // A single request also shows that the drive's read offset came from the cached page and was
    // not fetched again.
    ASSERT_EQ(rig.server.requestCount(), 1);
    EXPECT_TRUE(rig.server.requests().front().target.startsWith("/lookup2.php"));

    // The disc was ejected and is gone: no current disc, while the status line and the album stay.
    ASSERT_EQ(rig.eject->calls.size(), 1u);
    EXPECT_EQ(rig.eject->calls.front(), disc.id);
    EXPECT_TRUE(library.discs().empty());
    EXPECT_FALSE(library.disc().has_value());
    EXPECT_EQ(library.message(), checked + QStringLiteral(" CD ejected."));
    EXPECT_EQ(library.lastOutput(), album);
    expectIdle(library);
}

// A manual rip ejects by the setting alone, whatever the check found. An automatic rip ejects even
// with the setting off, unless the check could not complete. A new mount ID stops the automatic
// eject even with the setting on, because the disc in the drive is then a different insertion.
TEST(RipLibraryRip, TheEjectDecision) {
    // notConsulted turns the check off, noReference makes the server answer 404 and failing makes
    // it answer 500. Only the last one keeps the CD in after an automatic rip.
    enum class Database { notConsulted, noReference, failing };
    struct Case {
        const char *label;
        bool automatic;
        Database database;
        bool ejectSetting;
        EjectScript::Answer answer;
        bool reinserted; // the disc got a new mount ID during the rip
        bool ejects;     // the eject function is called
        // Expected lines; "{saved}" and "{outcome}" are filled in.
        QString message;
        std::optional<QString> issue;
    };
    using A = EjectScript::Answer;
    // The description of the failure depends on the HTTP layer, so the table holds a placeholder
    // and the loop fills in the text that actually appeared.
    const QString failed = kCouldNotComplete + QStringLiteral("{error}");
    const std::vector<Case> cases{
        {"manual rip, eject off", false, Database::notConsulted, false, A::eject, false, false, "{saved}", {}},
        {"manual rip ejects even when the check forbids it", false, Database::failing, true, A::eject, false, true,
         "{saved} " + failed + " CD ejected.", {}},
        {"automatic rip keeps a CD the check could not confirm", true, Database::failing, false, A::eject, false, false,
         "{saved} " + failed, "{saved} " + failed + kReview},
        {"automatic rip without the check ejects", true, Database::notConsulted, false, A::eject, false, true,
         "{saved} CD ejected.", {}},
        {"automatic rip ejects when the check allows it", true, Database::noReference, false, A::eject, false, true,
         "{saved} " + kNoReference + " CD ejected.", {}},
        {"an eject that is refused adds nothing", false, Database::notConsulted, true, A::refuse, false, true, "{saved}", {}},
        {"a failed eject keeps the rip's success", false, Database::notConsulted, true, A::fail, false, true, "{saved}",
         QStringLiteral("{saved} Couldn’t eject the CD. The drive is busy.")},
        {"a disc put back in during the rip stays", true, Database::notConsulted, true, A::eject, true, false, "{saved}", {}},
    };
    const QString saved = QStringLiteral("Saved 1 verified track. Verified using mounted audio tracks.");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new rig for each case, since the history, the recorded attempts and the album folder
        // of one case would change how the next one runs.
        MountedRig rig({300});
        RipLibrary &library = *rig.library;
        library.setVerifyWithCUETools(c.database != Database::notConsulted);
        rig.answer(c.database == Database::failing ? 500 : 404);
        library.setEjectAfterRip(c.ejectSetting);
        rig.eject->answer = c.answer;
        // Gives the same disc a new mount ID at each progress change, so by the time the album is
        // saved the ID is no longer the one the rip started with.
        if (c.reinserted) {
            QObject::connect(&library, &RipLibrary::progressChanged, &library, [&library, &rig] {
                library.setMountedDiscs({{rig.disc.id, QUuid::createUuid()}});
            });
        }

        // The last argument marks the rip as automatic. Calling beginRip directly avoids depending
        // on the scan that would otherwise start it.
        if (c.automatic)
            library.beginRip(rig.plan(), rig.destination, true);
        else
            library.rip();
        rig.waitForRip();

        // The database failure's own description, as the check put it in the status line.
        QString error;
        const QString message = library.message().value_or(QString());
        // For "… could not complete. X CD ejected." the text after the known prefix is "X CD
        // ejected."; cutting the 12 characters of " CD ejected." leaves X. Where the CD stays in,
        // nothing follows X and nothing is cut.
        if (c.database == Database::failing) {
            const qsizetype at = message.indexOf(kCouldNotComplete);
            ASSERT_GE(at, 0) << message.toStdString();
            error = message.mid(at + kCouldNotComplete.size());
            error.chop(c.ejects ? QStringLiteral(" CD ejected.").size() : 0);
            EXPECT_FALSE(error.isEmpty());
        }
        // Takes the line by value because replace() changes the string in place, and the table
        // must keep its placeholders.
        auto fill = [&](QString line) {
            return line.replace(QStringLiteral("{saved}"), saved).replace(QStringLiteral("{error}"), error);
        };
        EXPECT_EQ(library.message(), fill(c.message));
        EXPECT_EQ(library.issue(), c.issue ? std::optional<QString>(fill(*c.issue)) : std::nullopt);
        EXPECT_EQ(rig.eject->calls.size(), c.ejects ? 1u : 0u);
        EXPECT_EQ(library.lastOutput(), rig.album());
        expectIdle(library);
    }
}

// Three runs on one library: the first saves an album, the second finds that album intact and
// reads nothing, and the third finds it damaged and rips the disc into a new folder.
TEST(RipLibraryRip, AnAutomaticRipTakesAVerifiedCopyAndOtherwiseRipsAgain) {
    MountedRig rig;
    RipLibrary &library = *rig.library;
    library.setVerifyWithCUETools(true);
    library.rip();
    rig.waitForRip();
    const QString first = rig.album();
    ASSERT_EQ(library.lastOutput(), first);
    const QString cueReport = first + QStringLiteral("/CUETools Verification.txt");
    // Removed, so that a report written again would show.
    ASSERT_TRUE(QFile::remove(cueReport));

    // The earlier album verifies: nothing is read, the reports stay as they are, the CD is ejected.
    rig.trail = Trail();
    library.beginRip(rig.plan(), rig.destination, true);
    EXPECT_EQ(library.message(), QStringLiteral("Checking for a verified rip…"));
    rig.waitForRip();
    const QString already = QStringLiteral("Already ripped · Night Ferry. ") + kNoReference;
    EXPECT_EQ(library.message(), already + QStringLiteral(" CD ejected."));
    EXPECT_EQ(library.lastOutput(), first);
    // No progress report at all means that the disc was not read, since reading reports itself
    // from the start.
    EXPECT_TRUE(rig.trail.progress.empty());
    EXPECT_FALSE(QFileInfo::exists(cueReport));
    EXPECT_EQ(rig.albums(), QStringList{QFileInfo(first).fileName()});
    // Finding the earlier copy adds no second record for the same album.
    EXPECT_EQ(library.history().size(), 1u);
    EXPECT_EQ(rig.eject->calls.size(), 1u);

    // Put back in, with a changed track file: the copy no longer verifies and the disc is read.
    rig.system.mountAudioCD(rig.volume.path(), QStringLiteral("sr5"));
    const AudioCDDisc disc = rig.show(rig.volume.path());
    // File names in the record are relative to the album folder. The history holds a single record
    // here, so front() is the first rip.
    const QString track = first + QLatin1Char('/') + library.history().front().verifiedTracks->front().fileName;
    {
        // Overwrites the last ten bytes and leaves the file's length as it was, so a comparison of
        // sizes would miss the change and only a check of the content finds it. The block closes
        // the file, and so writes the bytes out, before the next rip looks at it.
        QFile file(track);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(file.size() - 10);
        file.write("0123456789");
    }
    rig.trail = Trail();
    library.beginRip(rig.plan(), rig.destination, true);
    EXPECT_EQ(library.message(), QStringLiteral("Checking for a verified rip…"));
    rig.waitForRip();
    EXPECT_EQ(rig.trail.messages.mid(0, 2), (QStringList{QStringLiteral("Checking for a verified rip…"), QStringLiteral("<none>")}));
    // The damaged album is left where it is and the new one is saved beside it under the next free
    // name.
    const QString second = first + QStringLiteral(" (2)");
    EXPECT_EQ(library.lastOutput(), second);
    EXPECT_EQ(library.message(), QStringLiteral("Saved 2 verified tracks. Verified using mounted audio tracks. ")
                                     + kNoReference + QStringLiteral(" CD ejected."));
    EXPECT_EQ(library.history().size(), 2u);
    EXPECT_TRUE(QFileInfo(second + QStringLiteral("/CUETools Verification.txt")).isFile());
}

TEST(RipLibraryRip, CancellingDuringTheExtractionEndsTheRipWithNothingSaved) {
    MountedRig rig({600, 600});
    RipLibrary &library = *rig.library;
    const qint64 scanBefore = library.scanID();
    // Runs inside the progress signal, so cancel() is called from within the library's own
    // notification, and again for any later reading report. The cancelling trail must still show
    // one true and one false.
    QObject::connect(&library, &RipLibrary::progressChanged, &library, [&library] {
        if (library.progress() && library.progress()->phase == Phase::reading)
            library.cancel();
    });
    library.rip();
    rig.waitForRip();

    EXPECT_EQ(library.message(), QStringLiteral("CD rip canceled."));
    EXPECT_FALSE(library.issue().has_value());
    EXPECT_FALSE(library.lastOutput().has_value());
    EXPECT_EQ(rig.trail.cancelling, (std::vector<bool>{true, false}));
    expectIdle(library);
    // The destination has to be empty, hidden entries included, so nothing of the interrupted
    // extraction remains beside the user's albums.
    EXPECT_TRUE(rig.albums().isEmpty()) << rig.albums().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(library.history().empty());
    EXPECT_EQ(library.scanID(), scanBefore); // no rescan after a failure
    EXPECT_TRUE(rig.eject->calls.empty());
}

TEST(RipLibraryRip, CancellingWhileTheTracksAreWrittenEndsTheRipWithNothingSaved) {
    DriveRig rig({300, 300});
    RipLibrary &library = *rig.library;
    // Cancels later than the test above: both read passes are over and tracks are already being
    // written as files. The empty destination at the end therefore shows that files from the
    // writing phase do not stay behind either.
    QObject::connect(&library, &RipLibrary::progressChanged, &library, [&library] {
        if (library.progress() && library.progress()->phase == Phase::writing && library.progress()->index == 1)
            library.cancel();
    });
    library.rip();
    rig.waitForRip();

    EXPECT_EQ(library.message(), QStringLiteral("CD rip canceled."));
    EXPECT_FALSE(library.lastOutput().has_value());
    EXPECT_EQ(rig.trail.cancelling, (std::vector<bool>{true, false}));
    expectIdle(library);
    EXPECT_TRUE(rig.albums().isEmpty()) << rig.albums().join(QLatin1Char(',')).toStdString();
}

TEST(RipLibraryRip, CancelDoesNothingOnceTheAlbumIsBeingSavedOrSaved) {
    struct Case {
        const char *label;
        std::function<bool(const RipLibrary &)> when;
    };
    const std::vector<Case> cases{
        {"during the saving phase",
         [](const RipLibrary &library) { return library.progress() && library.progress()->phase == Phase::saving; }},
        {"after the album was saved", [](const RipLibrary &library) { return library.lastOutput().has_value(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        MountedRig rig({300});
        RipLibrary &library = *rig.library;
        library.setEjectAfterRip(true);
        // Limits the test to one cancel and proves that the moment was reached. Without the check
        // of this flag after the rip, a condition that never came true would let the test pass
        // without trying anything.
        bool tried = false;
        auto attempt = [&] {
            if (!tried && library.ripping() && c.when(library)) {
                tried = true;
                library.cancel();
            }
        };
        // Two signals are needed because the saving phase shows in the progress and the saved
        // album in the last output. Each connection holds its own copy of the lambda, but the
        // copies capture by reference and so share the same flag.
        QObject::connect(&library, &RipLibrary::progressChanged, &library, attempt);
        QObject::connect(&library, &RipLibrary::lastOutputChanged, &library, attempt);
        library.rip();
        rig.waitForRip();
        EXPECT_TRUE(tried);
        // The cancelling state never changed, so the late request was ignored and not merely
        // overruled. The eject in the message below shows that the steps after saving still ran.
        EXPECT_TRUE(rig.trail.cancelling.empty());
        EXPECT_EQ(library.message(),
                  QStringLiteral("Saved 1 verified track. Verified using mounted audio tracks. CD ejected."));
    }

    // With no rip running, nothing happens.
    MountedRig idle;
    idle.library->cancel();
    EXPECT_TRUE(idle.trail.cancelling.empty());
    EXPECT_FALSE(idle.library->message().has_value());
}

// The volume's table of contents is rewritten after the disc was shown, and its second track is
// one sector longer, 451 in place of 450. The library still holds the identity of the first disc,
// no longer finds it at the start of the rip and reports it as removed.
TEST(RipLibraryRip, AFailedRipShowsTheFailureAndDoesNotRescan) {
    MountedRig rig;
    RipLibrary &library = *rig.library;
    const qint64 scanBefore = library.scanID();
    // Another disc in the drive by the time the rip starts.
    rig.volume.writeTableOfContents(test::FakeDisc::audio({300, 451}).xml());
    library.rip();
    rig.waitForRip();
    EXPECT_FALSE(library.message().has_value());
    EXPECT_EQ(library.issue(), QStringLiteral("The CD was removed during ripping."));
    EXPECT_FALSE(library.lastOutput().has_value());
    EXPECT_EQ(library.scanID(), scanBefore);
    EXPECT_TRUE(library.history().empty());
    EXPECT_TRUE(rig.albums().isEmpty());
    expectIdle(library);
}

// The disc taken out and the drive gone while the disc is read are told apart.
TEST(RipLibraryRip, ARipEndsSayingWhetherTheDiscOrTheDriveWent) {
    using Kind = SimulatedCDDrive::MediumEvent::Kind;
    struct Case {
        const char *what;
        Kind kind;
        // A position relative to the start of the rip; the loop turns it into the drive's running
        // command number.
        int command;
        bool afterTransfer;
        QString issue;
    };
    const QString removed = QStringLiteral("The CD was removed during ripping.");
    const QString driveGone = QStringLiteral("The CD drive was disconnected during ripping.");
    const Case cases[] = {
        {"disc taken out during pass 1", Kind::removal, 12, false, removed},
        {"disc taken out after a read of pass 2", Kind::removal, 40, true, removed},
        {"drive gone during pass 1", Kind::disconnect, 12, false, driveGone},
        {"drive gone after a read of pass 2", Kind::disconnect, 40, true, driveGone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DriveRig rig({1000, 500});
        RipLibrary &library = *rig.library;
        // Counted from the first read of the rip (three probe reads, then pass 1).
        const int first = rig.cd.drive->commandCount();
        // The drive already answered commands while the disc was mounted and loaded, so the
        // event's number is offset by that count. If setup took 5 commands, the first case strikes
        // at command 17.
        rig.cd.drive->edit([&](SimulatedCDDrive::Settings &settings) {
            settings.events = {{c.kind, first + c.command, c.afterTransfer, std::nullopt}};
        });
        library.rip();
        rig.waitForRip();
        EXPECT_EQ(library.issue(), c.issue);
        EXPECT_FALSE(library.message().has_value());
        EXPECT_TRUE(rig.albums().isEmpty());
        EXPECT_TRUE(library.history().empty());
        expectIdle(library);
    }
}

// The steps run in the order remember, checkCUETools, eject, refresh. The fault is raised before a
// step does its work: a failure at eject leaves one history record and one database request but no
// eject call. Earlier results stay, later steps are skipped, and the album remains the last
// output.
TEST(RipLibraryRip, AStepThatFailsAfterTheAlbumIsSavedStillEndsTheRip) {
    using Step = RipLibrary::AfterSaveStep;
    struct Case {
        Step step;
        QString problem; // what the problem line says before the failure's own description
        QString message; // "{saved}" is filled in
        std::size_t historySize;
        int databaseRequests;
        std::size_t ejects;
    };
    const std::vector<Case> cases{
        {Step::remember, QStringLiteral("The rip was saved, but it couldn’t be added to history. "), "{saved}", 0, 0, 0},
        {Step::checkCUETools, QStringLiteral("The rip was saved, but the CUETools check couldn’t finish. "), "{saved}",
         1, 0, 0},
        {Step::eject, QStringLiteral("The rip was saved, but the CD couldn’t be ejected. "), "{saved} " + kNoReference,
         1, 1, 0},
        {Step::refresh, QStringLiteral("The rip was saved, but the list of CDs couldn’t be updated. "),
         "{saved} " + kNoReference + " CD ejected.", 1, 1, 1},
    };
    // No remark about repeat reads follows, because the single track of 4,200 sectors is longer
    // than one cache displacement of 4,096 and the drive states its cache size.
    const QString saved = QStringLiteral("Saved 1 verified track.");
    const QString failure = QStringLiteral("The device stopped answering.");
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.step));
        // A drive the library knows, so that the rip holds the drive-speed guard.
        DriveRig rig({4200}, true);
        // The speed guard needs to know the drive, so the test stops here if the disc's identity
        // does not name one; the checks of the guard below would mean nothing.
        ASSERT_TRUE(rig.disc.id.drive.has_value());
        RipLibrary &library = *rig.library;
        library.setVerifyWithCUETools(true);
        library.setEjectAfterRip(true);
        // Remembers that the guard was held at some point. The final check that no disc is held
        // could not tell a guard that was lifted from one that was never set.
        bool guarded = false;
        QObject::connect(&library.speed(), &AudioCDSpeed::analysisDiscChanged, &library,
                         [&] { guarded = guarded || library.speed().analysisDisc().has_value(); });
        std::vector<Step> reached;
        // Called with each step as it is reached, and throws at the chosen one. The last entry of
        // reached being that step shows that no later step began.
        library.setAfterSaveFault([&reached, &c, failure](Step step) {
            reached.push_back(step);
            if (step == c.step)
                throw UserFacingError(failure);
        });
        const qint64 scanBefore = library.scanID();

        library.rip();
        rig.waitForRip();

        EXPECT_EQ(reached.back(), c.step);
        EXPECT_EQ(library.issue(), c.problem + failure);
        // The status line keeps what was achieved before the failure, and the failure itself goes
        // to the problem line alone.
        EXPECT_EQ(library.message(), QString(c.message).replace(QStringLiteral("{saved}"), saved));
        EXPECT_EQ(library.lastOutput(), rig.album());
        EXPECT_EQ(library.history().size(), c.historySize);
        EXPECT_EQ(rig.server.requestCount(), c.databaseRequests);
        EXPECT_EQ(rig.eject->calls.size(), c.ejects);
        EXPECT_EQ(library.scanID(), scanBefore); // the failed step ended the completion
        // The final clean-up ran: the guard is lifted and the library takes the next rip.
        EXPECT_TRUE(guarded);
        EXPECT_FALSE(library.speed().analysisDisc().has_value());
        expectIdle(library);
        // After an eject the disc is gone from the drive, so being ready for the next rip can only
        // be expected in the cases where it stayed in.
        if (c.ejects == 0) {
            EXPECT_TRUE(library.canRip());
        }
    }
}

// MountedRig starts with everything a rip needs, and each case takes away one condition. The blank
// album is made of a space and a line break, so a test for an empty string without trimming would
// let it through.
TEST(RipLibraryRip, RipDoesNothingWhileACoverLoadsOrWithoutADestinationOrADisc) {
    const std::vector<std::pair<const char *, std::function<void(RipLibrary &)>>> cases{
        {"cover download running", [](RipLibrary &l) { l.setLoadingArtwork(true); }},
        {"no destination", [](RipLibrary &l) { l.setDestination(std::nullopt); }},
        {"no current disc", [](RipLibrary &l) { l.setDisc(std::nullopt); }},
        {"blank album", [](RipLibrary &l) { l.setAlbum(QStringLiteral(" \n")); }},
    };
    for (const auto &[label, change] : cases) {
        SCOPED_TRACE(label);
        MountedRig rig;
        change(*rig.library);
        rig.library->rip();
        EXPECT_FALSE(rig.library->busy());
        EXPECT_FALSE(rig.library->operation().has_value());
        EXPECT_FALSE(rig.library->message().has_value());
        // A refused start must not count as an attempt, or the disc would be left out of automatic
        // rips once the missing detail is there.
        EXPECT_TRUE(rig.library->autoRipAttempts().empty());
    }
}

TEST(RipLibraryRip, TheRipPlanIsBuiltFromTheShownDetails) {
    MountedRig rig({300});
    RipLibrary &library = *rig.library;
    AudioCDMetadata edition;
    edition.releaseID = QUuid::createUuid();
    edition.title = QStringLiteral("Night Ferry");
    edition.artist = QStringLiteral("Harbour Lights");
    edition.discNumber = 1;
    edition.discCount = 2;
    AudioCDMetadata other = edition;
    other.releaseID = QUuid::createUuid();
    // The other edition stands first and differs only in its release ID, so the rip has to take
    // the edition by the selected ID. Picking by position or by title would record the wrong
    // release.
    library.setEditions({other, edition});
    library.setEditionID(edition.releaseID);
    // Contradicts the edition's own disc number of 1, so the expected " (Disc 2)" can only come
    // from the number set in the library.
    library.setDiscNumber(2);
    library.rip();
    rig.waitForRip();
    // Disc 2 of a two-disc edition: the folder name says so, the report carries the release.
    const QString folder = rig.album() + QStringLiteral(" (Disc 2)");
    EXPECT_EQ(library.lastOutput(), folder);
    ASSERT_EQ(library.history().size(), 1u);
    EXPECT_EQ(library.history().front().releaseID, edition.releaseID);
    EXPECT_EQ(library.history().front().discNumber, 2);
    EXPECT_EQ(library.history().front().title, QStringLiteral("Harbour Lights - Night Ferry (Disc 2)"));
}

TEST(RipLibraryRip, ProgressMovingBackwardsWithinTheSamePhaseAndTrackIsDropped) {
    using P = AudioCDRip::Progress;
    struct Case {
        const char *label;
        std::optional<P> shown;
        P report;
        bool accepted;
    };
    // A report is dropped only if phase and track are the same and the fraction is smaller: from
    // 0.4, a report of 0.3 is dropped while 0.4 and 0.5 are taken. From track 2 at 0.9 to track 1
    // at 0.1 is accepted, because the verifying of another track starts its own count.
    const std::vector<Case> cases{
        {"first report", std::nullopt, {Phase::reading, 1, 0, 2, 0.0}, true},
        {"forwards", P{Phase::reading, 1, 0, 2, 0.4}, {Phase::reading, 1, 0, 2, 0.5}, true},
        {"equal fraction", P{Phase::reading, 1, 0, 2, 0.4}, {Phase::reading, 1, 0, 2, 0.4}, true},
        {"backwards", P{Phase::reading, 1, 0, 2, 0.4}, {Phase::reading, 1, 0, 2, 0.3}, false},
        {"a new track even when smaller", P{Phase::verifying, 2, 1, 2, 0.9}, {Phase::verifying, 1, 0, 2, 0.1}, true},
        {"a new phase even when smaller", P{Phase::saving, 2, 1, 2, 1.0}, {Phase::reading, 2, 1, 2, 0.0}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig;
        rig.library->setProgress(c.shown);
        // Serves as a marker: an accepted report clears the status line, and a dropped one must
        // leave both the text and the shown progress as they were.
        rig.library->setMessage(kPreparing);
        rig.library->updateProgress(c.report);
        EXPECT_EQ(rig.library->progress(), c.accepted ? std::optional<P>(c.report) : c.shown);
        EXPECT_EQ(rig.library->message(), c.accepted ? std::nullopt : std::optional<QString>(kPreparing));
    }
}

// ---- The CUETools check on its own ----

struct CheckRig : Rig {
    // Must stay above layout, which is computed from this disc's table of contents when the
    // members are initialised.
    test::FakeDisc fake = test::FakeDisc::audio({300, 450});
    CUEToolsVerification::Layout layout = *CUEToolsVerification::Layout::fromTOC(fake.xml());
    AudioCDRipRecord record;

    CheckRig() {
        record.folder = dir.file(QStringLiteral("Album"));
        // The folder must exist because the reports are written into it. No track files are
        // created: the check works from the record, and the folder stays empty until reports
        // arrive.
        QDir().mkpath(record.folder);
        record.title = QStringLiteral("Harbour Lights - Night Ferry");
        record.date = QDateTime::currentDateTimeUtc();
        record.trackCount = 2;
        std::vector<AudioCDRipRecord::VerifiedTrack> tracks;
        for (int number : {1, 2}) {
            // Numbers are padded to two digits, so track 1 becomes "01 Song.flac". The frame count
            // comes from the same layout the check is given, so record and layout agree, and 64
            // letters have the length of a SHA-256 in hexadecimal.
            tracks.push_back({number, QStringLiteral("%1 Song.flac").arg(number, 2, 10, QLatin1Char('0')),
                              layout.trackFrames[number - 1], QString(64, QLatin1Char('a'))});
        }
        record.verifiedTracks = tracks;
    }

    // Calls the check directly, without a rip around it, and waits for its outcome. An empty
    // layout stands for a disc whose table of contents the check cannot handle.
    Outcome check(std::optional<CUEToolsVerification::Layout> given, bool writeReport) {
        return syncWait(library->checkCUETools(record, std::move(given), writeReport));
    }
    bool reportsWritten() const {
        return QFileInfo(record.folder + QStringLiteral("/CUETools Verification.txt")).isFile()
               && QFileInfo(record.folder + QStringLiteral("/CUETools Tracks.json")).isFile();
    }
};

// Each block builds its own rig, so request counts, trails and report files start fresh. None of
// the endings throws: each gives an outcome with a message and a decision about ejecting.
TEST(RipLibraryCUETools, EveryEndOfTheCheckIsAnOutcome) {
    {
        SCOPED_TRACE("no layout: the database is not asked, an automatic rip may eject");
        CheckRig rig;
        EXPECT_EQ(rig.check(std::nullopt, true), (Outcome{kUnsupported, true, {}}));
        EXPECT_EQ(rig.server.requestCount(), 0);
        // The checking text appears even though no lookup follows, so it is set before the layout
        // is examined.
        EXPECT_EQ(rig.trail.messages, QStringList{kChecking});
        EXPECT_TRUE(rig.reportsWritten());
        EXPECT_FALSE(rig.library->issue().has_value());
    }
    {
        SCOPED_TRACE("the database fails: the failure is the message, and the CD stays");
        CheckRig rig;
        rig.answer(503);
        const Outcome outcome = rig.check(rig.layout, true);
        EXPECT_TRUE(outcome.message.startsWith(kCouldNotComplete)) << outcome.message.toStdString();
        // The message must go on after the fixed sentence, so that the user also sees why the
        // lookup failed.
        EXPECT_GT(outcome.message.size(), kCouldNotComplete.size());
        EXPECT_FALSE(outcome.canEject);
        EXPECT_TRUE(outcome.tracks.empty());
        EXPECT_EQ(rig.server.requestCount(), 1);
        EXPECT_TRUE(rig.reportsWritten());
    }
    {
        SCOPED_TRACE("the database's own outcome is taken unchanged; no reports for an album found earlier");
        CheckRig rig;
        // The server's default 404 counts as an answer, meaning that no reference exists, and so
        // ejecting is allowed, unlike after the 503 above.
        EXPECT_EQ(rig.check(rig.layout, false), (Outcome{kNoReference, true, {}}));
        EXPECT_FALSE(rig.reportsWritten());
        EXPECT_TRUE(QDir(rig.record.folder).isEmpty());
    }
    {
        SCOPED_TRACE("reports that cannot be written leave the outcome alone");
        CheckRig rig;
        // This folder is never created, so writing the reports fails. The failure shows in the
        // problem line only and does not change the message or the decision to eject.
        rig.record.folder = rig.dir.file(QStringLiteral("Gone"));
        EXPECT_EQ(rig.check(std::nullopt, true), (Outcome{kUnsupported, true, {}}));
        EXPECT_EQ(rig.library->issue(), QStringLiteral("The album was saved, but the CUETools report couldn’t be written."));
    }
}

// A secure rip whose repeat reads could not be shown independent is saved, and the status line
// says so.
TEST(RipLibraryRip, TheStatusLineSaysWhenRepeatReadsCouldNotBeIndependent) {
    // The first three discs have 4,300 sectors. A cache of 200 can be cleared, so there is no
    // note; one of 5,000 could hold the whole disc; an unstated one cannot be judged, though it is
    // really 200. The last disc has 800 + 700 + 500 = 2,000 sectors, fewer than the 4,096 needed
    // to displace even a small cache.
    struct Case {
        std::vector<qint64> tracks;
        int cacheSectors;
        SimulatedCDDrive::Settings::BufferAnswer answer;
        QString note;
    };
    const Case cases[] = {
        {{2000, 1300, 1000}, 200, SimulatedCDDrive::Settings::BufferAnswer::cache, QString()},
        {{2000, 1300, 1000}, 5000, SimulatedCDDrive::Settings::BufferAnswer::cache,
         QStringLiteral(" The drive cache may hold the whole disc, so repeat reads may not have been independent.")},
        {{2000, 1300, 1000}, 200, SimulatedCDDrive::Settings::BufferAnswer::none,
         QStringLiteral(" The drive didn’t state its cache size, so repeat reads may not have been independent.")},
        // The drive states its small cache truthfully; the disc is shorter than one displacement.
        {{800, 700, 500}, 30, SimulatedCDDrive::Settings::BufferAnswer::cache,
         QStringLiteral(" The disc is too short to clear the drive cache, so repeat reads may not have been "
                        "independent.")},
    };
    for (const Case &c : cases) {
        Rig rig;
        SimulatedCDDrive::Settings drive;
        drive.cacheSectors = c.cacheSectors;
        drive.bufferAnswer = c.answer;
        test::SimulatedDriveVolume cd(rig.system, rig.dir.file(QStringLiteral("Audio CD")),
                                      SimulatedCDDrive::Disc::withTracks(c.tracks, 0, 5), drive,
                                      QStringLiteral("sr0"), test::SimulatedDriveVolume::TrackFiles::asReadByDrive);
        rig.show(cd.volume.path());
        rig.library->rip();
        rig.waitForRip();
        EXPECT_EQ(rig.library->message().value_or(QString()).toStdString(),
                  (QStringLiteral("Saved 3 verified tracks.") + c.note).toStdString())
            << c.cacheSectors;
        // The remark is part of the success message, so the rip still counts as saved without a
        // problem.
        EXPECT_FALSE(rig.library->issue().has_value());
    }
}

TEST(RipLibraryRip, AHistorySaveThatFailsStaysInSightAfterTheRipAndTheEject) {
    // The history file has a record that cannot be read, and every name it could be kept aside
    // under is taken: the save after the rip fails.
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic rip" : "manual rip");
        MountedRig rig({300});
        RipLibrary &library = *rig.library;
        // Well-formed JSON, but the folder is a number where a text is expected, so the record
        // cannot be read while the file around it can.
        rig.dir.write(QStringLiteral("Data/Rip History.json"), "[{\"folder\":3}]");
        // The first name has no number and the others run from 2 to 100, so these 100 files occupy
        // the whole range of names named in the expected problem text.
        for (int n = 1; n <= 100; ++n)
            rig.dir.write(n == 1 ? QStringLiteral("Data/Rip History (unreadable).json")
                                 : QStringLiteral("Data/Rip History (unreadable %1).json").arg(n),
                          "taken");
        library.setEjectAfterRip(true);
        if (automatic)
            library.beginRip(rig.plan(), rig.destination, true);
        else
            library.rip();
        rig.waitForRip();
        // The new rip is listed in memory although it could not be stored, and the damaged record
        // is not counted.
        EXPECT_EQ(library.history().size(), 1u);
        EXPECT_EQ(rig.eject->calls.size(), 1u);
        // The file must still hold its original bytes: with no free name to keep it aside under,
        // saving over it would destroy the unreadable record for good.
        EXPECT_EQ(test::readFile(library.historyFile()), QByteArray("[{\"folder\":3}]"));

        // The disc comes back: its selection resets the problem line; the failed save stays.
        rig.system.mountAudioCD(rig.volume.path(), QStringLiteral("sr5"));
        // Scans again and selects the disc, which the eject after the rip had removed from the
        // mount table.
        syncWait(library.refresh());
        EXPECT_TRUE(library.disc().has_value());
        EXPECT_FALSE(library.issue().has_value());
        ASSERT_TRUE(library.historyProblem().has_value());
        // The 12 damaged bytes are the record {"folder":3} without the brackets of the list around
        // it; the whole file has 14.
        EXPECT_EQ(library.historyProblem()->text(),
                  QStringLiteral("Some records in the rip history couldn’t be read: 12 bytes of the file are damaged. The rip "
                                 "history couldn’t be saved. The original file can’t be kept aside, as “Rip History (unreadable).json” to “Rip History "
                                 "(unreadable 100).json” all exist. Move some of them to another folder. New rips are "
                                 "listed but not stored until a rip or an import adds to the history again."));
        // Selecting the disc may have started a metadata lookup. It is cancelled and awaited here
        // so that it does not still run while the rig is taken down.
        if (auto task = library.metadataTask()) {
            task->cancel();
            syncWait(task->result());
        }
    }
}
