// Following the mounted audio CDs, selecting one, and ejecting.
#include "library/RipLibrary.h"

#include "common/Async.h"
#include "common/BlockingAudioWork.h"
#include "common/Digest.h"
#include "common/Errors.h"
#include "common/HttpClient.h"
#include "model/InspectorDiscSource.h"
#include "support/FakeSystem.h"
#include "support/FakeVolume.h"
#include "support/HistoryRecords.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <future>

using namespace tavro;

namespace {

// What the fake eject function does and saw.
struct EjectScript {
    // Dereferenced without a check when an eject succeeds and `unmounts` is set, so the fixture
    // fills it in before the library exists.
    test::FakeSystem *system = nullptr;
    std::optional<bool> answer = true; // none: fail with EBUSY
    bool unmounts = true;              // a true answer also takes the volume away
    // Every requested eject in order, recorded before the outcome is decided, so refused and
    // failing ones are included.
    std::vector<AudioCDIdentity> calls;
    // Taken at the start of the call, which shows whether the library marks itself busy before it
    // asks for the eject rather than after.
    bool busyDuringCall = false;
    // Stays null until the library has been constructed, since the eject function is itself an
    // argument of that constructor.
    RipLibrary *library = nullptr;
};

// Both parameters are taken by value, so the coroutine holds its own copies across the suspension
// and does not depend on the caller's variables.
Task<bool> fakeEject(std::shared_ptr<EjectScript> script, AudioCDIdentity identity) {
    script->calls.push_back(identity);
    if (script->library)
        script->busyDuringCall = script->library->busy();
    // The short pause makes the call really suspend, so the caller gets to see the state in the
    // middle of an eject.
    auto pause = sleepFor(std::chrono::milliseconds(1), CancellationToken());
    co_await pause;
    // Failure is decided before the volume is touched, so neither an error nor a false answer
    // takes the disc out of the fake system.
    if (!script->answer)
        throw PosixError(EBUSY);
    if (*script->answer && script->unmounts)
        script->system->unmount(identity.volume);
    co_return *script->answer;
}

// MusicBrainz that never answers: a lookup runs until it is cancelled, and nothing leaves the machine.
Task<HttpResponse> silentDownload(HttpRequest, CancellationToken token) {
    // The wait is tied to the token, so cancelling the lookup ends it at once instead of after an
    // hour.
    auto wait = sleepFor(std::chrono::hours(1), token);
    co_await wait;
    co_return HttpResponse();
}

// Pauses take no time here, but a cancelled token is still noticed, so code that sleeps between
// steps can still be stopped.
Task<void> noSleep(std::chrono::nanoseconds, CancellationToken token) {
    token.check();
    co_return;
}

// Processes events until the condition holds, for at most 10 s. ASSERT_FALSE leaves just this
// function, so after a time-out the calling test is marked as failed but carries on with its next
// line.
void waitUntil(const std::function<bool()> &condition) {
    QDeadlineTimer deadline(10000);
    while (!condition()) {
        ASSERT_FALSE(deadline.hasExpired()) << "timed out";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Holds the fake system, the eject script and the library under test. Members are destroyed in
// reverse order, so the library goes first, while the system, the script and the folder it works
// with still exist. Keep it declared last.
struct Fixture {
    test::TempDir dir;
    test::FakeSystem system;
    std::shared_ptr<EjectScript> script = std::make_shared<EjectScript>();
    std::unique_ptr<RipLibrary> library;

    Fixture() {
        script->system = &system;
        auto settings = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
        // The local copy lets the lambda share ownership of the script without capturing the
        // fixture.
        auto state = script;
        library = std::make_unique<RipLibrary>(settings, dir.file(QStringLiteral("data")),
                                               [state](AudioCDIdentity id) { return fakeEject(state, id); });
        // The script can point back to the library only now that it exists.
        script->library = library.get();
        // These have to be in place before the first refresh, because selecting a disc starts a
        // lookup, which would otherwise use the library's own download function.
        RipLibrary::LookupServices services;
        services.download = &silentDownload;
        services.sleep = &noSleep;
        library->setLookupServices(services);
    }

    // Runs before any member is destroyed, so a lookup still waiting in silentDownload is ended
    // while the library is alive.
    ~Fixture() { stopLookup(); }

    // Ends the running lookup as a selection change does.
    void stopLookup() {
        // Works on a copy of the handle: cancel, then process events until the task has really
        // ended, and only then clear the library's fields. Clearing first would leave a cancelled
        // task that could still run into a later step of the test.
        if (auto task = library->metadataTask()) {
            task->cancel();
            waitUntil([&] { return task->isFinished(); });
        }
        library->setMetadataTask(std::nullopt);
        library->setLookupAttempt(std::nullopt);
    }

    // A mounted audio CD "name" with tracks of these lengths in sectors.
    test::FakeVolume mount(const QString &name, std::vector<qint64> sectors) {
        // The folder's name is the volume's name, which the library shows as the album title as
        // long as nothing better is known.
        auto volume = test::FakeVolume::create(dir.file(name), test::FakeDisc::audio(sectors));
        system.mountAudioCD(volume.path());
        return volume;
    }

    // None when no disc is selected, so tests can compare the selection in one step without
    // dereferencing an empty value.
    std::optional<AudioCDIdentity> current() const {
        return library->disc() ? std::optional<AudioCDIdentity>(library->disc()->id) : std::nullopt;
    }
    // Paths in the library's own order, so a comparison also checks the sorting.
    QStringList volumes() const {
        QStringList result;
        for (const auto &d : library->discs())
            result << d.id.volume;
        return result;
    }
};

} // namespace

TEST(RipLibraryDiscs, RescanListsTheDiscsGivesMountIDsAndSelectsTheFirst) {
    Fixture f;
    // Mounted in the reverse of the expected order. Finder order compares the numbers, so 9 comes
    // before 10, whereas comparing character by character would put "Audio CD 10" first.
    auto b = f.mount("Audio CD 10", {300, 400});
    auto a = f.mount("Audio CD 9", {500});
    syncWait(f.library->refresh());
    EXPECT_FALSE(f.library->scanning());
    EXPECT_EQ(f.volumes(), (QStringList{a.path(), b.path()})); // Finder order
    ASSERT_EQ(f.library->mountedDiscs().size(), 2u);
    const auto ids = f.library->mountedDiscs();
    // Two discs found by the same scan must still get different mount IDs.
    EXPECT_NE(ids.begin()->second, std::next(ids.begin())->second);
    ASSERT_TRUE(f.library->disc().has_value());
    EXPECT_EQ(f.library->disc()->id.volume, a.path());
    EXPECT_EQ(f.library->album(), QStringLiteral("Audio CD 9"));
    EXPECT_EQ(f.library->tracks(), f.library->disc()->tracks);

    // A rescan that finds the current disc again keeps it and its edited details, and the mount IDs.
    f.library->setAlbum(QStringLiteral("Edited"));
    f.library->setMessage(QStringLiteral("kept"));
    syncWait(f.library->refresh());
    EXPECT_EQ(f.library->album(), QStringLiteral("Edited"));
    EXPECT_EQ(f.library->message(), QStringLiteral("kept"));
    EXPECT_EQ(f.library->mountedDiscs(), ids);
    // Counts the rescans that were begun, two so far, even though the second one changed nothing.
    EXPECT_EQ(f.library->scanID(), 2);
}

TEST(RipLibraryDiscs, ADiscThatLeavesLosesItsMountIDAndAttemptsAndComesBackAnew) {
    Fixture f;
    auto a = f.mount("Audio CD", {500});
    auto b = f.mount("Audio CD 1", {300});
    syncWait(f.library->refresh());
    const AudioCDIdentity idA = f.library->discs()[0].id;
    const AudioCDIdentity idB = f.library->discs()[1].id;
    // Copied now, since the entry is gone from the map once the disc leaves.
    const QUuid firstMount = f.library->mountedDiscs().at(idA);
    // Both discs get an attempt, so the test can tell removing the departed disc's entry from
    // clearing the whole set.
    f.library->insertAutoRipAttempt(idA);
    f.library->insertAutoRipAttempt(idB);

    // The current disc goes: the first remaining disc becomes current, with its own details.
    f.library->setAlbum(QStringLiteral("Edited"));
    f.system.unmount(a.path());
    syncWait(f.library->refresh());
    EXPECT_EQ(f.volumes(), QStringList{b.path()});
    EXPECT_EQ(f.current(), idB);
    EXPECT_EQ(f.library->album(), QStringLiteral("Audio CD 1"));
    EXPECT_FALSE(f.library->mountedDiscs().contains(idA));
    EXPECT_EQ(f.library->autoRipAttempts(), RipLibrary::IdentitySet{idB});

    // The same folder gives an identity equal to the old one, so the identity cannot tell the two
    // insertions apart. The mount ID can, and it has to be a new one; the forgotten attempt lets
    // the disc count as not yet tried.
    f.system.mountAudioCD(a.path());
    syncWait(f.library->refresh());
    ASSERT_TRUE(f.library->mountedDiscs().contains(idA));
    EXPECT_NE(f.library->mountedDiscs().at(idA), firstMount);
    EXPECT_FALSE(f.library->autoRipAttempts().contains(idA));
    EXPECT_EQ(f.current(), idB); // the current disc stays

    // No disc at all: everything empties and the details reset.
    f.system.unmount(a.path());
    f.system.unmount(b.path());
    // Set just before the rescan, to show that losing the last disc also clears the problem line.
    f.library->setIssue(QStringLiteral("problem"));
    syncWait(f.library->refresh());
    EXPECT_TRUE(f.library->discs().empty());
    EXPECT_TRUE(f.library->mountedDiscs().empty());
    EXPECT_TRUE(f.library->autoRipAttempts().empty());
    EXPECT_FALSE(f.library->disc().has_value());
    EXPECT_EQ(f.library->album(), QString());
    EXPECT_TRUE(f.library->tracks().empty());
    EXPECT_FALSE(f.library->issue().has_value());
}

TEST(RipLibraryDiscs, AHistoryProblemOutlastsTheDiscEventsUntilDismissed) {
    // A history file with one record that cannot be read among three that can, and a disc in the
    // drive at start-up: selecting the disc and its lookup reset the problem line.
    Fixture f;
    QJsonArray records = test::albumRecordsJson(3);
    // Placed at index 1, between good records, so the reader has to go on past it: three records
    // are read and one is counted as unread.
    records.insert(1, QJsonObject{{QStringLiteral("folder"), 3},
                                  {QStringLiteral("title"), QStringLiteral("Three")},
                                  {QStringLiteral("date"), 1},
                                  {QStringLiteral("trackCount"), 1}});
    // The same folder that the fixture passed to the library, so the file has to be complete
    // before start() is called below.
    const QString data = f.dir.file(QStringLiteral("data"));
    // Opening a file for writing does not create missing folders, so the open would fail without
    // this.
    QDir().mkpath(data);
    QFile file(data + QStringLiteral("/Rip History.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(records).toJson(QJsonDocument::Compact));
    // Closing writes out what is still buffered; otherwise the library could find an incomplete
    // file.
    file.close();
    auto a = f.mount("Audio CD", {500});
    auto b = f.mount("Audio CD 1", {300});

    syncWait(f.library->start());
    ASSERT_TRUE(f.current().has_value());
    EXPECT_EQ(f.library->history().size(), 3u);
    ASSERT_TRUE(f.library->historyProblem().has_value());
    EXPECT_EQ(f.library->historyProblem()->unreadRecords, 1);
    EXPECT_EQ(f.library->historyProblem()->text(),
              QStringLiteral("1 record in the rip history couldn’t be read. The original file will be kept aside "
                             "when the history is next saved."));
    // A copy to compare with after the events below.
    const auto problem = f.library->historyProblem();

    // Goes through the events that reset the ordinary problem line: selecting, a new lookup,
    // selecting back, and a rescan after a disc has gone. The history problem is held separately
    // and must come through unchanged.
    f.library->select(f.library->discs()[1].id);
    f.library->setIssue(QStringLiteral("A lookup failed."));
    f.library->lookup();
    f.library->select(f.library->discs()[0].id);
    f.system.unmount(b.path());
    syncWait(f.library->refresh());
    EXPECT_EQ(f.library->historyProblem(), problem);

    f.library->setIssue(QStringLiteral("Something else."));
    f.library->dismissHistoryProblem();
    EXPECT_FALSE(f.library->historyProblem().has_value());
    EXPECT_EQ(f.library->issue(), QStringLiteral("Something else.")); // not the history's own line
    Q_UNUSED(a);
}

TEST(RipLibraryDiscs, WhileBusyTheSelectionStays) {
    Fixture f;
    auto a = f.mount("Audio CD", {500});
    syncWait(f.library->refresh());
    const auto id = f.current();
    // A rescan during a rip still updates the lists, but must not take away the current disc.
    // Afterwards the lists are empty while the selection still names a disc that is in neither.
    f.library->setBusy(true);
    f.system.unmount(a.path());
    syncWait(f.library->refresh());
    EXPECT_TRUE(f.library->discs().empty());
    EXPECT_TRUE(f.library->mountedDiscs().empty());
    EXPECT_EQ(f.current(), id);
    f.library->select(std::nullopt); // ignored while busy
    EXPECT_EQ(f.current(), id);
}

TEST(RipLibraryDiscs, OnlyTheLatestOfOverlappingRescansIsApplied) {
    Fixture f;
    // The order on the disc queue is: the gate, the first scan, the unmount, the second scan. The
    // first scan therefore finds the disc and the second finds none, although both were requested
    // before either could run.
    auto a = f.mount("Audio CD", {500});
    // Hold the disc queue so that both rescans wait; between their jobs the disc goes away.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the job, which waits on the queue's thread until the test
    // opens the gate.
    std::shared_future<void> open = gate->get_future().share();
    BlockingAudioWork::disc().submit([open] { open.wait(); });
    // Connected before the first rescan, so that no change of the list or of the scanning state is
    // missed.
    QSignalSpy discs(f.library.get(), &RipLibrary::discsChanged);
    QSignalSpy scanning(f.library.get(), &RipLibrary::scanningChanged);
    auto first = TaskHandle<>::start([&f](CancellationToken) { return f.library->refresh(); });
    test::FakeSystem *system = &f.system;
    const QString path = a.path();
    // Has to be submitted between the two refresh calls, because its place in the queue decides
    // what each scan sees.
    BlockingAudioWork::disc().submit([system, path] { system->unmount(path); });
    auto second = TaskHandle<>::start([&f](CancellationToken) { return f.library->refresh(); });
    // The number goes up when a rescan begins, not when its result arrives. That is how the first
    // result can be recognised as outdated: it belongs to number 1 while the latest is 2.
    EXPECT_EQ(f.library->scanID(), 2);
    EXPECT_TRUE(f.library->scanning());
    gate->set_value();
    waitUntil([&] { return first.isFinished() && second.isFinished(); });
    // The first scan saw the disc, but its result was dropped.
    EXPECT_EQ(discs.count(), 0);
    EXPECT_TRUE(f.library->discs().empty());
    // The dropped scan must not report a change of its own: one signal covers both rescans.
    EXPECT_EQ(scanning.count(), 1);
    EXPECT_FALSE(f.library->scanning());
}

TEST(RipLibraryDiscs, UnmountReportsForgetTheVolumeAndEndAStaleLookup) {
    Fixture f;
    auto a = f.mount("Audio CD", {500});
    syncWait(f.library->refresh());
    const AudioCDIdentity id = *f.current();
    f.library->insertAutoRipAttempt(id);

    // The selection started the disc's lookup. Other volumes change nothing; the unmount of the
    // disc whose lookup runs ends the selection at once.
    ASSERT_EQ(f.library->lookupAttempt(), 1);
    // Copied, because the library gives up its own handle when the selection ends, and the token
    // is checked after that.
    auto lookup = *f.library->metadataTask();
    f.library->volumeDidUnmount(f.dir.file(QStringLiteral("Other")));
    EXPECT_EQ(f.current(), id);
    EXPECT_EQ(f.library->mountedDiscs().size(), 1u);
    EXPECT_EQ(f.library->autoRipAttempts().size(), 1u);
    // The same folder spelled differently. The path has to be normalised before it is compared, or
    // the report would match no disc.
    f.library->volumeDidUnmount(a.path() + QStringLiteral("/."));
    EXPECT_TRUE(f.library->mountedDiscs().empty());
    EXPECT_TRUE(f.library->autoRipAttempts().empty());
    EXPECT_FALSE(f.library->disc().has_value());
    EXPECT_FALSE(f.library->lookupAttempt().has_value());
    EXPECT_TRUE(lookup.token().isCancelled());

    // Without a running lookup the current disc stays until the rescan.
    syncWait(f.library->refresh());
    f.stopLookup();
    // Now just the mount ID goes at once. With no lookup to end, the selection is left for the
    // next rescan to settle.
    f.library->volumeDidUnmount(a.path());
    EXPECT_TRUE(f.library->mountedDiscs().empty());
    EXPECT_EQ(f.current(), id);
}

TEST(RipLibrarySelect, ResetsTheDetailsToTheDiscsOwn) {
    Fixture f;
    f.mount("Audio CD", {500});
    auto b = f.mount("Audio CD 1", {300, 200});
    syncWait(f.library->refresh());
    const AudioCDIdentity idA = f.library->discs()[0].id;
    const AudioCDIdentity idB = f.library->discs()[1].id;

    // Reselecting the current disc does nothing, even after edits.
    f.library->setAlbum(QStringLiteral("Edited"));
    f.library->setDiscNumber(3);
    f.library->select(idA);
    EXPECT_EQ(f.library->album(), QStringLiteral("Edited"));
    EXPECT_EQ(f.library->discNumber(), 3);

    // Another disc: lookup state, edition, cover and status lines reset, its details shown, and
    // its own lookup started.
    f.stopLookup();
    // Sleeps for far longer than the test takes, so it can finish in time only by being cancelled.
    auto lookupTask = TaskHandle<>::start([](CancellationToken token) -> Task<void> {
        auto wait = sleepFor(std::chrono::seconds(30), token);
        co_await wait;
    });
    f.library->setMetadataTask(lookupTask);
    f.library->setLookupAttempt(1);
    // From here on each field that a selection should reset gets a value different from its empty
    // state, so a forgotten reset shows up below.
    AudioCDMetadata edition;
    edition.releaseID = QUuid::createUuid();
    f.library->setEditions({edition});
    f.library->setEditionID(edition.releaseID);
    f.library->setManuallyMatchedEdition(true);
    f.library->setArtwork(f.dir.file(QStringLiteral("chosen.jpg")));
    f.library->setLoadingArtwork(true);
    f.library->setArtist(QStringLiteral("Someone"));
    f.library->setMessage(QStringLiteral("m"));
    f.library->setIssue(QStringLiteral("i"));
    f.library->setLastOutput(QStringLiteral("/out"));
    f.library->select(idB);
    EXPECT_TRUE(lookupTask.token().isCancelled());
    ASSERT_TRUE(f.library->metadataTask().has_value());
    // Different tokens prove that the selected disc has a lookup of its own and did not inherit
    // the cancelled one.
    EXPECT_FALSE(f.library->metadataTask()->token() == lookupTask.token());
    EXPECT_EQ(f.library->lookupAttempt(), 1);
    EXPECT_TRUE(f.library->editions().empty());
    EXPECT_FALSE(f.library->editionID().has_value());
    EXPECT_FALSE(f.library->manuallyMatchedEdition());
    EXPECT_FALSE(f.library->artwork().has_value());
    EXPECT_FALSE(f.library->loadingArtwork());
    EXPECT_EQ(f.current(), idB);
    EXPECT_EQ(f.library->album(), QStringLiteral("Audio CD 1"));
    EXPECT_EQ(f.library->artist(), QString());
    // Set to 3 earlier; a newly selected disc starts at 1 again.
    EXPECT_EQ(f.library->discNumber(), 1);
    EXPECT_EQ(f.library->tracks().size(), 2u);
    EXPECT_FALSE(f.library->message().has_value());
    EXPECT_FALSE(f.library->issue().has_value());
    EXPECT_FALSE(f.library->lastOutput().has_value());
    // The cancelled task ends later, through the event loop; waiting here keeps it from running on
    // into the rest of the test.
    waitUntil([&] { return lookupTask.isFinished(); });

    // An identity that is not listed leaves no current disc and empty details, and no lookup.
    AudioCDIdentity unknown = idB;
    unknown.volume = f.dir.file(QStringLiteral("Gone"));
    f.library->select(unknown);
    EXPECT_FALSE(f.library->disc().has_value());
    EXPECT_FALSE(f.library->lookupAttempt().has_value());
    EXPECT_EQ(f.library->album(), QString());
    EXPECT_TRUE(f.library->tracks().empty());
}

// ---- Eject ----

TEST(RipLibraryEject, DoesNothingWhileBusyOrWithoutADisc) {
    Fixture f;
    // No disc has been scanned yet, so this covers the case without a disc; the second half covers
    // the busy one.
    f.library->eject();
    EXPECT_FALSE(f.library->busy());
    f.mount("Audio CD", {500});
    syncWait(f.library->refresh());
    f.library->setBusy(true);
    f.library->eject();
    // Neither an operation nor a call of the eject function: the request is turned down before any
    // work starts.
    EXPECT_FALSE(f.library->operation().has_value());
    EXPECT_TRUE(f.script->calls.empty());
}

TEST(RipLibraryEject, EjectedDiscGoesAndTheNextBecomesCurrentKeepingTheStatus) {
    Fixture f;
    auto a = f.mount("Audio CD", {500});
    auto b = f.mount("Audio CD 1", {300});
    syncWait(f.library->refresh());
    const AudioCDIdentity idA = *f.current();
    f.library->setIssue(QStringLiteral("old problem"));
    f.library->setMessage(QStringLiteral("old status"));
    // By the time this returns, the busy flag and the operation are set and the old problem is
    // cleared, while the eject itself is still under way.
    f.library->eject();
    EXPECT_TRUE(f.library->busy());
    EXPECT_FALSE(f.library->issue().has_value());
    EXPECT_EQ(f.library->message(), QStringLiteral("old status")); // kept while ejecting
    ASSERT_TRUE(f.library->operation().has_value());
    // Copied, because the library drops its operation when the work is done, while the result is
    // still being waited for.
    auto operation = *f.library->operation();
    syncWait(operation.result());
    EXPECT_TRUE(f.script->busyDuringCall);
    ASSERT_EQ(f.script->calls.size(), 1u);
    EXPECT_EQ(f.script->calls[0], idA);
    EXPECT_FALSE(f.library->busy());
    EXPECT_FALSE(f.library->operation().has_value());
    EXPECT_EQ(f.volumes(), QStringList{b.path()});
    EXPECT_EQ(f.library->disc()->id.volume, b.path());
    // Selecting a disc normally clears the status line, yet here the next disc has become current
    // and the message is still shown.
    EXPECT_EQ(f.library->message(), QStringLiteral("CD ejected."));

    // The only disc: no current disc, empty details, the message stays.
    f.library->eject();
    syncWait(f.library->operation()->result());
    EXPECT_FALSE(f.library->disc().has_value());
    EXPECT_EQ(f.library->album(), QString());
    EXPECT_EQ(f.library->message(), QStringLiteral("CD ejected."));
}

TEST(RipLibraryEject, RefusedChecksShowNothingAndFailuresExplain) {
    {
        SCOPED_TRACE("checks did not pass");
        Fixture f;
        f.mount("Audio CD", {500});
        syncWait(f.library->refresh());
        // A false answer means that the eject was declined without an error. The volume stays
        // mounted, and the library shows no text and merely rescans.
        f.script->answer = false;
        const qint64 scans = f.library->scanID();
        f.library->eject();
        syncWait(f.library->operation()->result());
        EXPECT_FALSE(f.library->message().has_value());
        EXPECT_FALSE(f.library->issue().has_value());
        EXPECT_EQ(f.library->scanID(), scans + 1); // rescanned
        EXPECT_FALSE(f.library->busy());
    }
    {
        SCOPED_TRACE("eject failed");
        Fixture f;
        f.mount("Audio CD", {500});
        syncWait(f.library->refresh());
        const auto id = f.current();
        // Without an answer the fake throws EBUSY, which takes the path for errors instead of the
        // one for a declined eject.
        f.script->answer = std::nullopt;
        const qint64 scans = f.library->scanID();
        f.library->eject();
        syncWait(f.library->operation()->result());
        // The line is a fixed beginning followed by the description of the error, built here from
        // an equal error so the test does not depend on the system's wording.
        EXPECT_EQ(f.library->issue(), QStringLiteral("Couldn’t eject the CD. ") + describe(std::make_exception_ptr(PosixError(EBUSY))));
        EXPECT_EQ(f.library->scanID(), scans); // no rescan
        EXPECT_EQ(f.current(), id);
        EXPECT_FALSE(f.library->busy());
        EXPECT_FALSE(f.library->operation().has_value());
    }
}

TEST(RipLibraryEjectDevice, EjectsOnlyTheSameDiscInTheSameDrive) {
    // `change` is applied after the disc's identity has been read and before the eject is asked
    // for. `withDrive` decides whether that identity includes a drive, and `ejected` is the
    // expected answer.
    struct Case {
        const char *name;
        std::function<void(test::FakeSystem &, test::FakeVolume &)> change;
        bool withDrive;
        bool ejected;
    };
    // The two cases with a changed or missing table of contents run without a drive, so the
    // contents alone have to reveal the difference.
    const std::vector<Case> cases = {
        {"unchanged, with a drive", [](test::FakeSystem &, test::FakeVolume &) {}, true, true},
        {"unchanged, no drive known", [](test::FakeSystem &, test::FakeVolume &) {}, false, true},
        {"volume no longer mounted", [](test::FakeSystem &s, test::FakeVolume &v) { s.unmount(v.path()); }, true, false},
        {"another disc's table of contents",
         [](test::FakeSystem &, test::FakeVolume &v) { v.writeTableOfContents(test::FakeDisc::audio({777}).xml()); },
         false, false},
        {"table of contents unreadable",
         [](test::FakeSystem &, test::FakeVolume &v) { QFile::remove(v.tableOfContentsPath()); }, false, false},
        {"drive holds another medium",
         [](test::FakeSystem &s, test::FakeVolume &) {
             // Takes the medium out and puts one in again. The volume's path and table of contents
             // stay the same, so the drive is the only thing that shows the change.
             s.eject(QStringLiteral("sr0"));
             s.insert(QStringLiteral("sr0"));
         },
         true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::FakeSystem system;
        // Comes before the volume is mounted and read, so that the identity can include the drive;
        // the assertion on `disc.id.drive` below confirms that it did.
        if (c.withDrive)
            system.addDrive(QStringLiteral("sr0"), QStringLiteral("ASUS"), QStringLiteral("SDRW-08U9M-U"));
        auto volume = test::FakeVolume::create(dir.file(QStringLiteral("Audio CD")), test::FakeDisc::audio({500, 300}));
        system.mountAudioCD(volume.path());
        // The identity is taken from the unchanged system, as the library would have had it from
        // an earlier scan.
        const auto sources = InspectorDiscSource::mounted();
        ASSERT_EQ(sources.size(), 1u);
        const AudioCDDisc disc(sources[0]);
        ASSERT_EQ(disc.id.drive.has_value(), c.withDrive);
        c.change(system, volume);
        auto unmounted = std::make_shared<QStringList>();
        // Records the path instead of unmounting anything, so the test can tell a refusal made in
        // advance from one made after the unmount was already called.
        RipLibrary::UnmountAndEject unmount = [unmounted](const QString &path) { unmounted->append(path); };
        EXPECT_EQ(syncWait(RipLibrary::ejectDevice(disc.id, unmount)), c.ejected);
        // A refused case must leave this list empty: the checks come before the unmount, not after
        // it.
        EXPECT_EQ(*unmounted, c.ejected ? QStringList{volume.path()} : QStringList());
    }
}

// The error has to reach the caller with its code intact, since the library builds its problem
// line from it; returning false would look like a declined eject.
TEST(RipLibraryEjectDevice, AFailedUnmountIsPassedOn) {
    test::TempDir dir;
    test::FakeSystem system;
    auto volume = test::FakeVolume::create(dir.file(QStringLiteral("Audio CD")), test::FakeDisc::audio({500}));
    system.mountAudioCD(volume.path());
    const AudioCDDisc disc(InspectorDiscSource::mounted().at(0));
    RipLibrary::UnmountAndEject unmount = [](const QString &) { throw PosixError(EBUSY); };
    try {
        syncWait(RipLibrary::ejectDevice(disc.id, unmount));
        // Reached when no exception came through, which would otherwise let the test pass without
        // checking anything.
        FAIL() << "no error";
    } catch (const PosixError &error) {
        EXPECT_EQ(error.code(), EBUSY);
    }
}
