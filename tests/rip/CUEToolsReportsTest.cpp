// The two CUETools report files: what writeReport writes and what reportTracks accepts.
#include "rip/CUEToolsVerification.h"

#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::CUEToolsVerification;
using namespace tavro::test;
using Status = TrackResult::Status;

namespace {

// Sixty-four copies of one character, the length of a SHA-256 in hex. Callers pass 'b' onwards, so
// the values also read as lower-case hex.
QString digest(char c) { return QString(64, QLatin1Char(c)); }

// Builds the record in memory only; no audio file is created, because the report functions are
// tested here without any FLAC files. Track n gets the digest letter 'a' + n, so track 1 has 64
// times 'b' and track 4 has 64 times 'e'. More than five tracks would go past 'f' and stop being
// hex.
AudioCDRipRecord recordIn(const QString &folder, int tracks = 4) {
    AudioCDRipRecord record;
    record.folder = folder;
    record.title = QStringLiteral("Artist – Album (2001)");
    record.trackCount = tracks;
    std::vector<AudioCDRipRecord::VerifiedTrack> verified;
    for (int n = 1; n <= tracks; ++n)
        verified.push_back({n, QStringLiteral("%1 Song.flac").arg(n, 2, 10, QLatin1Char('0')), 588 * 100 * n,
                            digest(char('a' + n))});
    // Assigned even for zero tracks, which leaves an optional that holds an empty list. Tests that
    // need it to hold nothing call reset() themselves.
    record.verifiedTracks = verified;
    return record;
}

// A file that can't be opened gives the same empty array as an empty file, so comparisons need a
// non-empty expectation to prove that the file exists.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The last paragraph of every text report, joined from adjacent literals. Its final newline also
// ends the file, and the whole-file comparisons depend on that.
const char *closing = "The rip was verified locally before this check. The CUETools comparison excludes samples at the "
                      "start and end of the CD. A missing match can indicate a different pressing. Audio files are "
                      "read only.\n";

// The fallback that reportTracks gives when it can't use the JSON file: one entry per track,
// numbered from 1, with confidence and offset unset rather than zero.
std::vector<TrackResult> localOnly(int tracks) {
    std::vector<TrackResult> results;
    for (int n = 1; n <= tracks; ++n)
        results.push_back({n, Status::localOnly, {}, {}});
    return results;
}

} // namespace

// The names are what the JSON file stores, so changing one would make reports already saved
// unreadable. The texts appear only in the text report.
TEST(CUEToolsReports, StatusNamesAndTexts) {
    const std::vector<std::tuple<Status, const char *, const char *>> table{
        {Status::discMatch, "discMatch", "CUETools disc match"},
        {Status::trackMatch, "trackMatch", "CUETools track match"},
        {Status::localOnly, "localOnly", "Locally verified"},
        {Status::noMatch, "noMatch", "No CUETools match"},
    };
    for (const auto &[status, name, text] : table) {
        EXPECT_EQ(statusName(status), QString::fromUtf8(name));
        EXPECT_EQ(statusFromName(QString::fromUtf8(name)), status);
        EXPECT_EQ(statusText(status), QString::fromUtf8(text));
    }
    // Lookup is case-sensitive, and an unknown name gives no value instead of a default status.
    EXPECT_FALSE(statusFromName(u"DiscMatch").has_value());
}

