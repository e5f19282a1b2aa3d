/*
 * Exercises the widget that lists the verification state of each ripped track, first through its
 * static text and symbol helpers, then through the labels it builds, which are looked up by object
 * name. A fixture record goes in through the constructor or setRip, and results() fills later,
 * once the event loop has run. Tests that need rows therefore wait on results() before they index
 * into them or replace them with setResults. The rows are then compared with the record's file
 * names and the result statuses.
 */
#include "app/TrackVerificationView.h"

#include "library/LookupFixtures.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;
using Result = CUEToolsVerification::TrackResult;
using Status = Result::Status;

namespace {

// Verified tracks follow the order of files, and trackCount is derived from it. An empty list
// still leaves verifiedTracks set, just with no entries, so a test that needs it absent must reset
// it afterwards.
AudioCDRipRecord record(const QString &folder, std::vector<std::pair<int, QString>> files) {
    AudioCDRipRecord rip;
    rip.folder = folder;
    rip.title = QStringLiteral("Harbour Lights - Songs");
    rip.trackCount = int(files.size());
    std::vector<AudioCDRipRecord::VerifiedTrack> tracks;
    for (const auto &[number, name] : files) {
        AudioCDRipRecord::VerifiedTrack track;
        track.number = number;
        track.fileName = name;
        // 588 sample frames are one CD sector, 1/75 second at 44,100 Hz.
        track.frames = 588;
        // 64 characters is the length of a SHA-256 in hex. The tracks share this digest, so only
        // number and file name tell them apart.
        track.pcmSHA256 = QString(64, QLatin1Char('a'));
        tracks.push_back(track);
    }
    rip.verifiedTracks = tracks;
    return rip;
}

// Leaving confidence out is not the same as passing 0: a track match with 0 reads "· 0
// submissions", one without a value has no count at all.
Result result(int number, Status status, std::optional<qint64> confidence = std::nullopt) {
    Result r;
    r.number = number;
    r.status = status;
    r.confidence = confidence;
    return r;
}

// findChildren searches the whole subtree and lists siblings in child order, which the tests take
// as the order of the results. A replaced row that is still parented to the view would be counted
// too.
QList<QWidget *> rows(TrackVerificationView &view) {
    return view.findChildren<QWidget *>(QStringLiteral("trackRow"));
}

// Looks up in two steps because the label is only known as "text" inside the "status" widget; the
// row must contain both.
QString statusText(QWidget *row) {
    return row->findChild<QWidget *>(QStringLiteral("status"))->findChild<QLabel *>(QStringLiteral("text"))->text();
}

} // namespace

TEST(TrackVerificationView, Descriptions) {
    struct Case {
        Result result;
        QString text;
        QString symbol;
    };
    // The counts cover the plural rule: 1 is singular, 0 and 12 are plural, and 1234 is written
    // without a digit separator.
    const std::vector<Case> cases{
        {result(1, Status::discMatch, 12), QStringLiteral("CUETools disc match · 12 submissions"), QStringLiteral("checkmark.seal")},
        {result(1, Status::trackMatch, 1), QStringLiteral("CUETools track match · 1 submission"), QStringLiteral("checkmark.seal")},
        {result(1, Status::trackMatch, 0), QStringLiteral("CUETools track match · 0 submissions"), QStringLiteral("checkmark.seal")},
        {result(1, Status::discMatch, 1234), QStringLiteral("CUETools disc match · 1234 submissions"), QStringLiteral("checkmark.seal")},
        {result(1, Status::trackMatch), QStringLiteral("CUETools track match"), QStringLiteral("checkmark.seal")},
        {result(1, Status::localOnly), QStringLiteral("Locally verified"), QStringLiteral("checkmark.circle")},
        {result(1, Status::noMatch), QStringLiteral("No CUETools match"), QStringLiteral("exclamationmark.triangle")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TrackVerificationView::description(c.result), c.text);
        EXPECT_EQ(TrackVerificationView::symbol(c.result.status), c.symbol);
    }
}

TEST(TrackVerificationView, TrackNames) {
    // The leading number with its space and the last extension are cut off; markup characters in
    // between stay as they are.
    EXPECT_EQ(TrackVerificationView::trackName(QStringLiteral("03 Harbour <i>Lights.flac")), QStringLiteral("Harbour <i>Lights"));
    EXPECT_EQ(TrackVerificationView::trackName(QStringLiteral("12 A.b.flac")), QStringLiteral("A.b"));
    // With nothing left after the cut the name is empty. QString compares null and empty as equal,
    // so either passes.
    EXPECT_EQ(TrackVerificationView::trackName(QStringLiteral("1.flac")), QString());
    EXPECT_EQ(TrackVerificationView::trackName(QStringLiteral("01 .flac")), QString());
}

