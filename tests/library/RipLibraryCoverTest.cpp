/*
 * Drives a rip library's cover artwork handling against a loopback HTTP server whose answers each
 * test fills in by path. Applying an edition starts the download: the release's address is asked
 * first, and the release group's when the first gives nothing acceptable. An accepted image is
 * stored as a file in the harness's temporary folder and becomes the artwork. The rest covers what
 * can overtake a download or a check of a chosen file: another edition, another disc, a file
 * chosen by hand, or a rip that begins. Tests that do so hold a copy of the task or wait
 * afterwards, so that a late result would show up.
 */
#include "library/LookupFixtures.h"

#include "rip/CoverImage.h"
#include "support/ImageFixtures.h"
#include "support/LoopbackHttpServer.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>

using namespace tavro;
using namespace tavro::test;
using Reply = LoopbackHttpServer::Reply;

namespace {

// The first two IDs are written in upper case here and in lower case in the paths below. QUuid
// prints lower case, and the server looks paths up byte for byte, so a request in another case
// would get 404.
const QUuid kRelease = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
const QUuid kGroup = QUuid::fromString(QStringLiteral("0B1F6D5E-2A6B-4A43-9D77-0D0E6AD0C0A1"));
const QUuid kOther = QUuid::fromString(QStringLiteral("6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d"));
const QByteArray kReleasePath = "/caa/release/e621e1f8-c36c-495a-93fc-0c247a3e6e5f/front-500";
const QByteArray kGroupPath = "/caa/release-group/0b1f6d5e-2a6b-4a43-9d77-0d0e6ad0c0a1/front-500";
// Compared with the library's issue line as a whole, so a change of the wording there must be
// repeated here.
const QString kRefused = QStringLiteral("Choose a readable JPEG or PNG of up to 5 MB.");

// Called anew for each comparison with a saved file, so the tests rely on the encoder giving the
// same bytes every time.
QByteArray png() { return imageBytes("PNG", 16, 16); }
QByteArray jpeg() { return imageBytes("JPEG", 16, 16); }
// A complete PNG of exactly `size` bytes: padding after its end marker.
QByteArray pngOfSize(qint64 size) {
    // `size` must be at least the length of the small image. For 5,000,000 the padding is
    // 5,000,000 minus that length; a smaller `size` would add no padding and return the image
    // longer than asked.
    const QByteArray image = png();
    return image + QByteArray(size - image.size(), '\0');
}

Reply image(QByteArray body) {
    Reply reply;
    reply.body = std::move(body);
    // The generic type gives no hint of the format, so the suffix of a saved cover has to come
    // from the bytes themselves.
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    return reply;
}

// Runs the event loop for a while.
void spin(std::chrono::milliseconds duration) {
    // Used where a test expects that nothing happens and so has no condition to wait for.
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The harness has to be declared first, because `library` and `server` are references into it that
// are bound while the fixture is constructed.
struct RipLibraryCover : ::testing::Test {
    LibraryHarness harness;
    RipLibrary &library = *harness.library;
    LoopbackHttpServer &server = harness.server;
    AudioCDDisc disc = makeDisc();
    // Cover answers by path; anything else is 404.
    std::map<QByteArray, Reply> covers;

    void SetUp() override {
        // The map is searched at the time of each request, so a test can add or replace answers
        // after SetUp and between downloads.
        server.setHandler([this](const LoopbackHttpServer::Request &request) {
            const auto found = covers.find(request.target);
            return found == covers.end() ? Reply::text("", 404) : found->second;
        });
        harness.show(disc);
    }

    // With `withGroup` false the release group is left as makeEdition set it, which the tests use
    // for an edition that has one address to ask.
    AudioCDMetadata edition(bool withGroup = true) {
        AudioCDMetadata metadata = makeEdition(kRelease, QStringLiteral("Harbour Lights"));
        if (withGroup)
            metadata.releaseGroupID = kGroup;
        return metadata;
    }

    // Applies the edition (which starts its cover download) and waits for the download.
    void applyAndWait(const AudioCDMetadata &metadata) {
        // The edition is applied by its ID, so it has to be in the list first. The loading flag
        // must be up as soon as applyEdition returns; checking it after settling would be too
        // late.
        library.setEditions({metadata});
        library.applyEdition(metadata.releaseID);
        EXPECT_TRUE(library.loadingArtwork());
        harness.settle();
    }

    // Keeps the order in which the server recorded the requests, so a comparison with a list also
    // proves which address was tried first. Requests add up over a test and are not reset between
    // downloads.
    QList<QByteArray> requestedPaths() const {
        QList<QByteArray> paths;
        for (const auto &request : server.requests())
            paths.append(request.target);
        return paths;
    }
};

} // namespace

TEST_F(RipLibraryCover, ValidArtworkJudgesTheContentAndTheSize) {
    TempDir dir;
    QByteArray truncated = jpeg();
    // Dropping the last third leaves the JPEG signature at the front intact, so a check of the
    // first bytes alone would still accept the data.
    truncated.chop(truncated.size() / 3);
    // The last element is the expected suffix, or none for a refused file. The size limit includes
    // its boundary: 5,000,000 bytes pass and one more byte fails, although both files hold the
    // same picture.
    const std::vector<std::tuple<const char *, QString, std::optional<QString>>> cases{
        {"JPEG", dir.write(QStringLiteral("front.jpg"), jpeg()), QStringLiteral("jpg")},
        {"PNG", dir.write(QStringLiteral("front.png"), png()), QStringLiteral("png")},
        {"JPEG named .png", dir.write(QStringLiteral("named.png"), jpeg()), QStringLiteral("jpg")},
        {"exactly 5,000,000 bytes", dir.write(QStringLiteral("exact.png"), pngOfSize(5'000'000)), QStringLiteral("png")},
        {"5,000,001 bytes", dir.write(QStringLiteral("over.png"), pngOfSize(5'000'001)), std::nullopt},
        {"empty", dir.write(QStringLiteral("empty.jpg"), QByteArray()), std::nullopt},
        {"truncated JPEG", dir.write(QStringLiteral("cut.jpg"), truncated), std::nullopt},
        {"GIF", dir.write(QStringLiteral("front.gif"), gifBytes()), std::nullopt},
        {"text", dir.write(QStringLiteral("notes.jpg"), "not an image"), std::nullopt},
        {"folder", dir.path(), std::nullopt},
        {"missing", dir.file(QStringLiteral("missing.jpg")), std::nullopt},
    };
    for (const auto &[name, file, suffix] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RipLibrary::validArtwork(file), suffix);
    }
}