TEST(CUEToolsReports, WritesTextAndJsonForTrackResults) {
    TempDir dir;
    const AudioCDRipRecord record = recordIn(dir.path());
    // The mix covers the formatting cases: an offset of 0, which must still be written, a negative
    // offset, and two statuses that carry no numbers at all.
    const Outcome outcome{QStringLiteral("The CUETools disc checksum didn’t match. 2 of 4 tracks matched separately."),
                          false,
                          {{1, Status::trackMatch, 12, 0},
                           {2, Status::noMatch, {}, {}},
                           {3, Status::localOnly, {}, {}},
                           {4, Status::trackMatch, 3, -6}}};
    syncWait(writeReport(outcome, record, {}));

    // Compared as whole bytes, so the order of lines, the blank lines between sections and the
    // UTF-8 punctuation are all fixed. Tracks without confidence and offset end right after the
    // status text.
    const QByteArray expected = QByteArray("Tavro CD Ripper · CUETools verification\n"
                                           "Artist – Album (2001)\n\n"
                                           "The CUETools disc checksum didn’t match. 2 of 4 tracks matched separately.\n\n"
                                           "01 · CUETools track match · 12 matching submissions · offset 0 stereo sample frames\n"
                                           "02 · No CUETools match\n"
                                           "03 · Locally verified\n"
                                           "04 · CUETools track match · 3 matching submissions · offset -6 stereo sample frames\n\n")
                                + closing;
    EXPECT_EQ(readFile(dir.file(QStringLiteral("CUETools Verification.txt"))), expected);

    const QByteArray json = readFile(dir.file(QStringLiteral("CUETools Tracks.json")));
    EXPECT_FALSE(json.contains('\n')); // compact
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(object.value(QStringLiteral("version")), QJsonValue(1));
    // The checksums come from the record, not from the outcome, and stand in track order. They tie
    // the file to this rip when it is read back.
    EXPECT_EQ(object.value(QStringLiteral("checksums")).toArray(),
              (QJsonArray{digest('b'), digest('c'), digest('d'), digest('e')}));
    const QJsonArray tracks = object.value(QStringLiteral("tracks")).toArray();
    ASSERT_EQ(tracks.size(), 4);
    // Comparing whole objects also rules out extra keys. For track 2 this shows that unset values
    // are left out, not written as null.
    EXPECT_EQ(tracks[0].toObject(), (QJsonObject{{"number", 1}, {"status", "trackMatch"}, {"confidence", 12}, {"offset", 0}}));
    EXPECT_EQ(tracks[1].toObject(), (QJsonObject{{"number", 2}, {"status", "noMatch"}}));
    EXPECT_EQ(tracks[3].toObject(), (QJsonObject{{"number", 4}, {"status", "trackMatch"}, {"confidence", 3}, {"offset", -6}}));

    // Read back as written.
    EXPECT_EQ(syncWait(reportTracks(record, {})), outcome.tracks);

    // A later check replaces both files whole.
    const Outcome matched{QStringLiteral("CUETools checksum matched 1 submission (offset 0 stereo sample frames)."),
                          true,
                          {{1, Status::discMatch, 1, 0}, {2, Status::discMatch, 1, 0}, {3, Status::discMatch, 1, 0},
                           {4, Status::discMatch, 1, 0}}};
    // Same folder and record as before, so this write has to replace existing files. Reading back
    // only disc matches shows that nothing of the first outcome remains.
    syncWait(writeReport(matched, record, {}));
    EXPECT_EQ(syncWait(reportTracks(record, {})), matched.tracks);
    EXPECT_TRUE(readFile(dir.file(QStringLiteral("CUETools Verification.txt")))
                    .contains("04 · CUETools disc match · 1 matching submissions · offset 0 stereo sample frames\n\n"));
    // Hidden entries are counted as well, so a temporary file left behind by either write would
    // raise the count above the two reports.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
}

