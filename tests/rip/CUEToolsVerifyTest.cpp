// The whole CUETools check of a saved rip: FLAC files made by the reference encoder, a loopback
// database whose checksums are plain zlib crc32 runs over the submitted audio.
#include "rip/CUEToolsVerification.h"

#include "common/Digest.h"
#include "common/HttpClient.h"
#include "common/Services.h"
#include "rip/AudioCDRip.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <numeric>

using namespace tavro;
using namespace tavro::CUEToolsVerification;
using namespace tavro::test;
using Status = TrackResult::Status;

namespace {

// Test audio as a pure function of the frame position: any range can be produced again without
// storing it, and neighbouring frames differ. One 32-bit value is one stereo frame of two 16-bit
// samples. Negative positions work too, since the conversion to unsigned wraps; shifted albums
// need them.
quint32 frameValue(qint64 t) {
    quint64 x = quint64(t) * 0x9E3779B97F4A7C15ull + 99;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return quint32(x);
}

// Frames from `from` up to but not including `to`, four bytes each in the machine's byte order.
// The encoder is told little-endian, so the two agree on a little-endian machine.
QByteArray submitted(qint64 from, qint64 to) {
    QByteArray bytes;
    for (qint64 t = from; t < to; ++t) {
        const quint32 v = frameValue(t);
        bytes.append(reinterpret_cast<const char *>(&v), 4);
    }
    return bytes;
}

quint32 crcOf(const QByteArray &bytes) {
    return quint32(::crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

// Pads to eight digits, so 0x1f becomes "0000001f".
QByteArray hex8(quint32 value) { return QByteArray::number(value, 16).rightJustified(8, '0'); }

// Sector counts of the three tracks; the saved stream holds the submitted audio `shift` frames later.
const std::vector<qint64> sectors{51, 68, 60};

// One complete rip: the disc layout, the FLAC files in a temporary folder and the record
// describing them. The shift affects only the saved files; the checksums below are always taken
// from the unshifted audio, as a submission from another drive would be. The files live in `dir`,
// so the Album must outlive every check of its record.
struct Album {
    TempDir dir;
    Layout layout;
    AudioCDRipRecord record;
    qint64 frames = 0;

    explicit Album(qint64 shift) {
        // Running sector totals with a leading 0, so lengths 51, 68 and 60 give "0:51:119:179".
        // The last number is the end of the disc, which makes one entry more than there are
        // tracks.
        QStringList toc{QStringLiteral("0")};
        qint64 sector = 0;
        for (qint64 count : sectors) {
            sector += count;
            toc << QString::number(sector);
            // A CD sector holds 588 stereo frames (44,100 per second over 75 sectors), so track 1
            // has 51 × 588 = 29,988 frames.
            layout.trackFrames.push_back(count * 588);
        }
        layout.toc = toc.join(QLatin1Char(':'));
        frames = std::accumulate(layout.trackFrames.begin(), layout.trackFrames.end(), qint64(0));

        record.folder = dir.path();
        record.title = QStringLiteral("Album");
        record.trackCount = int(sectors.size());
        std::vector<AudioCDRipRecord::VerifiedTrack> tracks;
        qint64 start = 0;
        for (size_t k = 0; k < sectors.size(); ++k) {
            // Position p of the rip holds submitted frame p - shift. With a shift of 100 the first
            // file starts at frame -100, and submitted frame 0 appears 100 frames in. That is why
            // the tests expect an offset equal to the shift.
            const QByteArray pcm = submitted(start - shift, start + layout.trackFrames[k] - shift);
            const QString name = QStringLiteral("%1 Track.flac").arg(k + 1, 2, 10, QLatin1Char('0'));
            encode(pcm, dir.file(name));
            // The digest covers the decoded samples, not the FLAC file, so it doesn't depend on
            // how the encoder compresses them.
            tracks.push_back({int(k) + 1, name, layout.trackFrames[k], Digest::sha256Hex(pcm)});
            start += layout.trackFrames[k];
        }
        record.verifiedTracks = tracks;
    }

    // Needs the flac command on the path. Raw PCM has no header, so byte order, sign, channels,
    // sample size and rate must all be given. This is a void method because ASSERT_EQ returns from
    // the function it is in and can't be used in a constructor; after a failure the constructor
    // carries on.
    void encode(const QByteArray &pcm, const QString &path) const {
        const QString raw = dir.write(QStringLiteral("pcm.raw"), pcm);
        const int status = QProcess::execute(QStringLiteral("flac"),
                                             {QStringLiteral("--silent"), QStringLiteral("--force-raw-format"),
                                              QStringLiteral("--endian=little"), QStringLiteral("--sign=signed"),
                                              QStringLiteral("--channels=2"), QStringLiteral("--bps=16"),
                                              QStringLiteral("--sample-rate=44100"), QStringLiteral("-o"), path, raw});
        ASSERT_EQ(status, 0);
        // Removed so that the album folder holds only the tracks.
        QFile::remove(raw);
    }

    // The part left out at the end: the remainder beyond whole blocks of 5,880 frames, plus one
    // more block. For 179 × 588 = 105,252 frames the remainder is 5,292, so the tail is 11,172.
    qint64 tail() const { return frames % 5880 + 5880; }
    // Covers frames 5,880 up to 94,080, which is exactly 15 blocks of 5,880.
    quint32 discCRC() const { return crcOf(submitted(5880, frames - tail())); }
    // Only the outer ends of the disc are trimmed: track 1 starts at 5,880 and the last track
    // stops before the tail, while track 2 counts in full from 29,988 to 69,972. Joined together,
    // the three ranges are the range of discCRC.
    QByteArray trackCRCs() const {
        QByteArrayList all;
        qint64 start = 0;
        for (size_t k = 0; k < sectors.size(); ++k) {
            const qint64 end = start + layout.trackFrames[k];
            all << hex8(crcOf(submitted(k == 0 ? 5880 : start, k + 1 == sectors.size() ? end - tail() : end)));
            start = end;
        }
        return all.join(' ');
    }
    // A database answer with a single entry whose toc equals the album's own. Tests pass altered
    // checksums to get a disc or track that doesn't match.
    QByteArray reply(quint32 crc, const QByteArray &trackCRCs, int confidence = 4) const {
        return "<ctdb><entry confidence=\"" + QByteArray::number(confidence) + "\" crc32=\"" + hex8(crc)
               + "\" stride=\"5880\" toc=\"" + layout.toc.toUtf8() + "\" trackcrcs=\"" + trackCRCs + "\"/></ctdb>";
    }
};

// Sends the CUETools lookups to the loopback server through the current Services, which is shared
// state. Two of these must not be alive at once, and it has to exist before verify is called.
struct Database {
    LoopbackHttpServer server;
    Database() {
        Services services;
        services.cueToolsScheme = QStringLiteral("http");
        services.cueToolsHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        Services::setCurrent(services);
    }
    // Goes back to default Services, not to whatever was set before, so later tests don't contact
    // a server that is gone.
    ~Database() { Services::setCurrent(Services()); }
    void answer(const QByteArray &body, int status = 200) { server.setFallback(LoopbackHttpServer::Reply::text(body, status)); }
};

// Turns the result of a call into one string to compare. Other exceptions get the prefix "other: "
// and a normal return gives "no error", so neither can pass for the expected user message.
QString failure(const std::function<void()> &f) {
    try {
        f();
    } catch (const UserFacingError &error) {
        return error.message();
    } catch (const std::exception &error) {
        return QStringLiteral("other: ") + QString::fromUtf8(error.what());
    }
    return QStringLiteral("no error");
}

} // namespace

// The same submission is checked against files shifted by 0, 100 and -100 frames, so both the sign
// and the size of the reported offset are tested.
TEST(CUEToolsVerify, MatchesTheDiscAtTheRipsOffset) {
    for (qint64 shift : {qint64(0), qint64(100), qint64(-100)}) {
        SCOPED_TRACE(shift);
        Album album(shift);
        Database database;
        database.answer(album.reply(album.discCRC(), album.trackCRCs(), 1));
        const Outcome outcome = syncWait(verify(album.record, album.layout, {}));
        EXPECT_EQ(outcome.message,
                  QStringLiteral("CUETools checksum matched 1 submission (offset %1 stereo sample frames).").arg(shift));
        EXPECT_TRUE(outcome.canEject);
        // A disc match applies to every track, each with the disc's confidence and offset.
        EXPECT_EQ(outcome.tracks, (std::vector<TrackResult>{{1, Status::discMatch, 1, shift},
                                                            {2, Status::discMatch, 1, shift},
                                                            {3, Status::discMatch, 1, shift}}));
        // One lookup serves the whole check, and its address ends with the sector totals of the
        // layout.
        ASSERT_EQ(database.server.requestCount(), 1);
        EXPECT_TRUE(database.server.requests().front().target.endsWith("&toc=0:51:119:179"));
    }
}

TEST(CUEToolsVerify, TracksMatchSeparatelyWhenTheDiscDoesNot) {
    Album album(-7);
    QByteArrayList tracks = album.trackCRCs().split(' ');
    // Track 1 loses its checksum, and flipping one bit below spoils the disc checksum. Tracks 2
    // and 3 keep theirs, so they can still match at -7.
    tracks[0] = "00000000";
    Database database;
    database.answer(album.reply(album.discCRC() ^ 0x10, tracks.join(' '), 3));
    const Outcome outcome = syncWait(verify(album.record, album.layout, {}));
    EXPECT_EQ(outcome.message, QStringLiteral("The CUETools disc checksum didn’t match. 2 of 3 tracks matched separately."));
    // Two matching tracks aren't enough for canEject, which was true for the disc match above.
    EXPECT_FALSE(outcome.canEject);
    EXPECT_EQ(outcome.tracks, (std::vector<TrackResult>{{1, Status::noMatch, {}, {}},
                                                        {2, Status::trackMatch, 3, -7},
                                                        {3, Status::trackMatch, 3, -7}}));
}

TEST(CUEToolsVerify, OutcomesWithoutAScan) {
    Album album(0);
    Database database;

    // Records that are not exactly the layout's tracks never reach the database.
    std::vector<std::pair<const char *, std::function<void(AudioCDRipRecord &)>>> changes{
        {"no verified tracks", [](AudioCDRipRecord &r) { r.verifiedTracks.reset(); }},
        {"empty list", [](AudioCDRipRecord &r) { r.verifiedTracks->clear(); }},
        {"one track missing", [](AudioCDRipRecord &r) { r.verifiedTracks->pop_back(); }},
        {"numbers out of order", [](AudioCDRipRecord &r) { std::swap((*r.verifiedTracks)[0].number, (*r.verifiedTracks)[1].number); }},
        {"numbers from 0", [](AudioCDRipRecord &r) { for (auto &t : *r.verifiedTracks) --t.number; }},
        {"frames differ", [](AudioCDRipRecord &r) { (*r.verifiedTracks)[2].frames += 588; }},
    };
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        // Each change works on a new copy, so one broken record doesn't carry over into the next
        // case.
        AudioCDRipRecord record = album.record;
        change(record);
        const Outcome outcome = syncWait(verify(record, album.layout, {}));
        EXPECT_EQ(outcome, (Outcome{QStringLiteral("The saved tracks don’t match the disc layout."), false, {}}));
    }
    // No answer has been set up yet; the count shows that verify compares the record with the
    // layout before it contacts the database.
    EXPECT_EQ(database.server.requestCount(), 0);

    // The database knows nothing of the disc: no reference, but the rip stands.
    database.answer("not found", 404);
    EXPECT_EQ(syncWait(verify(album.record, album.layout, {})),
              (Outcome{QStringLiteral("No independent reference was available for this disc layout."), true, {}}));
    // An answer without entries is treated like the 404: nothing to compare with, which isn't held
    // against the rip.
    database.answer("<ctdb/>");
    EXPECT_TRUE(syncWait(verify(album.record, album.layout, {})).canEject);

    // A failed lookup is an error.
    database.answer("down", 500);
    // Written out instead of EXPECT_THROW because the kind of the error is checked too.
    // ADD_FAILURE catches the case where nothing is thrown.
    try {
        syncWait(verify(album.record, album.layout, {}));
        ADD_FAILURE() << "no error";
    } catch (const URLError &error) {
        EXPECT_EQ(error.kind(), URLError::Kind::badServerResponse);
    }
}

TEST(CUEToolsVerify, SavedFilesMustStillBeTheVerifiedOnes) {
    Album album(0);
    Database database;
    database.answer(album.reply(album.discCRC(), album.trackCRCs()));

    // The file stays intact and only the recorded digest of track 2 changes, so the failure comes
    // from decoding the audio and comparing it again.
    AudioCDRipRecord record = album.record;
    (*record.verifiedTracks)[1].pcmSHA256 = QString(64, QLatin1Char('0'));
    EXPECT_EQ(failure([&] { syncWait(verify(record, album.layout, {})); }),
              QStringLiteral("The rip file no longer matches its verification report."));

    // This path leaves the folder and comes back to the real, unchanged track 2. Opening it would
    // succeed, so the refusal must come from the name containing a path.
    record = album.record;
    (*record.verifiedTracks)[1].fileName = QStringLiteral("../") + QFileInfo(album.dir.path()).fileName()
                                           + QStringLiteral("/02 Track.flac");
    EXPECT_EQ(failure([&] { syncWait(verify(record, album.layout, {})); }),
              QStringLiteral("The verified rip file is unavailable."));

    // The audio behind the link is still the verified audio of track 3. It is refused because the
    // entry in the rip folder is a link.
    ASSERT_TRUE(QFile::rename(album.dir.file(QStringLiteral("03 Track.flac")), album.dir.file(QStringLiteral("real.flac"))));
    ASSERT_TRUE(QFile::link(album.dir.file(QStringLiteral("real.flac")), album.dir.file(QStringLiteral("03 Track.flac"))));
    EXPECT_EQ(failure([&] { syncWait(verify(album.record, album.layout, {})); }),
              QStringLiteral("The verified rip file is unavailable."));
}

TEST(CUEToolsVerify, AFileTouchedDuringItsDecodeFailsTheCheck) {
    Album album(0);
    const auto &first = album.record.verifiedTracks->front();
    const QString path = album.dir.file(first.fileName);
    // How often re-verification alone polls, so that the next poll is the scan's own decode.
    int verifyPolls = 0;
    // The count holds for the scan only while scanSavedTracks verifies track 1 first, with the
    // same polling, and then decodes it. A change to that order moves the touch below to another
    // moment.
    AudioCDRip::verify(first, path, [&] { ++verifyPolls; });

    int polls = 0;
    auto touchOnFirstDecodePoll = [&] {
        if (++polls == verifyPolls + 1) {
            // Leaves the access time alone and sets the modification time to a fixed past second.
            // The audio doesn't change, so only the file's timestamps can reveal the touch.
            struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        }
    };
    // Calls the scan directly with one hand-made reference, so no database is needed and the poll
    // function can be supplied here.
    EXPECT_EQ(failure([&] {
                  scanSavedTracks(album.record, album.layout, {{album.discCRC(), 1, {}}}, touchOnFirstDecodePoll);
              }),
              QStringLiteral("The rip files changed during independent verification."));
    // Makes sure the scan got past re-verification, so the touch really happened.
    EXPECT_GT(polls, verifyPolls);

    // Untouched, the same scan runs to its outcome.
    EXPECT_TRUE(scanSavedTracks(album.record, album.layout, {{album.discCRC(), 1, {}}}, [] {}).canEject);
}

TEST(CUEToolsVerify, Cancellation) {
    Album album(0);
    int polls = 0;
    // The poll function cancels by throwing, here on its fourth call. The scan must let that
    // exception through instead of turning it into an outcome or a user message.
    EXPECT_THROW(scanSavedTracks(album.record, album.layout, {{1, 1, {}}},
                                 [&] {
                                     if (++polls == 4)
                                         throw CancellationError();
                                 }),
                 CancellationError);

    Database database;
    // The database would answer with a full match, so the exception can only come from the token,
    // which is cancelled before verify starts.
    database.answer(album.reply(album.discCRC(), album.trackCRCs()));
    CancellationToken token;
    token.cancel();
    EXPECT_THROW(syncWait(verify(album.record, album.layout, token)), CancellationError);
}