TEST_F(RipLibraryCover, TheReleaseGroupsImageIsTakenWhenTheReleaseHasNone) {
    // The release's path is left out of the map, so it answers 404 and the download has to move on
    // to the group.
    covers[kGroupPath] = image(png());
    applyAndWait(edition());

    EXPECT_EQ(requestedPaths(), (QList<QByteArray>{kReleasePath, kGroupPath}));
    ASSERT_TRUE(library.artwork());
    // An equal temporary path marks the cover as a file the library made itself, which is why
    // removing the cover further down also deletes it.
    EXPECT_EQ(library.temporaryArtwork(), library.artwork());
    const QString file = *library.artwork();
    EXPECT_EQ(QFileInfo(file).path(), harness.temporaryFolder());
    // The name is a fixed prefix, a UUID in upper case and the suffix of the content. Anchoring
    // both ends rules out anything extra around it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Tavro-CD-Cover-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                  "[0-9A-F]{12}\\.png$"))
                    .match(QFileInfo(file).fileName())
                    .hasMatch())
        << file.toStdString();
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), png());
    EXPECT_FALSE(library.loadingArtwork());
    // The finished task is dropped as well as the flag, so a remaining task would mean a download
    // still under way.
    EXPECT_FALSE(library.artworkTask());
    EXPECT_FALSE(library.issue());

    // Removing the cover deletes the downloaded file.
    library.replaceArtwork(std::nullopt);
    EXPECT_FALSE(library.artwork());
    EXPECT_FALSE(library.temporaryArtwork());
    EXPECT_TRUE(harness.temporaryFiles().isEmpty());
}

