// The library's settings, observation rule, start-up, destination choice and rip history.
#include "library/RipLibrary.h"

#include "common/AppPaths.h"
#include "common/Async.h"
#include "common/JsonConventions.h"
#include "rip/AudioCDRipDestination.h"
#include "support/AudioFixtures.h"
#include "support/FakeSystem.h"
#include "support/FakeVolume.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace tavro;

namespace {

// Drives a RipLibrary through its public methods over a temporary settings file and data folder,
// then compares its state, its signals and the files it leaves. Settings, album folders and a
// history file are put in place before the library is made or started, because it takes its
// settings in the constructor and the history file at start-up or at an earlier merge. Work that
// returns a task is finished with syncWait; work begun by a folder choice returns nothing to wait
// for, so those tests process events until a flag or a message shows the end. History records come
// either from album folders on disk or straight from record(), and most checks read the list
// twice, once from memory and once from the file.
const QString kReport = QStringLiteral("Rip Verification.txt");
// Both constants are 64 lower-case hex digits, the length of a SHA-256 in text: 64 times one digit
// here, 16 digits times 4 below. Lower case matters, as the matching of previous rips compares the
// text exactly.
const QString kTocA = QString(64, QLatin1Char('a'));
const QString kTocB = QStringLiteral("0123456789abcdef").repeated(4);

// The INI file lies in the test's own folder, so no test reads or changes the settings of the
// person running it. The pointer is shared because test and library work on the same store.
std::shared_ptr<QSettings> settingsIn(const test::TempDir &dir) {
    return std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
}

// Processes events until the condition holds (or fails the test after 10 seconds).
void waitUntil(const std::function<bool()> &condition) {
    // A fatal assertion leaves only this helper, not the calling test, so after a timeout the
    // caller still runs its remaining checks. This is also why the helper returns void: ASSERT
    // macros don't compile in a function with a result.
    QDeadlineTimer deadline(10000);
    while (!condition()) {
        ASSERT_FALSE(deadline.hasExpired()) << "timed out";
        // Completions that arrive through the event loop can run only while events are processed
        // here; sleeping instead would leave the condition false until the deadline.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Small offsets from one fixed moment keep the order of dates readable: at(1) is older than at(2).
// Whole seconds in UTC leave no fraction and no local time zone that could make a date differ
// after a trip through a file.
QDateTime at(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(1'700'000'000 + seconds, Qt::UTC); }

// Builds a record without touching the disk; the folder need not exist. The title is the last part
// of the path, so "/r/Older" gives "Older". Without a digest and a disc ID the record can't be
// matched to a disc, which suits the tests that only look at order and storage.
AudioCDRipRecord record(const QString &folder, QDateTime date, std::optional<QString> toc = std::nullopt,
                        std::optional<QString> discID = std::nullopt) {
    AudioCDRipRecord r;
    r.folder = folder;
    r.title = QFileInfo(folder).fileName();
    r.date = std::move(date);
    r.trackCount = 1;
    r.tocSHA256 = std::move(toc);
    r.musicBrainzID = std::move(discID);
    return r;
}

// Keeps the order of the history, so one comparison checks both which rips are listed and where
// each stands.
QStringList folders(const RipLibrary::History &history) {
    QStringList result;
    for (const auto &r : history)
        result << r.folder;
    return result;
}

// An album folder with a one-track verification report, its report dated `seconds`.
QString makeAlbum(const QString &folder, qint64 seconds, const QString &toc = kTocA) {
    QDir().mkpath(folder);
    QFile track(folder + QStringLiteral("/01 Intro.flac"));
    EXPECT_TRUE(track.open(QIODevice::WriteOnly));
    track.write("fLaC");
    track.close();
    // The report has the shape the history scan recognizes: the folder's name as album title, the
    // digest line that identifies the disc, and one line for the track whose name matches the file
    // written above without its extension.
    const QByteArray report = "Tavro CD Ripper · CD rip\n" + QFileInfo(folder).fileName().toUtf8() +
                              "\n"
                              "FLAC · 16-bit · 44.1 kHz · Stereo\n"
                              "Read method: mounted audio tracks.\n"
                              "MusicBrainz disc ID: Unavailable\n"
                              "Tavro TOC SHA-256: " +
                              toc.toLatin1() +
                              "\n"
                              "MusicBrainz release ID: Unavailable\n"
                              "Disc number: 1\n\n"
                              "01 Intro · 588 frames · PCM SHA-256 " +
                              QByteArray(64, 'b') + "\n";
    QFile file(folder + QLatin1Char('/') + kReport);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(report);
    file.close();
    // The file is opened again because a file time can be set only on an open file, and after the
    // write is closed so that no later flush moves the time. ReadWrite keeps the content, where
    // WriteOnly alone would truncate the report.
    EXPECT_TRUE(file.open(QIODevice::ReadWrite));
    EXPECT_TRUE(file.setFileTime(at(seconds), QFileDevice::FileModificationTime));
    return folder;
}

// A file that can't be opened gives an empty history, and so does JSON that is no array. Tests
// that compare the result with a filled history therefore also fail when the file is absent.
RipLibrary::History readHistoryFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return AudioCDRipRecord::fromJsonArray(QJsonDocument::fromJson(file.readAll()).array());
}

// A library over a temporary data folder and user defaults, with no audio CD mounted.
struct Fixture {
    // Must stay ahead of settings and data, whose initializers call it. Members are destroyed in
    // reverse order, so the folder also outlives the settings that write into it.
    test::TempDir dir;
    test::FakeSystem system;
    std::shared_ptr<QSettings> settings = settingsIn(dir);
    // Just a path: nothing creates the folder until a test or the library does. Tests rely on this
    // to see whether the library wrote anything.
    QString data = dir.file(QStringLiteral("data"));

    std::unique_ptr<RipLibrary> make() {
        // The callback answers false for whatever disc it is asked about, so no test depends on a
        // drive.
        auto library = std::make_unique<RipLibrary>(settings, data, [](AudioCDIdentity) -> Task<bool> { co_return false; });
        return library;
    }

    // Writes the history file as an earlier run left it.
    bool writeHistory(const QByteArray &bytes) const {
        // QFile doesn't create missing parent folders, so the data folder comes first. The result
        // is true only if every byte was accepted, which is why callers assert it before making
        // the library.
        QDir().mkpath(data);
        QFile file(data + "/Rip History.json");
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
};

} // namespace

// ---- Creation and settings ----

TEST(RipLibrarySettings, InitialValuesFromTheStore) {
    // Each case names the raw values put in the store and the values the new library must show for
    // them; a case that stores nothing for a setting expects its default.
    struct Case {
        const char *name;
        std::function<void(QSettings &)> store;
        bool eject, autoRip, verify, image;
        std::optional<QString> destination;
    };
    const std::vector<Case> cases = {
        {"nothing stored", [](QSettings &) {}, false, false, true, false, std::nullopt},
        {"verify stored false", [](QSettings &s) { s.setValue("verifyWithCUETools", false); }, false, false, false, false,
         std::nullopt},
        {"verify holding something else", [](QSettings &s) { s.setValue("verifyWithCUETools", "sometimes"); }, false,
         false, true, false, std::nullopt},
        {"the three others stored true",
         [](QSettings &s) {
             s.setValue("ejectAfterRip", true);
             s.setValue("autoRipEnabled", true);
             s.setValue("saveDiscImage", true);
         },
         true, true, true, true, std::nullopt},
        {"destination as a file URL, standardized",
         [](QSettings &s) { s.setValue("destination", "file:///music/a/../Rips%20Here/."); }, false, false, true, false,
         QStringLiteral("/music/Rips Here")},
        {"destination as a plain path", [](QSettings &s) { s.setValue("destination", "/music/x/"); }, false, false, true,
         false, QStringLiteral("/music/x")},
        {"destination that is no folder URL", [](QSettings &s) { s.setValue("destination", "https://example.com/x"); },
         false, false, true, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto settings = settingsIn(dir);
        c.store(*settings);
        settings->sync();
        RipLibrary library(settings, dir.file("data"));
        EXPECT_EQ(library.ejectAfterRip(), c.eject);
        EXPECT_EQ(library.autoRipEnabled(), c.autoRip);
        EXPECT_EQ(library.verifyWithCUETools(), c.verify);
        EXPECT_EQ(library.saveDiscImage(), c.image);
        EXPECT_EQ(library.destination(), c.destination);
        // The other fields start at their initial values; creating the library writes no file.
        EXPECT_TRUE(library.scanning());
        EXPECT_EQ(library.discNumber(), 1);
        EXPECT_FALSE(library.started());
        EXPECT_FALSE(library.busy());
        EXPECT_FALSE(library.operation().has_value());
        EXPECT_FALSE(QFileInfo::exists(dir.file("data")));
        EXPECT_EQ(library.dataDirectory(), dir.file("data"));
        EXPECT_EQ(library.historyFile(), dir.file("data/Rip History.json"));
    }
}

TEST(RipLibrarySettings, EveryAssignmentWritesTheKeyButOnlyChangesNotify) {
    Fixture f;
    auto library = f.make();
    struct Case {
        // Serves twice: as the key in the settings store and as the name of the Qt property read
        // from the second library below. Renaming one without the other breaks the last check of
        // the loop.
        const char *key;
        std::function<void(bool)> set;
        std::function<bool()> get;
        void (RipLibrary::*signal)();
    };
    RipLibrary *l = library.get();
    const std::vector<Case> cases = {
        {"ejectAfterRip", [l](bool v) { l->setEjectAfterRip(v); }, [l] { return l->ejectAfterRip(); },
         &RipLibrary::ejectAfterRipChanged},
        {"autoRipEnabled", [l](bool v) { l->setAutoRipEnabled(v); }, [l] { return l->autoRipEnabled(); },
         &RipLibrary::autoRipEnabledChanged},
        {"verifyWithCUETools", [l](bool v) { l->setVerifyWithCUETools(v); }, [l] { return l->verifyWithCUETools(); },
         &RipLibrary::verifyWithCUEToolsChanged},
        {"saveDiscImage", [l](bool v) { l->setSaveDiscImage(v); }, [l] { return l->saveDiscImage(); },
         &RipLibrary::saveDiscImageChanged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        QSignalSpy spy(l, c.signal);
        // Read from the library instead of assumed, since the defaults differ: verification begins
        // as true, the other three as false.
        const bool current = c.get();
        // Without the removal, the check that the key exists could pass on a value written
        // earlier. With it, only the silent assignment that follows can have put the key back.
        f.settings->remove(c.key);
        c.set(current); // equal: silent, but written
        EXPECT_EQ(spy.count(), 0);
        ASSERT_TRUE(f.settings->contains(c.key));
        EXPECT_EQ(f.settings->value(c.key).toBool(), current);
        c.set(!current);
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(f.settings->value(c.key).toBool(), !current);
        // A new library reads back what was written.
        f.settings->sync();
        // Made while the first library still exists, over the same store and data folder. It takes
        // the value from the settings in its constructor, without being started.
        RipLibrary again(f.settings, f.data);
        EXPECT_EQ(again.property(c.key).toBool(), !current);
    }
}

TEST(RipLibraryObservation, EqualValuesAreSilentInPlaceChangesAlwaysNotify) {
    Fixture f;
    auto library = f.make();
    QSignalSpy discNumber(library.get(), &RipLibrary::discNumberChanged);
    QSignalSpy tracks(library.get(), &RipLibrary::tracksChanged);
    QSignalSpy issue(library.get(), &RipLibrary::issueChanged);
    QSignalSpy scanID(library.get(), &RipLibrary::scanIDChanged);
    QSignalSpy attempts(library.get(), &RipLibrary::autoRipAttemptsChanged);
    QSignalSpy operation(library.get(), &RipLibrary::operationChanged);

    // One is the initial disc number, so this is an assignment of an equal value and must not
    // signal.
    library->setDiscNumber(1);
    LocalTrack track;
    track.trackNumber = 1;
    track.title = QStringLiteral("Caf\u00e9");
    library->setTracks({track});
    LocalTrack decomposed = track;
    // The two titles look the same but differ as strings: the first ends in one character, U+00E9,
    // the second in "e" followed by the combining accent U+0301. A plain QString comparison would
    // see a change and signal a second time; the count of 1 below shows that the setter treats
    // them as equal.
    decomposed.title = QStringLiteral("Cafe\u0301"); // canonically equal
    library->setTracks({decomposed});
    library->setIssue(std::nullopt);
    library->setIssue(QStringLiteral("x"));
    library->setIssue(QStringLiteral("x"));
    EXPECT_EQ(discNumber.count(), 0);
    EXPECT_EQ(tracks.count(), 1);
    // Of the three assignments one counts: clearing an empty issue changes nothing, the first "x"
    // does, and the second "x" is equal again.
    EXPECT_EQ(issue.count(), 1);

    // The call returns the raised number, not the one before it, so the first call gives 1.
    // Start-up raises it too, which lets the start-up tests count disc scans by this number.
    EXPECT_EQ(library->raiseScanID(), 1);
    EXPECT_EQ(library->raiseScanID(), 2);
    EXPECT_EQ(scanID.count(), 2);

    AudioCDIdentity id;
    id.volume = QStringLiteral("/v");
    library->insertAutoRipAttempt(id);
    library->insertAutoRipAttempt(id); // already there: still notifies
    library->intersectAutoRipAttempts({id});
    // Three calls, three signals, although only the first altered the set: changes made in place
    // notify without comparing. The size stays 1, so a duplicate isn't stored twice.
    EXPECT_EQ(attempts.count(), 3);
    EXPECT_EQ(library->autoRipAttempts().size(), 1u);

    // Task handles compare by their task.
    auto handle = TaskHandle<>::start([](CancellationToken) -> Task<void> { co_return; });
    library->setOperation(handle);
    library->setOperation(handle);
    TaskHandle<> copy = handle;
    library->setOperation(copy);
    // Only the first assignment counts; the same handle and its copy refer to one task. A new task
    // with an identical body is a different value, so it signals below, and so does clearing the
    // operation, which makes 3.
    EXPECT_EQ(operation.count(), 1);
    library->setOperation(TaskHandle<>::start([](CancellationToken) -> Task<void> { co_return; }));
    library->setOperation(std::nullopt);
    EXPECT_EQ(operation.count(), 3);
}

// ---- Start-up ----

TEST(RipLibraryStart, WithoutHistoryFileStartsEmptyAndScansTheDiscs) {
    Fixture f;
    auto library = f.make();
    // Runs the whole start-up before the checks; several of the values below change only along the
    // way.
    syncWait(library->start());
    EXPECT_TRUE(library->started());
    EXPECT_TRUE(library->readyForAutoRip());
    EXPECT_FALSE(library->scanning());
    EXPECT_TRUE(library->history().empty());
    EXPECT_FALSE(library->issue().has_value());
    EXPECT_FALSE(library->disc().has_value());
    // The number starts at 0 and each disc scan raises it by one, so 1 means that start-up scanned
    // exactly once.
    EXPECT_EQ(library->scanID(), 1);
    // An empty history isn't written out at start-up, so the absence of a file remains what it
    // was: no rips yet, and no issue to report.
    EXPECT_FALSE(QFileInfo::exists(library->historyFile()));
}

TEST(RipLibraryStart, ASecondCallReturnsAtOnceEvenWhileTheFirstRuns) {
    Fixture f;
    auto library = f.make();
    // The task is held but not waited for, which leaves start-up part of the way through. The
    // started flag is set already at this point, and that flag is what turns the second call away.
    auto first = library->start();
    EXPECT_TRUE(library->started());
    syncWait(library->start()); // returns without running anything
    // Tells the two calls apart: had the second one waited for the first or done the work itself,
    // the library would be ready by now.
    EXPECT_FALSE(library->readyForAutoRip());
    syncWait(std::move(first));
    EXPECT_TRUE(library->readyForAutoRip());
    syncWait(library->start());
    EXPECT_EQ(library->scanID(), 1); // one disc scan only
}

TEST(RipLibraryStart, HistoryFileIsShownAsStoredRecordByRecord) {
    // The older record stands first on purpose. A load that sorted would turn the two around and
    // fail the comparison; sorting belongs to the merge, not to reading.
    const RipLibrary::History stored = {record("/r/Older", at(1)), record("/r/Newer", at(2))}; // not history order
    QJsonArray oneBad = AudioCDRipRecord::toJson(stored);
    QJsonObject broken = oneBad[1].toObject();
    // The two damaged copies fail in different ways. A missing key leads to a message without
    // numbers, "Some of its records", while a date that can't be parsed in an otherwise whole
    // record leads to "1 of 2 records".
    broken.remove("trackCount");
    oneBad[1] = broken;
    QJsonArray badDate = AudioCDRipRecord::toJson(stored);
    QJsonObject undated = badDate[0].toObject();
    undated.insert("date", QStringLiteral("yesterday"));
    badDate[0] = undated;
    const QString prefix = QStringLiteral("Rip history couldn’t be read. ");
    struct Case {
        const char *name;
        QByteArray file;
        RipLibrary::History history;
        std::optional<QString> issue; // "*": any description after the prefix
    };
    // Content that is no array of records gives an issue with a reason that isn't pinned here. An
    // empty array is a valid, empty history and gives none. Where individual records fail, the
    // good ones stay in file order and the wording follows the number lost: some, the only one, or
    // none of three.
    const std::vector<Case> cases = {
        {"array of records", QJsonDocument(AudioCDRipRecord::toJson(stored)).toJson(), stored, std::nullopt},
        {"empty array", QByteArray("[]"), {}, std::nullopt},
        {"an object", QByteArray("{}"), {}, QStringLiteral("*")},
        {"not JSON", QByteArray("Rip History"), {}, QStringLiteral("*")},
        // A record without a key it needs is what damage that joins parts of several leaves.
        {"one record undecodable", QJsonDocument(oneBad).toJson(), {stored[0]},
         prefix + QStringLiteral("Some of its records couldn’t be read; the others were loaded.")},
        {"one record with a bad date", QJsonDocument(badDate).toJson(), {stored[1]},
         prefix + QStringLiteral("1 of 2 records couldn’t be read; the others were loaded.")},
        {"its one record undecodable", QByteArray("[{\"folder\": 3}]"), {},
         prefix + QStringLiteral("None of its records could be read.")},
        {"its one record with a bad date", QJsonDocument(QJsonArray{undated}).toJson(), {},
         prefix + QStringLiteral("Its one record couldn’t be read.")},
        {"no record decodable", QByteArray("[1, 2, {}]"), {}, prefix + QStringLiteral("None of its 3 records could be read.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.writeHistory(c.file));
        auto library = f.make();
        syncWait(library->start());
        EXPECT_EQ(folders(library->history()), folders(c.history));
        EXPECT_EQ(library->history(), c.history);
        if (!c.issue) {
            EXPECT_FALSE(library->issue().has_value());
        } else {
            ASSERT_TRUE(library->issue().has_value());
            if (*c.issue == QStringLiteral("*")) {
                // Only the beginning is fixed in these cases. The length check below makes sure
                // that a description follows the prefix, whatever its words.
                EXPECT_TRUE(library->issue()->startsWith(prefix));
                EXPECT_GT(library->issue()->size(), prefix.size());
            } else {
                EXPECT_EQ(library->issue(), c.issue);
            }
        }
        // Start-up goes on in every outcome, and reading rewrites nothing.
        EXPECT_TRUE(library->readyForAutoRip());
        EXPECT_FALSE(library->scanning());
        EXPECT_EQ(test::readFile(library->historyFile()), c.file);
    }
}

TEST(RipLibraryStart, ScansTheStoredDestinationIntoTheHistory) {
    Fixture f;
    const QString rips = f.dir.file("Rips");
    makeAlbum(rips + "/Album One", 10);
    makeAlbum(rips + "/Album Two", 20);
    // Has to be stored before the library is made, because the constructor reads the destination
    // and start-up scans the value it finds there.
    f.settings->setValue("destination", Json::fileUrlString(rips));
    auto library = f.make();
    syncWait(library->start());
    // The newest rip comes first: Album Two has a report dated 20, Album One one dated 10. By path
    // alone they would stand the other way round, so this also shows that the date decides.
    EXPECT_EQ(folders(library->history()), (QStringList{rips + "/Album Two", rips + "/Album One"}));
    // The change of the history was saved.
    EXPECT_EQ(readHistoryFile(library->historyFile()), library->history());
}

TEST(RipLibraryStart, RecoversUnfinishedRipsBeforeAnythingElse) {
    Fixture f;
    const QString destination = f.dir.file("Rips");
    QDir().mkpath(destination);
    // A rip that died: its journal entry is no longer locked, its staging folder is still there.
    AudioCDRipCleanup journal(f.data + "/Cleanup");
    auto job = syncWait(journal.registerRip(AudioCDRipDestination(destination)));
    // The name is derived from the entry's id, which is how recovery finds the folder that belongs
    // to a rip. The subfolder made next shows that removal includes contents.
    const QString staging = destination + "/" + AudioCDRipCleanup::stagingName(job.pending.id);
    QDir().mkpath(staging + "/inner");
    // Gives up the lock but leaves the entry and the staging folder, the state a process leaves
    // when it dies. With the lock still held, the entry would look like a rip in progress.
    job.lock->reset();

    auto library = f.make();
    syncWait(library->start());
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_FALSE(QFileInfo::exists(job.record));
}

// ---- The destination folder ----

TEST(RipLibraryDestination, ChoosingAFolderStoresItAndScansIt) {
    Fixture f;
    test::TempDir music;
    AppPaths::setMusicFolder(music.path());
    const QString rips = f.dir.file("Rips");
    makeAlbum(rips + "/Album", 5);
    auto library = f.make();
    std::vector<RipLibrary::OpenPanel> panels;
    RipLibrary::OpenPanelCompletion complete;
    // The completion is stored instead of being called, so the test decides when and how the
    // chooser is answered. The same presenter serves all the calls below, and each call replaces
    // the stored completion.
    library->setOpenPanelPresenter([&](RipLibrary::OpenPanel panel, RipLibrary::OpenPanelCompletion completion) {
        panels.push_back(panel);
        complete = completion;
    });

    library->chooseDestination();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].title, QStringLiteral("Choose a Folder for Ripped CDs"));
    EXPECT_EQ(panels[0].prompt, QStringLiteral("Choose Folder"));
    // With no destination set, the chooser opens in the music folder. Once there is one, it opens
    // there instead, as the last step of this test checks.
    EXPECT_EQ(panels[0].directory, music.path());
    EXPECT_TRUE(panels[0].chooseFolders);
    EXPECT_TRUE(panels[0].canCreateFolders);

    complete(std::nullopt); // cancelled
    EXPECT_FALSE(library->destination().has_value());
    EXPECT_FALSE(library->scanningDestination());

    library->chooseDestination();
    // The path is standardized before it is stored: "sub/.." cancels out although no folder named
    // "sub" exists. The flag is set before this call returns, so a view can show the scan at once.
    complete(rips + "/sub/..");
    EXPECT_EQ(library->destination(), rips);
    EXPECT_TRUE(library->scanningDestination());
    waitUntil([&] { return !library->scanningDestination(); });
    EXPECT_EQ(folders(library->history()), QStringList{rips + "/Album"});
    f.settings->sync();
    // A second library over the same settings proves that the choice was stored and not merely
    // held in memory.
    EXPECT_EQ(RipLibrary(f.settings, f.data).destination(), rips);

    // The chooser then starts at the destination.
    library->chooseDestination();
    EXPECT_EQ(panels.back().directory, rips);
    // The music folder is set for the whole process, not for this library, so it must not go on
    // pointing at this test's temporary folder when other tests run.
    AppPaths::setMusicFolder(QString());
}

TEST(RipLibraryDestination, AChoiceWhileBusyIsDropped) {
    Fixture f;
    auto library = f.make();
    // Busy is checked when the choice arrives, not just when the chooser opens: the chooser isn't
    // modal, so work may begin while it is open. A choice dropped this way leaves the destination,
    // the scan flag and the stored setting alone.
    library->setBusy(true);
    library->destinationChosen(f.dir.path());
    EXPECT_FALSE(library->destination().has_value());
    EXPECT_FALSE(library->scanningDestination());
    EXPECT_FALSE(f.settings->contains("destination"));
}

TEST(RipLibraryDestination, OnlyTheLatestChoiceEndsTheScanningFlag) {
    Fixture f;
    const QString a = f.dir.file("A");
    const QString b = f.dir.file("B");
    makeAlbum(a + "/Album A", 1);
    makeAlbum(b + "/Album B", 2);
    auto library = f.make();
    QSignalSpy flag(library.get(), &RipLibrary::scanningDestinationChanged);
    bool historyHadBWhenCleared = false;
    // Looks at the history in the very moment the flag falls. A check after the wait would be
    // weaker, because album B might have been added between the signal and the check.
    QObject::connect(library.get(), &RipLibrary::scanningDestinationChanged, library.get(), [&] {
        if (!library->scanningDestination())
            historyHadBWhenCleared = folders(library->history()).contains(b + "/Album B");
    });
    // Neither call is waited for, so the second choice arrives while the scan of the first is
    // still under way.
    library->destinationChosen(a);
    library->destinationChosen(b);
    waitUntil([&] { return !library->scanningDestination(); });
    // The first choice sets the flag, the second finds it set, the end of the scan of A leaves it
    // alone, and the end of the scan of B clears it. A clear by the first scan would show up as
    // extra signals.
    EXPECT_EQ(flag.count(), 2); // set once, cleared once
    EXPECT_TRUE(historyHadBWhenCleared);
    EXPECT_EQ(library->destination(), b);
    // The overtaken scan isn't thrown away: Album A is in the history as well, though the
    // destination is B.
    EXPECT_EQ(library->history().size(), 2u);

    // Choosing the destination again scans it again.
    makeAlbum(b + "/Album C", 3);
    // The destination is equal to the one already set, so its setter has nothing to report, yet
    // the scan must run to pick up Album C.
    library->destinationChosen(b);
    waitUntil([&] { return !library->scanningDestination(); });
    EXPECT_EQ(library->history().size(), 3u);
}

// ---- Rip history ----

TEST(RipLibraryHistory, MergingOrdersByDateThenPathAndSavesOnlyChanges) {
    Fixture f;
    auto library = f.make();
    QSignalSpy changed(library.get(), &RipLibrary::historyChanged);

    syncWait(library->remember({}));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(library->historyFile()));

    // Given in the order 5, 1, 9 and listed as 9, 5, 1, newest first. The file is compared with
    // memory to show that it holds the same order.
    syncWait(library->remember({record("/r/B", at(5)), record("/r/A", at(1)), record("/r/C", at(9))}));
    EXPECT_EQ(folders(library->history()), (QStringList{"/r/C", "/r/B", "/r/A"}));
    EXPECT_EQ(readHistoryFile(library->historyFile()), library->history());

    // A record of a known folder replaces it and moves to its new place; of two given records of
    // one folder the later wins.
    auto newer = record("/r/A", at(20));
    newer.title = QStringLiteral("Re-ripped");
    syncWait(library->remember({record("/r/A", at(7)), newer}));
    // A moves from last place to first because the record dated 20 replaces the one dated 1. The
    // record dated 7 stood earlier in the same call and leaves no trace.
    EXPECT_EQ(folders(library->history()), (QStringList{"/r/A", "/r/C", "/r/B"}));
    EXPECT_EQ(library->history()[0].title, QStringLiteral("Re-ripped"));
    EXPECT_EQ(readHistoryFile(library->historyFile()), library->history());
    // One signal for each merge that changed something, not one for each record: three records
    // went in with the first merge and two with the second.
    EXPECT_EQ(changed.count(), 2);

    // Nothing new: nothing changes and nothing is written.
    ASSERT_TRUE(QFile::remove(library->historyFile()));
    syncWait(library->remember({record("/r/B", at(5))}));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(QFileInfo::exists(library->historyFile()));
}

TEST(RipLibraryHistory, EqualDatesAreOrderedByThePathsAsText) {
    struct Case {
        const char *name;
        QString first, second; // expected order
    };
    // All pairs share one date, so the path alone decides. "Z" is 0x5A and "a" is 0x61, which puts
    // capitals first. The two spellings of "Café" count as equal, leaving A and B to decide.
    // U+1F600 is stored as a surrogate pair beginning with 0xD83D, which is below 0xFFFD, so
    // comparing UTF-16 units would turn the last pair around.
    const std::vector<Case> cases = {
        {"plain", "/r/Alpha", "/r/Beta"},
        {"capitals first", "/r/Zed", "/r/alpha"},
        {"composed and decomposed compare alike", "/r/Cafe\u0301 A", "/r/Caf\u00e9 B"},
        // Scalar values, not UTF-16 units: U+FFFD sorts before U+1F600.
        {"beyond the basic plane", "/r/\uFFFD", "/r/\U0001F600"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair goes in both ways: in the expected order within one merge, and reversed over
        // two merges. An order that merely followed insertion would fail the second way.
        for (bool secondFirst : {false, true}) {
            Fixture f;
            auto library = f.make();
            if (secondFirst) {
                syncWait(library->remember({record(c.second, at(1))}));
                syncWait(library->remember({record(c.first, at(1))}));
            } else {
                syncWait(library->remember({record(c.first, at(1)), record(c.second, at(1))}));
            }
            EXPECT_EQ(folders(library->history()), (QStringList{c.first, c.second}));
        }
    }
}

TEST(RipLibraryHistory, AFailedSaveKeepsTheNewHistoryAndSaysSo) {
    Fixture f;
    // A plain file with the folder's name keeps the folder from being created, so the save fails
    // on whatever system the test runs and without changing permissions.
    QFile blocker(f.data); // a file where the data folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto library = f.make();
    syncWait(library->remember({record("/r/A", at(1))}));
    // A failed save doesn't undo the merge: the rip stays listed for this session, and the issue
    // tells that the file lacks it.
    EXPECT_EQ(folders(library->history()), QStringList{"/r/A"});
    ASSERT_TRUE(library->issue().has_value());
    EXPECT_TRUE(library->issue()->startsWith(QStringLiteral("Rip history couldn’t be saved. ")));
    EXPECT_GT(library->issue()->size(), QStringLiteral("Rip history couldn’t be saved. ").size());
}

TEST(RipLibraryHistory, ScanningFindsAnAlbumOrTheAlbumsOneLevelDown) {
    Fixture f;
    const QString root = f.dir.file("Music");
    makeAlbum(root + "/Artist A/Album 1", 1);
    makeAlbum(root + "/Artist A/Album 2", 2);
    makeAlbum(root + "/Album 3", 3);
    QDir().mkpath(root + "/Not an album");
    struct Case {
        const char *name;
        QString folder;
        qint64 count;
    };
    // The scan looks at the given folder and at its direct subfolders. From the root it finds
    // Album 3 and stops there: Artist A holds no report itself, and its two albums lie one level
    // deeper. A folder that doesn't exist counts as zero, not as an error.
    const std::vector<Case> cases = {
        {"an album folder", root + "/Album 3", 1},
        {"a folder of albums", root + "/Artist A", 2},
        {"albums two levels down are not searched", root, 1},
        {"a folder that doesn't exist", root + "/Missing", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without a data folder for each case, the albums saved by one case would be loaded by the
        // next, and the history size would no longer equal the number found.
        f.data = f.dir.file(QStringLiteral("data ") + QString::fromUtf8(c.name)); // a history of its own
        auto library = f.make();
        EXPECT_EQ(syncWait(library->scanHistory(c.folder)), c.count);
        EXPECT_EQ(qint64(library->history().size()), c.count);
    }
}

TEST(RipLibraryHistory, ImportSaysWhatItFound) {
    Fixture f;
    const QString albums = f.dir.file("Albums");
    makeAlbum(albums + "/One", 1);
    const QString deep = f.dir.file("Deep");
    makeAlbum(deep + "/Artist/Two", 2);
    auto library = f.make();
    // Set directly, which doesn't scan, so the history is still empty when the import begins. It
    // is also the folder where the import chooser must open.
    library->setDestination(albums);
    std::optional<RipLibrary::OpenPanel> panel;
    RipLibrary::OpenPanelCompletion complete;
    library->setOpenPanelPresenter([&](RipLibrary::OpenPanel p, RipLibrary::OpenPanelCompletion c) {
        panel = p;
        complete = c;
    });
    library->importHistory();
    ASSERT_TRUE(panel.has_value());
    EXPECT_EQ(panel->title, QStringLiteral("Import Rip History"));
    EXPECT_EQ(panel->message, QStringLiteral("Choose an album folder or the folder containing your ripped albums."));
    EXPECT_EQ(panel->prompt, QStringLiteral("Import History"));
    EXPECT_EQ(panel->directory, albums);
    EXPECT_TRUE(panel->chooseFolders);
    // Choosing a destination may create a folder, but an import reads rips that exist already, so
    // a new folder would be of no use.
    EXPECT_FALSE(panel->canCreateFolders);

    complete(albums);
    waitUntil([&] { return library->message().has_value(); });
    EXPECT_EQ(library->message(), QStringLiteral("Rip history updated."));
    EXPECT_EQ(library->history().size(), 1u);

    // Known rips only: still "updated", and nothing is written.
    library->setMessage(std::nullopt);
    ASSERT_TRUE(QFile::remove(library->historyFile()));
    library->historyImportChosen(albums);
    waitUntil([&] { return library->message().has_value(); });
    EXPECT_EQ(library->message(), QStringLiteral("Rip history updated."));
    EXPECT_FALSE(QFileInfo::exists(library->historyFile()));

    library->setMessage(std::nullopt);
    // Album Two lies two levels below the chosen folder, beyond the reach of the scan. The message
    // depends on what was found rather than on what was new, which is why the known rip above
    // still gave "updated".
    library->historyImportChosen(deep);
    waitUntil([&] { return library->message().has_value(); });
    EXPECT_EQ(library->message(), QStringLiteral("No verified CD rips were found in that folder."));
    EXPECT_EQ(library->history().size(), 1u);
}

TEST(RipLibraryHistory, AMergeBeforeStartUpHasLoadedTheHistoryAddsToIt) {
    // An import or a folder choice that ends before start-up has read the history file, or while
    // start-up is still on its way to it: the stored rips stay, in memory and in the file.
    using Trigger = std::function<void(RipLibrary &, const QString &)>;
    const Trigger import = [](RipLibrary &library, const QString &folder) { library.historyImportChosen(folder); };
    const Trigger choice = [](RipLibrary &library, const QString &folder) { library.destinationChosen(folder); };
    struct Case {
        const char *name;
        Trigger trigger;
        bool duringStartUp;
    };
    const std::vector<Case> cases = {
        {"import before start-up", import, false},
        {"import during start-up", import, true},
        {"folder choice before start-up", choice, false},
        {"folder choice during start-up", choice, true},
    };
    const RipLibrary::History stored = {record("/r/Old2", at(2)), record("/r/Old1", at(1))};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.writeHistory(QJsonDocument(AudioCDRipRecord::toJson(stored)).toJson(QJsonDocument::Compact)));
        const QString rips = f.dir.file("Rips");
        makeAlbum(rips + "/New", 3);
        auto library = f.make();
        RipLibrary &lib = *library;
        // Each kind of trigger ends differently. An import sets a message; a folder choice sets
        // the destination at once and lowers the scanning flag when it is done. The destination is
        // tested too because the flag alone is also false before a choice begins.
        auto triggerEnded = [&lib] { return lib.message().has_value() || (lib.destination() && !lib.scanningDestination()); };

        if (c.duringStartUp) {
            // Start-up has begun but isn't finished when the trigger runs, so both are heading for
            // the same history file. Whichever gets there first, neither may replace the other's
            // records.
            auto starting = library->start();
            c.trigger(*library, rips);
            syncWait(std::move(starting));
            waitUntil(triggerEnded);
        } else {
            c.trigger(*library, rips);
            waitUntil(triggerEnded);
            // The merge has loaded and saved the history by now. Start-up must not put the old
            // list in place of it.
            syncWait(library->start());
        }
        // The album is dated 3 and the stored records 2 and 1. Losing the stored rips would leave
        // only the first entry, losing the merge only the last two.
        const QStringList expected{rips + "/New", "/r/Old2", "/r/Old1"};
        EXPECT_EQ(folders(library->history()), expected);
        EXPECT_EQ(folders(readHistoryFile(library->historyFile())), expected);
        EXPECT_FALSE(library->issue().has_value());
    }
}

TEST(RipLibraryHistory, PreviousRipMatchesByDigestOrDiscID) {
    AudioCDDisc disc;
    disc.id.volume = QStringLiteral("/media/Audio CD");
    // The disc holds the raw bytes, 32 of them from 64 digits, while a record holds lower-case hex
    // text. Comparing them means writing the bytes as hex, which is why a record with a capital
    // digest doesn't match.
    disc.id.tableOfContents = QByteArray::fromHex(kTocA.toLatin1());
    disc.musicBrainzID = QStringLiteral("disc-id-1");
    AudioCDDisc withoutID = disc;
    withoutID.musicBrainzID.reset();

    struct Case {
        const char *name;
        AudioCDDisc disc;
        RipLibrary::History history;
        std::optional<QString> expected; // folder
    };
    // Either the digest or the disc ID is enough, and a conflict in one doesn't cancel a match in
    // the other. A disc without an ID doesn't match through the ID a record happens to have. Of
    // several matches the first in the list is returned, which is the newest as long as the
    // history is in its usual order.
    const std::vector<Case> cases = {
        {"digest matches though the disc ID differs", disc,
         {record("/r/A", at(1), kTocA, QStringLiteral("other"))}, QStringLiteral("/r/A")},
        {"disc ID matches", disc, {record("/r/A", at(1), kTocB, QStringLiteral("disc-id-1"))}, QStringLiteral("/r/A")},
        {"a disc without disc ID matches only by digest", withoutID,
         {record("/r/A", at(1), kTocB, QStringLiteral("disc-id-1"))}, std::nullopt},
        {"capital digest never matches", disc, {record("/r/A", at(1), kTocA.toUpper())}, std::nullopt},
        {"the newer of two", disc, {record("/r/New", at(2), kTocA), record("/r/Old", at(1), kTocA)},
         QStringLiteral("/r/New")},
        {"no record", disc, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto library = f.make();
        EXPECT_FALSE(library->previousRip().has_value()); // no disc
        // Puts the list in place as given, without a merge, so the order in each case is the order
        // that is searched.
        library->setHistory(c.history);
        library->setDisc(c.disc);
        const auto found = library->previousRip();
        EXPECT_EQ(found ? std::optional<QString>(found->folder) : std::nullopt, c.expected);
    }
}

TEST(RipLibraryHistory, AnUnreadableHistoryFileIsKeptAsideByTheFirstSave) {
    Fixture f;
    const QByteArray unreadable = "[{\"folder\": 3}]";
    ASSERT_TRUE(f.writeHistory(unreadable));
    // Takes the first name for a file kept aside, so the library has to move on to the next free
    // one.
    QFile older(f.data + "/Rip History (unreadable).json"); // from an earlier time: never replaced
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("older");
    older.close();

    auto library = f.make();
    syncWait(library->start());
    ASSERT_TRUE(library->issue().has_value());
    syncWait(library->remember({record("/r/A", at(1))}));
    // The second save meets a file that the first one wrote and that reads well. Keeping a file
    // aside again here would create "unreadable 3", whose absence is checked at the end.
    syncWait(library->remember({record("/r/B", at(2))}));
    EXPECT_EQ(readHistoryFile(library->historyFile()), library->history());
    QFile kept(f.data + "/Rip History (unreadable 2).json");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), unreadable);
    ASSERT_TRUE(older.open(QIODevice::ReadOnly));
    EXPECT_EQ(older.readAll(), QByteArray("older"));
    EXPECT_FALSE(QFileInfo::exists(f.data + "/Rip History (unreadable 3).json"));
}

TEST(RipLibraryHistory, AHistoryFileThatFailedToLoadIsMergedByTheFirstSaveWhenItReadsThen) {
    // The load fails once (here: a symbolic link where the file should be, which is never
    // followed); the first save finds the file again, or still cannot read it.
    const RipLibrary::History stored = {record("/r/Old3", at(3)), record("/r/Old2", at(2)), record("/r/Old1", at(1))};
    const QByteArray storedBytes = QJsonDocument(AudioCDRipRecord::toJson(stored)).toJson(QJsonDocument::Compact);
    for (const bool readsAtTheSave : {true, false}) {
        SCOPED_TRACE(readsAtTheSave ? "reads at the save" : "still unreadable at the save");
        Fixture f;
        QDir().mkpath(f.data);
        const QString elsewhere = f.dir.write("elsewhere.json", storedBytes);
        const QString path = f.data + "/Rip History.json";
        // The link points to a perfectly readable history, so the load fails because of the link
        // and not because of the content.
        ASSERT_TRUE(QFile::link(elsewhere, path));

        auto library = f.make();
        syncWait(library->start());
        ASSERT_TRUE(library->issue().has_value());
        EXPECT_TRUE(library->issue()->startsWith(QStringLiteral("Rip history couldn’t be read. ")));
        EXPECT_TRUE(library->history().empty());

        if (readsAtTheSave) {
            // Removes the link, not the file it points to, and then puts a regular copy in its
            // place. From here on the path reads normally, though the library has already reported
            // its failure.
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_TRUE(QFile::copy(elsewhere, path));
        }
        // This save can't simply write the list in memory, which lacks the stored rips after the
        // failed load. It reads the file once more: if that works, the four rips are merged; if
        // not, the file is moved aside before the new one is written.
        syncWait(library->remember({record("/r/New", at(4))}));
        const QStringList everything{"/r/New", "/r/Old3", "/r/Old2", "/r/Old1"};
        if (readsAtTheSave) {
            EXPECT_EQ(folders(library->history()), everything);
            EXPECT_FALSE(QFileInfo::exists(f.data + "/Rip History (unreadable).json"));
        } else {
            EXPECT_EQ(folders(library->history()), QStringList{"/r/New"});
            // What was kept is the link itself, not a copy of its target, and the new history is a
            // regular file at the old path.
            EXPECT_TRUE(QFileInfo(f.data + "/Rip History (unreadable).json").isSymLink());
        }
        EXPECT_EQ(readHistoryFile(path), library->history());
        EXPECT_FALSE(QFileInfo(path).isSymLink());

        // Later saves write the list alone: the file reads now.
        syncWait(library->remember({record("/r/Newest", at(5))}));
        EXPECT_EQ(readHistoryFile(path), library->history());
        // Counts hidden files too, so a temporary file left behind by a save would be noticed. One
        // is the history alone; two is the history and the link kept aside.
        EXPECT_EQ(QDir(f.data).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), readsAtTheSave ? 1 : 2);
        EXPECT_EQ(test::readFile(elsewhere), storedBytes); // a link is never written through
    }
}

TEST(RipLibraryHistory, AFileWithABadRecordIsKeptAsideAndItsGoodRecordsSaved) {
    Fixture f;
    QJsonArray array = AudioCDRipRecord::toJson({record("/r/Old2", at(2)), record("/r/Bad", at(1)), record("/r/Old1", at(0))});
    // The damaged record stands between two good ones, so the test also shows that reading goes on
    // after a failure instead of stopping there.
    QJsonObject bad = array[1].toObject();
    bad.insert("date", QStringLiteral("yesterday"));
    array[1] = bad;
    const QByteArray original = QJsonDocument(array).toJson();
    ASSERT_TRUE(f.writeHistory(original));
    const QString path = f.data + "/Rip History.json";

    auto library = f.make();
    syncWait(library->start());
    EXPECT_EQ(folders(library->history()), (QStringList{"/r/Old2", "/r/Old1"}));
    EXPECT_EQ(library->issue(),
              QStringLiteral("Rip history couldn’t be read. 1 of 3 records couldn’t be read; the others were loaded."));

    syncWait(library->remember({record("/r/New", at(3))}));
    const QStringList expected{"/r/New", "/r/Old2", "/r/Old1"};
    EXPECT_EQ(folders(library->history()), expected);
    EXPECT_EQ(folders(readHistoryFile(path)), expected);
    // Byte for byte the file as it was, with the bad record still in it. The saved history has
    // only the records that could be read, so this copy is the one place where the third remains.
    EXPECT_EQ(test::readFile(f.data + "/Rip History (unreadable).json"), original);

    // The copy is made once.
    syncWait(library->remember({record("/r/Newer", at(4))}));
    EXPECT_EQ(readHistoryFile(path), library->history());
    EXPECT_EQ(test::readFile(f.data + "/Rip History (unreadable).json"), original);
    EXPECT_FALSE(QFileInfo::exists(f.data + "/Rip History (unreadable 2).json"));
}

// Files that an editor, a full disk or a crash left damaged: three good records and one that
// cannot be read, each in its own way.
struct HostileHistory {
    const char *name;
    QByteArray file;
    QStringList readable; // in file order
    QString lost;         // the problem's first sentence
};

std::vector<HostileHistory> hostileHistories() {
    const RipLibrary::History good = {record("/r/Good3", at(3)), record("/r/Good2", at(2)), record("/r/Good1", at(1))};
    const QStringList goodFolders = folders(good);
    QByteArray text[3];
    // Each record is written as an array of one, then the closing and the opening bracket are cut
    // off: "[{...}]" becomes "{...}". The bare objects can then be joined with damaged bytes
    // between them.
    for (int i = 0; i < 3; ++i)
        text[i] = QJsonDocument(QJsonArray{good[i].toJson()}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
    // The damage goes after the first good record and before the other two, so a reader that gives
    // up at the first error returns one record instead of three.
    const auto array = [&](const QByteArray &middle) {
        return "[" + text[0] + "," + middle + "," + text[1] + "," + text[2] + "]";
    };
    AudioCDRipRecord titled = record("/r/Bad", at(4));
    // The title gets a placeholder because a QString can't carry broken UTF-8 into the JSON. The
    // two bytes are swapped in after encoding; neither 0xFF nor 0xFE can occur in valid UTF-8.
    titled.title = QStringLiteral("Bad ##");
    QByteArray badTitle = QJsonDocument(QJsonArray{titled.toJson()}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
    badTitle.replace("##", "\xff\xfe");
    // Balanced brackets, so the text is well formed, but nested deeper than Qt's JSON parser
    // accepts. The reader has to step over it without failing on the whole file.
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    const QByteArray all = "[" + text[0] + "," + text[1] + "," + text[2] + "]";
    const QByteArray fourth = QJsonDocument(QJsonArray{record("/r/Cut", at(0)).toJson()}).toJson(QJsonDocument::Compact);
    const QString one = QStringLiteral("1 record in the rip history couldn’t be read.");
    const QString some = QStringLiteral("Some records in the rip history couldn’t be read: ");
    // Damage confined to one element is counted as a record; damage outside the records is counted
    // in bytes, and a file that ends too early is said to be cut short. The two truncated cases
    // differ by the bracket in front of the half record: the first keeps it and reports one
    // damaged byte, the second begins at the brace and reports none.
    return {
        {"two bytes that are not UTF-8 in one title", array(badTitle), goodFolders, one},
        {"a record nested 5,000 deep", array("{\"folder\":" + deep + "}"), goodFolders, one},
        {"an array nested 5,000 deep", array(deep), goodFolders, one},
        // `fourth` is an array of its own: its bracket is one byte out of place.
        {"a truncated tail", all.chopped(1) + "," + fourth.left(fourth.size() / 2), goodFolders,
         some + QStringLiteral("1 byte of the file is damaged, and it is cut short.")},
        {"a truncated record", all.chopped(1) + "," + fourth.mid(1, fourth.size() / 2), goodFolders,
         some + QStringLiteral("the file is cut short.")},
        {"a NUL after the closing bracket", all + QByteArray(1, '\0'), goodFolders,
         some + QStringLiteral("1 byte of the file is damaged.")},
        {"an empty array and more bytes", "[] " + all, goodFolders, some + QStringLiteral("1 byte of the file is damaged.")},
        {"an empty array and another array", "[][1]", {}, some + QStringLiteral("3 bytes of the file are damaged.")},
    };
}

TEST(RipLibraryHistory, ADamagedFileKeepsEveryReadableRecordAndTheOriginalAside) {
    for (const HostileHistory &c : hostileHistories()) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.writeHistory(c.file));
        const QString path = f.data + "/Rip History.json";
        {
            // Lives in a block of its own, so this library is gone before the second one opens the
            // same data folder.
            auto library = f.make();
            syncWait(library->start());
            EXPECT_EQ(folders(library->history()), c.readable);
            EXPECT_EQ(test::readFile(path), c.file); // reading rewrites nothing
            ASSERT_TRUE(library->historyProblem().has_value());
            EXPECT_GE(library->historyProblem()->unreadRecords, 1);
            // Loading finds the problem but moves nothing. The name is filled in by the first
            // save, because until then the original is still at its usual path.
            EXPECT_FALSE(library->historyProblem()->keptAs.has_value());

            syncWait(library->remember({record("/r/New", at(9))}));
            // The new record is dated 9 and goes in front. The readable ones follow in file order,
            // which is already newest first.
            const QStringList expected = QStringList{"/r/New"} + c.readable;
            EXPECT_EQ(folders(library->history()), expected);
            EXPECT_EQ(folders(readHistoryFile(path)), expected);
            EXPECT_EQ(test::readFile(f.data + "/Rip History (unreadable).json"), c.file);
            ASSERT_TRUE(library->historyProblem().has_value());
            EXPECT_EQ(library->historyProblem()->keptAs, f.data + "/Rip History (unreadable).json");
            EXPECT_EQ(library->historyProblem()->text(),
                      c.lost + QStringLiteral(" The original file was kept as “Rip History (unreadable).json”."))
                << library->historyProblem()->text().toStdString();
        }
        // The next start reads the saved file in full.
        auto again = f.make();
        syncWait(again->start());
        EXPECT_EQ(folders(again->history()), QStringList{"/r/New"} + c.readable);
        EXPECT_FALSE(again->issue().has_value());
        EXPECT_FALSE(again->historyProblem().has_value());
    }
}

TEST(RipLibraryHistory, AFileThatCannotBeKeptAsideIsNotReplaced) {
    Fixture f;
    const QByteArray original = "[{\"folder\": 3}]";
    ASSERT_TRUE(f.writeHistory(original));
    // Takes the names the library would try, from the one without a number up to "unreadable 100".
    // With all of them in use there is no place to keep the original.
    for (int n = 1; n <= 100; ++n) {
        const QString name = n == 1 ? QStringLiteral("Rip History (unreadable).json")
                                    : QStringLiteral("Rip History (unreadable %1).json").arg(n);
        f.dir.write("data/" + name, {});
    }
    auto library = f.make();
    syncWait(library->start());
    syncWait(library->remember({record("/r/New", at(1))}));
    EXPECT_EQ(folders(library->history()), QStringList{"/r/New"});
    ASSERT_TRUE(library->issue().has_value());
    EXPECT_TRUE(library->issue()->startsWith(QStringLiteral("Rip history couldn’t be saved. ")));
    // With nowhere to keep the original, the save is given up rather than overwriting it. The new
    // rip stays in memory, and the problem names no kept file.
    EXPECT_EQ(test::readFile(f.data + "/Rip History.json"), original);
    ASSERT_TRUE(library->historyProblem().has_value());
    EXPECT_FALSE(library->historyProblem()->keptAs.has_value());
}

TEST(RipLibraryHistory, AHistoryProblemNamesTheFileKeptAsideAndGoesWhenDismissed) {
    // The whole file fails: the problem names the reason, then the file kept aside; dismissing it
    // also takes away the problem line that says the same.
    Fixture f;
    // Valid JSON, but an object instead of an array, so the whole file is refused rather than
    // single records.
    ASSERT_TRUE(f.writeHistory("{}"));
    auto library = f.make();
    syncWait(library->start());
    ASSERT_TRUE(library->historyProblem().has_value());
    const QString reason = QStringLiteral("The rip history couldn’t be read. The data couldn’t be read because it "
                                          "isn’t in the correct format.");
    EXPECT_EQ(library->historyProblem()->text(),
              reason + QStringLiteral(" The original file will be kept aside when the history is next saved."));
    // The issue line and the problem share this text. That is how dismissing the problem can clear
    // the issue that says the same.
    EXPECT_EQ(library->issue(), library->historyProblem()->line);

    syncWait(library->remember({record("/r/New", at(1))}));
    ASSERT_TRUE(library->historyProblem().has_value());
    // The reason stays, and the second sentence changes from what will happen to what was done,
    // with the name under which the file can be found.
    EXPECT_EQ(library->historyProblem()->text(),
              reason + QStringLiteral(" The original file was kept as “Rip History (unreadable).json”."));
    library->dismissHistoryProblem();
    EXPECT_FALSE(library->historyProblem().has_value());
    EXPECT_FALSE(library->issue().has_value());
}

TEST(RipLibraryHistory, AMergeBeforeStartUpKeepsRecordsGivenDirectly) {
    // Records given through setHistory before the file is loaded stay, beside the stored ones and
    // the merged ones, in memory and in the file.
    Fixture f;
    ASSERT_TRUE(
        f.writeHistory(QJsonDocument(AudioCDRipRecord::toJson({record("/r/Stored", at(1))})).toJson(QJsonDocument::Compact)));

    auto library = f.make();
    // The history file hasn't been read yet at this point, so the list in memory isn't the stored
    // one. The merge below has to read the file first and join three sources: given, stored and
    // merged.
    library->setHistory({record("/r/Given", at(2))});
    syncWait(library->remember({record("/r/Merged", at(3))}));
    const QStringList expected{"/r/Merged", "/r/Given", "/r/Stored"};
    EXPECT_EQ(folders(library->history()), expected);
    EXPECT_EQ(folders(readHistoryFile(library->historyFile())), expected);
    // Loading again here must neither bring duplicates nor drop the records that came from
    // elsewhere.
    syncWait(library->start());
    EXPECT_EQ(folders(library->history()), expected);
    EXPECT_FALSE(library->issue().has_value());
}

TEST(RipLibraryStart, RemovesLeftoversOfInterruptedHistorySaves) {
    Fixture f;
    const QByteArray stored = QJsonDocument(AudioCDRipRecord::toJson({record("/r/A", at(1))})).toJson();
    ASSERT_TRUE(f.writeHistory(stored));
    f.dir.write("data/.Rip History.json.tmp-Ab12cZ", stored.left(10)); // a save cut short
    // The user's own files that merely look alike, and shapes the saves never make.
    const QStringList kept = {".Rip History.json.tmp-x", ".Rip History.json.tmp-Ab12cZ9", ".Rip History.json.tmp-Ab_2cZ",
                              ".notes.txt.tmp-q1w2e3", ".my settings backup.tmp-202412", ".Rip History.json.tmp-"};
    for (const QString &name : kept)
        f.dir.write("data/" + name, "x");
    f.dir.write("data/Cleanup/.Rip History.json.tmp-abcdef", "x"); // not in the data folder itself
    f.dir.write("target", "kept");
    // The name fits the pattern, so only its being a link protects it; the folder made next is the
    // same test for a directory. The target is checked as well, in case a removal followed the
    // link.
    ASSERT_TRUE(QFile::link(f.dir.file("target"), f.data + "/.Rip History.json.tmp-link01"));
    QDir().mkpath(f.data + "/.Rip History.json.tmp-fold01");

    auto library = f.make();
    syncWait(library->start());
    EXPECT_FALSE(QFileInfo::exists(f.data + "/.Rip History.json.tmp-Ab12cZ"));
    for (const QString &name : kept)
        EXPECT_TRUE(QFileInfo::exists(f.data + "/" + name)) << name.toStdString();
    EXPECT_TRUE(QFileInfo::exists(f.data + "/Cleanup/.Rip History.json.tmp-abcdef"));
    EXPECT_TRUE(QFileInfo(f.data + "/.Rip History.json.tmp-link01").isSymLink());
    EXPECT_TRUE(QFileInfo(f.data + "/.Rip History.json.tmp-fold01").isDir());
    EXPECT_EQ(test::readFile(f.dir.file("target")), QByteArray("kept"));
    EXPECT_EQ(folders(library->history()), QStringList{"/r/A"});
    EXPECT_FALSE(library->issue().has_value());
}

TEST(RipLibraryDestination, TheDefaultChooserIsANonModalFolderDialog) {
    Fixture f;
    // No presenter is set here, so the library falls back on its own dialog. The call that opens
    // it returns while the dialog is still showing, which is what lets the test inspect it.
    auto library = f.make();
    library->setDestination(f.dir.path());
    library->chooseDestination();
    QFileDialog *dialog = nullptr;
    // The library doesn't hand out its dialog, so it is looked up among the open windows. The
    // visibility check skips dialogs left over in a hidden state.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *candidate = qobject_cast<QFileDialog *>(widget); candidate && candidate->isVisible())
            dialog = candidate;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose a Folder for Ripped CDs"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Choose Folder"));
    EXPECT_EQ(dialog->directory().absolutePath(), f.dir.path());
    EXPECT_FALSE(dialog->isModal());
    // Rejecting counts as a cancelled choice. Processing events afterwards lets anything queued by
    // the close run before the check that the destination is unchanged and no scan has begun.
    dialog->reject();
    QCoreApplication::processEvents();
    EXPECT_EQ(library->destination(), f.dir.path());
    EXPECT_FALSE(library->scanningDestination());
}