// With an empty track list, writeReport takes the tracks from the record and gives each the status
// localOnly. Both files and the read-back must agree on that.
TEST(CUEToolsReports, AnOutcomeWithoutTracksReportsEveryTrackLocallyVerified) {
    TempDir dir;
    const AudioCDRipRecord record = recordIn(dir.path(), 2);
    syncWait(writeReport({QStringLiteral("No independent reference was available for this disc layout."), true, {}}, record, {}));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("CUETools Verification.txt"))),
              QByteArray("Tavro CD Ripper · CUETools verification\nArtist – Album (2001)\n\n"
                         "No independent reference was available for this disc layout.\n\n"
                         "01 · Locally verified\n02 · Locally verified\n\n")
                  + closing);
    const QJsonObject object = QJsonDocument::fromJson(readFile(dir.file(QStringLiteral("CUETools Tracks.json")))).object();
    EXPECT_EQ(object.value(QStringLiteral("tracks")).toArray(),
              (QJsonArray{QJsonObject{{"number", 1}, {"status", "localOnly"}}, QJsonObject{{"number", 2}, {"status", "localOnly"}}}));
    EXPECT_EQ(syncWait(reportTracks(record, {})), localOnly(2));

    // Without verified tracks there are no lines and no checksums.
    TempDir empty;
    // recordIn with 0 tracks still sets an empty list, so the reset is what produces a record with
    // no list at all.
    AudioCDRipRecord bare = recordIn(empty.path(), 0);
    bare.verifiedTracks.reset();
    syncWait(writeReport({QStringLiteral("The saved tracks don’t match the disc layout."), false, {}}, bare, {}));
    // An exact byte comparison works because QJsonObject keeps its keys sorted, which puts
    // checksums before tracks and version. Both arrays are present even when empty.
    EXPECT_EQ(readFile(empty.file(QStringLiteral("CUETools Tracks.json"))),
              QByteArray(R"({"checksums":[],"tracks":[],"version":1})"));
}

TEST(CUEToolsReports, AFailedTextWriteLeavesNoJson) {
    TempDir dir;
    // A folder that already has the text report's name can't be opened as a file, which makes that
    // write fail. The JSON must then be absent, so a failed check never leaves track results
    // without their text.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("CUETools Verification.txt")));
    EXPECT_ANY_THROW(syncWait(writeReport({QStringLiteral("m"), true, {}}, recordIn(dir.path()), {})));
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("CUETools Tracks.json"))));

    // The rip folder itself doesn't exist here. writeReport must throw rather than create it.
    EXPECT_ANY_THROW(syncWait(writeReport({QStringLiteral("m"), true, {}}, recordIn(dir.file(QStringLiteral("missing"))), {})));
}