TEST_F(RipLibraryCover, WithoutAnAcceptableImageThereIsNoCoverAndNoMessage) {
    // Without a release group only the release's address is asked.
    applyAndWait(edition(false));
    EXPECT_EQ(requestedPaths(), QList<QByteArray>{kReleasePath});
    EXPECT_FALSE(library.artwork());
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_FALSE(library.artworkTask());
    EXPECT_FALSE(library.issue());
    EXPECT_FALSE(library.message());

    // Unacceptable answers at both addresses.
    Reply failing = image(png());
    // The body is a valid PNG, so the status alone must cause the refusal. The group's answer
    // below is the reverse: it is refused for its content, a GIF.
    failing.status = 500;
    covers[kReleasePath] = failing;
    covers[kGroupPath] = image(gifBytes());
    // The same library is used a second time, so the request list now also holds the first
    // download's path and is not compared again.
    applyAndWait(edition());
    EXPECT_FALSE(library.artwork());
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_TRUE(harness.temporaryFiles().isEmpty());
}

TEST_F(RipLibraryCover, TheFirstAcceptableImageWinsWithTheSuffixOfItsContent) {
    QByteArray truncated = jpeg();
    truncated.chop(truncated.size() / 3);
    // What the release's address answers; the release group's always holds a PNG.
    const std::vector<std::tuple<const char *, QByteArray, QByteArray>> cases{
        {"JPEG", jpeg(), kReleasePath},
        {"PNG of exactly 5,000,000 bytes", pngOfSize(5'000'000), kReleasePath},
        {"PNG of 5,000,001 bytes", pngOfSize(5'000'001), kGroupPath},
        {"empty", QByteArray(), kGroupPath},
        {"truncated JPEG", truncated, kGroupPath},
    };
    covers[kGroupPath] = image(png());
    for (const auto &[name, body, winner] : cases) {
        SCOPED_TRACE(name);
        covers[kReleasePath] = image(body);
        applyAndWait(edition());
        ASSERT_TRUE(library.artwork());
        // The expected suffix is "jpg" if the release's body won and starts with the JPEG marker
        // bytes FF D8. In the case of 5,000,001 bytes the group wins, so "png" is expected
        // whatever the release sent.
        const QString suffix = winner == kReleasePath && body.startsWith("\xFF\xD8") ? QStringLiteral("jpg")
                                                                                   : QStringLiteral("png");
        EXPECT_EQ(QFileInfo(*library.artwork()).suffix(), suffix);
        QFile saved(*library.artwork());
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        // The saved file must equal the body byte for byte. For the PNG of 5,000,000 bytes that
        // includes the padding, so storing a newly encoded picture would fail.
        EXPECT_EQ(saved.readAll(), winner == kReleasePath ? body : png());
        // Applying an edition again starts from no cover: the previous file is gone.
        EXPECT_EQ(harness.temporaryFiles().size(), 1);
    }
}