TEST(TrackVerificationView, RecordWithoutVerifiedTracksShowsNothing) {
    TempDir temp;
    AudioCDRipRecord rip = record(temp.path(), {});
    rip.verifiedTracks.reset();
    QWidget parent;
    // The parent owns the view. Showing a parent also shows its children unless they were hidden
    // explicitly, so the check below proves that the view hid itself.
    auto *view = new TrackVerificationView(rip, &parent);
    parent.show();
    EXPECT_FALSE(view->isVisible());
    EXPECT_TRUE(view->findChildren<QWidget *>(QStringLiteral("trackRow")).isEmpty());
    // Gives an answer that was already queued the chance to arrive before results() is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->results().empty());
}

TEST(TrackVerificationView, WithoutStoredResultsEveryTrackIsLocallyVerified) {
    TempDir temp;
    TrackVerificationView view(record(temp.path(), {{1, QStringLiteral("01 First.flac")}, {2, QStringLiteral("02 Second.flac")}}));
    view.show();
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.findChild<QLabel *>(QStringLiteral("heading"))->text(), QStringLiteral("Track Verification"));
    // No events have been processed since construction, so the heading is there before any row.
    EXPECT_TRUE(rows(view).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return view.results().size() == 2; }));
    const auto shown = rows(view);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0]->findChild<QLabel *>(QStringLiteral("name"))->text(), QStringLiteral("First"));
    EXPECT_EQ(statusText(shown[1]), QStringLiteral("Locally verified"));
    EXPECT_EQ(shown[1]->findChild<QWidget *>(QStringLiteral("status"))->property("symbol").toString(),
              QStringLiteral("checkmark.circle"));
}

TEST(TrackVerificationView, RowsFollowResultsAndSkipUnknownTracks) {
    TempDir temp;
    TrackVerificationView view(record(temp.path(), {{1, QStringLiteral("01 <b>One.flac")}, {2, QStringLiteral("02 Two.flac")}}));
    // The view's own load has to finish first, or it could arrive later and replace the results
    // set below.
    ASSERT_TRUE(waitUntil([&] { return !view.results().empty(); }));
    // Three results give two rows: track 7 is not in the record and is skipped, and the others
    // keep the order given, so shown[0] is track 2 and shown[1] is track 1.
    view.setResults({result(2, Status::noMatch), result(7, Status::discMatch, 3), result(1, Status::discMatch, 3)});
    const auto shown = rows(view);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0]->property("number").toInt(), 2);
    EXPECT_EQ(statusText(shown[0]), QStringLiteral("No CUETools match"));
    auto *orange = shown[0]->findChild<QWidget *>(QStringLiteral("status"))->findChild<QLabel *>(QStringLiteral("text"));
    EXPECT_EQ(orange->property("style").toString(), QStringLiteral("orange"));
    auto *name = shown[1]->findChild<QLabel *>(QStringLiteral("name"));
    EXPECT_EQ(name->text(), QStringLiteral("<b>One"));
    // QLabel's default format would detect the tag and render it as rich text, hiding part of the
    // name.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(statusText(shown[1]), QStringLiteral("CUETools disc match · 3 submissions"));
    EXPECT_EQ(shown[1]->findChild<QWidget *>(QStringLiteral("status"))->findChild<QLabel *>(QStringLiteral("text"))->property("style").toString(),
              QStringLiteral("secondary"));
}

TEST(TrackVerificationView, AnotherRecordDropsTheEarlierLoad) {
    TempDir a, b;
    TrackVerificationView view(record(a.path(), {{1, QStringLiteral("01 A1.flac")}, {2, QStringLiteral("02 A2.flac")}}));
    // Replaces the record before any event has run, so the answer for the first one can still be
    // on its way.
    view.setRip(record(b.path(), {{1, QStringLiteral("01 B1.flac")}}));
    // An answer for either record would end this wait; the size check further down tells them
    // apart, 1 track against 2.
    ASSERT_TRUE(waitUntil([&] { return !view.results().empty(); }));
    // Let any stale answer arrive.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_EQ(view.results().size(), 1u);
    ASSERT_EQ(rows(view).size(), 1);
    EXPECT_EQ(rows(view)[0]->findChild<QLabel *>(QStringLiteral("name"))->text(), QStringLiteral("B1"));
}