// Starts from one acceptable file and spoils one thing per case, so each refusal has a single
// cause. Any refusal must discard the whole file, including entries that are still valid.
TEST(CUEToolsReports, ReportTracksFallsBackForFilesThatDoNotBelongToTheRip) {
    // The digests 'b' and 'c' are those recordIn gives to tracks 1 and 2, so this content belongs
    // to the two-track record used in the loop.
    const QByteArray good = R"({"version":1,"checksums":[")" + digest('b').toUtf8() + R"(",")" + digest('c').toUtf8()
                            + R"("],"tracks":[{"number":1,"status":"discMatch","confidence":2,"offset":-3},{"number":2,"status":"discMatch","confidence":2,"offset":-3}]})";
    // Edits a copy, so the cases don't affect each other. QByteArray::replace changes every
    // occurrence, which is why patterns meant for track 1 alone end in "},{"; track 2 ends in "}]"
    // and doesn't match.
    auto with = [&](const char *from, const char *to) { return QByteArray(good).replace(from, to); };
    struct Case {
        const char *name;
        // Keeps a missing file apart from an empty one: both are refused, but only the empty one
        // is written to disk.
        std::optional<QByteArray> content; // nullopt: no file
        bool accepted;
    };
    // Padding with spaces keeps the JSON valid, so size alone decides: 65,536 bytes pass and
    // 65,537 don't. The reordering case goes through 9 as a placeholder: 1 becomes 9, 2 becomes 1,
    // then 9 becomes 2. Cases that also drop the offset rely on "null optionals" to show that a
    // missing offset is acceptable.
    const std::vector<Case> cases{
        {"as written", good, true},
        {"padded to 65,536 bytes", good + QByteArray(65'536 - good.size(), ' '), true},
        {"null optionals", with(R"("confidence":2,"offset":-3},{)", R"("confidence":null},{)"), true},
        {"65,537 bytes", good + QByteArray(65'537 - good.size(), ' '), false},
        {"empty", QByteArray(), false},
        {"missing", std::nullopt, false},
        {"malformed", good.left(good.size() - 1), false},
        {"version 2", with(R"("version":1)", R"("version":2)"), false},
        {"version as text", with(R"("version":1)", R"("version":"1")"), false},
        {"upper-case checksum", with("bbbb", "BBBB"), false},
        {"tracks in another order", with(R"("number":1)", R"("number":9)").replace(R"("number":2)", R"("number":1)").replace(R"("number":9)", R"("number":2)"), false},
        {"unknown status", with(R"("status":"discMatch","confidence":2,"offset":-3},{)", R"("status":"verified"},{)"), false},
        {"confidence as text", with(R"("confidence":2,"offset":-3},{)", R"("confidence":"2"},{)"), false},
        {"fractional offset", with(R"("offset":-3},{)", R"("offset":-3.5},{)"), false},
        {"no number", with(R"("number":1,)", ""), false},
        {"no checksums", with(R"("checksums")", R"("sums")"), false},
        {"one track fewer", with(R"(,{"number":2,"status":"discMatch","confidence":2,"offset":-3})", ""), false},
        {"not an object", QByteArray("[1,2]"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case; otherwise the "missing" case would find the file of the case
        // before it.
        TempDir dir;
        if (c.content)
            dir.write(QStringLiteral("CUETools Tracks.json"), *c.content);
        const auto results = syncWait(reportTracks(recordIn(dir.path(), 2), {}));
        if (!c.accepted) {
            EXPECT_EQ(results, localOnly(2));
        } else if (QByteArray(c.name) == "null optionals") {
            // A null confidence and an absent offset both read as unset, and only for track 1.
            // Track 2 keeps its 2 and -3.
            EXPECT_EQ(results, (std::vector<TrackResult>{{1, Status::discMatch, {}, {}}, {2, Status::discMatch, 2, -3}}));
        } else {
            EXPECT_EQ(results, (std::vector<TrackResult>{{1, Status::discMatch, 2, -3}, {2, Status::discMatch, 2, -3}}));
        }
    }
}

TEST(CUEToolsReports, ReportTracksRefusesLinksAndFoldersAndRecordsWithoutTracks) {
    TempDir dir;
    const AudioCDRipRecord record = recordIn(dir.path(), 2);
    // noMatch is chosen because it differs from the localOnly fallback, so the results tell
    // whether the file was used.
    syncWait(writeReport({QStringLiteral("m"), true, {{1, Status::noMatch, {}, {}}, {2, Status::noMatch, {}, {}}}}, record, {}));
    ASSERT_EQ(syncWait(reportTracks(record, {}))[0].status, Status::noMatch);

    // The same file reached through a link is not used.
    TempDir linked;
    // The linked folder's record has the same digests, so the content would be accepted. Only the
    // link can cause the fallback.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("CUETools Tracks.json")), linked.file(QStringLiteral("CUETools Tracks.json"))));
    EXPECT_EQ(syncWait(reportTracks(recordIn(linked.path(), 2), {})), localOnly(2));

    TempDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("CUETools Tracks.json")));
    EXPECT_EQ(syncWait(reportTracks(recordIn(folder.path(), 2), {})), localOnly(2));

    // The copy still points at the folder with the usable JSON file. Without verified tracks there
    // is nothing to match it against, so the result is empty, whether the list is unset or empty.
    AudioCDRipRecord bare = record;
    bare.verifiedTracks.reset();
    EXPECT_TRUE(syncWait(reportTracks(bare, {})).empty());
    bare.verifiedTracks = std::vector<AudioCDRipRecord::VerifiedTrack>{};
    EXPECT_TRUE(syncWait(reportTracks(bare, {})).empty());

    // A cancelled read gives the defaults too.
    CancellationToken cancelled;
    // Cancelled before the read starts. reportTracks doesn't throw; it returns localOnly although
    // the same record gave noMatch above.
    cancelled.cancel();
    EXPECT_EQ(syncWait(reportTracks(record, cancelled)), localOnly(2));
}