TEST_F(RipLibraryCover, AnAddressThatTricklesIsGivenUpAfterTheTotalLimit) {
    // Checks the default before the test replaces it with a short limit.
    EXPECT_EQ(library.coverDownloadLimit(), std::chrono::seconds(60));
    // The release's image comes 20 bytes every 20 ms: never idle long enough for the idle
    // time-out, yet the whole takes 4 s, so that a download that ignores the limit ends with the
    // wrong cover within seconds rather than at the test's time-out.
    Reply trickling = image(pngOfSize(4'000));
    trickling.trickleEvery = std::chrono::milliseconds(20);
    trickling.trickleBytes = 20;
    covers[kReleasePath] = trickling;
    covers[kGroupPath] = image(png());
    // Has to be set before the edition is applied. At 20 bytes every 20 ms, 500 ms allow about 500
    // of the 4,000 bytes, so the release's image cannot be complete when the limit strikes.
    library.setCoverDownloadLimit(std::chrono::milliseconds(500));

    const auto start = continuousNow();
    applyAndWait(edition());
    const auto took = continuousNow() - start;
    // The lower bound shows that the first address was given its full 500 ms. The upper one is
    // generous, to allow for slow machines, yet far below the default of 60 s.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(requestedPaths(), (QList<QByteArray>{kReleasePath, kGroupPath}));
    ASSERT_TRUE(library.artwork());
    QFile saved(*library.artwork());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The group's image still arrives after the first address has used up its 500 ms, so the limit
    // cannot be one budget shared by both.
    EXPECT_EQ(saved.readAll(), png());
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_FALSE(library.artworkTask());
}

TEST_F(RipLibraryCover, ADownloadForAnEditionNoLongerShownLeavesNoFile) {
    Reply slow = image(png());
    // Long enough that the edition can be changed before the answer arrives.
    slow.delay = std::chrono::milliseconds(200);
    covers[kReleasePath] = slow;
    library.setEditions({edition()});
    library.applyEdition(kRelease);
    // Another edition is shown while the image is on its way (without cancelling the download).
    library.setEditionID(kOther);
    // Lets the download run to its end. Its result then belongs to an edition that is no longer
    // the current one, so neither a cover nor a file may remain.
    harness.settle();
    EXPECT_FALSE(library.artwork());
    EXPECT_FALSE(library.temporaryArtwork());
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_TRUE(harness.temporaryFiles().isEmpty());
}

TEST_F(RipLibraryCover, SelectingAnotherDiscStopsTheDownloadAtOnce) {
    Reply slow = image(png());
    slow.delay = std::chrono::milliseconds(200);
    covers[kReleasePath] = slow;
    const AudioCDDisc other = makeDisc(QStringLiteral("/media/Other CD"), 2, std::nullopt);
    // Both discs have to be listed, since select() looks the identity up in the list.
    library.setDiscs({disc, other});
    library.setEditions({edition()});
    library.applyEdition(kRelease);
    // Keeps a handle of its own, because the library drops its task on selection and the test
    // still has to look at the token and wait for the end.
    const RipLibrary::OptionalTask download = library.artworkTask();
    ASSERT_TRUE(download);

    library.select(other.id);
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_FALSE(library.artworkTask());
    EXPECT_TRUE(download->token().isCancelled());
    // The state is checked once before and once after the cancelled task has ended, so a late
    // write of the cover, the file or the loading flag would be caught.
    finish(download);
    EXPECT_FALSE(library.artwork());
    EXPECT_FALSE(library.temporaryArtwork());
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_TRUE(harness.temporaryFiles().isEmpty());
}

TEST_F(RipLibraryCover, AChosenFileReplacesARunningDownloadAndIsUsedWhereItIs) {
    Reply slow = image(png());
    slow.delay = std::chrono::milliseconds(200);
    covers[kReleasePath] = slow;
    library.setEditions({edition()});
    library.applyEdition(kRelease);
    // Kept so that the replaced download can be followed to its end after the library has taken
    // the chosen file.
    const RipLibrary::OptionalTask download = library.artworkTask();

    TempDir dir;
    // A JPEG under a ".png" name is accepted by its content and used under its own name.
    const QString chosen = dir.write(QStringLiteral("front.png"), jpeg());
    std::optional<RipLibrary::OpenPanel> shown;
    // Answers at once from within the call, as if the user had picked the file immediately, and
    // records the panel for the checks below.
    library.setOpenPanelPresenter([&](RipLibrary::OpenPanel panel, RipLibrary::OpenPanelCompletion completion) {
        shown = panel;
        completion(chosen);
    });
    library.chooseArtwork();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, QStringLiteral("Choose Cover Artwork"));
    EXPECT_EQ(shown->mimeTypes, (QStringList{QStringLiteral("image/jpeg"), QStringLiteral("image/png")}));
    EXPECT_FALSE(shown->chooseFolders);

    // The file's content is checked asynchronously, so the cover changes some time after
    // chooseArtwork() returns.
    ASSERT_TRUE(waitUntil([&] { return library.artwork() == chosen; }));
    EXPECT_FALSE(library.temporaryArtwork());
    EXPECT_FALSE(library.loadingArtwork());
    // The old download ends after the choice was taken and must not put its own image in place of
    // it.
    finish(download);
    EXPECT_EQ(library.artwork(), chosen);
    EXPECT_TRUE(harness.temporaryFiles().isEmpty());

    // A chosen file is never deleted by the library.
    library.replaceArtwork(std::nullopt);
    EXPECT_TRUE(QFile::exists(chosen));
}

TEST_F(RipLibraryCover, ChosenFilesThatCannotBeUsed) {
    TempDir dir;
    const QString good = dir.write(QStringLiteral("front.jpg"), jpeg());
    const QString bad = dir.write(QStringLiteral("front.gif"), gifBytes());
    // The presenter captures this by reference, so each step sets what the next panel will answer;
    // none stands for a cancelled panel.
    std::optional<QString> answer;
    library.setOpenPanelPresenter(
        [&](RipLibrary::OpenPanel, RipLibrary::OpenPanelCompletion completion) { completion(answer); });
    // The setter takes the path without checking the file, so it serves as a recognisable earlier
    // cover.
    library.setArtwork(QStringLiteral("/covers/earlier.jpg"));

    // Not an acceptable image: the problem line, the cover unchanged.
    answer = bad;
    library.chooseArtwork();
    ASSERT_TRUE(waitUntil([&] { return library.issue().has_value(); }));
    EXPECT_EQ(library.issue(), kRefused);
    EXPECT_EQ(library.artwork(), QStringLiteral("/covers/earlier.jpg"));

    // Cancelled: nothing happens.
    library.setIssue(std::nullopt);
    answer.reset();
    library.chooseArtwork();
    QCoreApplication::processEvents();
    EXPECT_EQ(library.artwork(), QStringLiteral("/covers/earlier.jpg"));

    // Chosen while a rip runs: ignored without a message.
    answer = good;
    library.setBusy(true);
    library.chooseArtwork();
    // A dropped choice gives no signal to wait for, so the test allows time for a wrong change to
    // appear.
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(library.artwork(), QStringLiteral("/covers/earlier.jpg"));
    EXPECT_FALSE(library.issue());

    // A rip that begins while the chosen file is checked: the choice is dropped as well.
    library.setBusy(false);
    // Hands over the file without the panel. The library becomes busy before the event loop runs
    // again, so the check's result arrives during the rip.
    library.artworkChosen(good);
    library.setBusy(true);
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(library.artwork(), QStringLiteral("/covers/earlier.jpg"));
    library.setBusy(false);
    // The same file is accepted once no rip runs, which shows that the busy state, not the file,
    // made the earlier attempts fail.
    library.artworkChosen(good);
    ASSERT_TRUE(waitUntil([&] { return library.artwork() == good; }));
    EXPECT_FALSE(library.issue());

    // A cover change made while a choice is checked wins over it.
    library.artworkChosen(bad);
    library.replaceArtwork(std::nullopt);
    TempDir settleDir;
    const QString later = settleDir.write(QStringLiteral("later.png"), png());
    library.artworkChosen(later);
    ASSERT_TRUE(waitUntil([&] { return library.artwork() == later; }));
    EXPECT_FALSE(library.issue());
}
