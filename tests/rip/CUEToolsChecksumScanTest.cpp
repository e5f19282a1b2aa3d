// The sliding CRC-32 scan, judged against plain zlib crc32 runs over the sample ranges of the
// submitted audio, computed here independently of the scan.
#include "rip/CUEToolsVerification.h"

#include "common/Errors.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>

using namespace tavro;
using namespace tavro::CUEToolsVerification;
using Status = TrackResult::Status;

namespace {

// The submitted disc's audio: one pseudo-random frame per index (any index, negative ones too).
quint32 frameValue(qint64 t, qint64 period) {
    // Adding the period back after the first % and reducing again keeps the index in 0..period-1
    // for negative t: with a period of 17, t = -12 gives -12 + 17 = 5, so frames -12 and 5 are
    // equal. A plain % would keep the sign and break the repetition at zero.
    quint64 x = quint64(period > 0 ? ((t % period) + period) % period : t) * 0x9E3779B97F4A7C15ull + 12345;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return quint32(x);
}

// A rip of that audio whose stream holds frame t of the submission at index t + shift.
struct Disc {
    std::vector<qint64> trackFrames;
    qint64 shift = 0;
    qint64 period = 0; // > 0 repeats the audio every `period` frames

    // The qint64(0) seed sets the type the sum is kept in; a plain 0 would add up in int.
    qint64 frames() const { return std::accumulate(trackFrames.begin(), trackFrames.end(), qint64(0)); }

    // Covers the half-open range [from, to), four bytes a frame. Ranges may begin before frame 0
    // or run past the end, which stream() relies on for shifted discs.
    QByteArray submitted(qint64 from, qint64 to) const {
        QByteArray bytes;
        bytes.reserve((to - from) * 4);
        for (qint64 t = from; t < to; ++t) {
            const quint32 v = frameValue(t, period);
            bytes.append(reinterpret_cast<const char *>(&v), 4);
        }
        return bytes;
    }
    // Index i holds frame i - shift, so a shift of 100 starts the stream at frame -100 and puts
    // frame 0 at index 100. The length stays frames(), whatever the shift.
    QByteArray stream() const { return submitted(-shift, frames() - shift); }

    // The checksums a database would hold for this disc: the Part's sample ranges of the submission.
    static quint32 crc(const QByteArray &bytes) {
        return quint32(::crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
    }
    // Lies between 5,880 and 11,759 frames and makes the disc range end on a multiple of 5,880.
    // For threeTracks, 105,252 % 5,880 = 5,292, so the tail is 11,172 and the range is 5,880 to
    // 94,080.
    qint64 tail() const { return frames() % 5880 + 5880; }
    quint32 discCRC() const { return crc(submitted(5880, frames() - tail())); }
    // Only the outer ends are trimmed, inner track borders stay exact. In threeTracks the second
    // track covers 29,988 to 69,972 and the last 69,972 to 94,080. A single track meets both
    // conditions, so its checksum equals discCRC().
    quint32 trackCRC(size_t k) const {
        qint64 start = std::accumulate(trackFrames.begin(), trackFrames.begin() + qint64(k), qint64(0));
        qint64 end = start + trackFrames[k];
        if (k == 0)
            start = 5880;
        if (k + 1 == trackFrames.size())
            end -= tail();
        return crc(submitted(start, end));
    }
    std::vector<quint32> trackCRCs() const {
        std::vector<quint32> all;
        for (size_t k = 0; k < trackFrames.size(); ++k)
            all.push_back(trackCRC(k));
        return all;
    }
};

Outcome scanOutcome(const Disc &disc, std::vector<Reference> references, qint64 chunk = 131072) {
    ChecksumScan scan(disc.trackFrames, std::move(references));
    const QByteArray stream = disc.stream();
    // The last piece may be shorter than the chunk, hence the min. outcome() comes after the loop
    // because it refuses a stream that is not complete.
    for (qint64 at = 0; at < stream.size(); at += chunk)
        scan.feed(QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at)));
    return scan.outcome([] {});
}

// Three tracks of 30,000, 40,000 and 35,280 frames (sector multiples).
const std::vector<qint64> threeTracks{51 * 588, 68 * 588, 60 * 588};

} // namespace

// The shifts of 5,879 either way are the outermost offsets that still match. The reference's
// confidence becomes the count in the message, with the singular for 1, and is repeated in each
// track's result.
TEST(CUEToolsChecksumScan, DiscMatchesAtTheOffsetOfTheShiftedAudio) {
    struct Case {
        qint64 shift;
        qint64 confidence;
        QString message;
    };
    const std::vector<Case> cases{
        {0, 1, QStringLiteral("CUETools checksum matched 1 submission (offset 0 stereo sample frames).")},
        {100, 2, QStringLiteral("CUETools checksum matched 2 submissions (offset 100 stereo sample frames).")},
        {-100, 5, QStringLiteral("CUETools checksum matched 5 submissions (offset -100 stereo sample frames).")},
        {5879, 1, QStringLiteral("CUETools checksum matched 1 submission (offset 5879 stereo sample frames).")},
        {-5879, 1, QStringLiteral("CUETools checksum matched 1 submission (offset -5879 stereo sample frames).")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shift);
        Disc disc{threeTracks, c.shift};
        // A decoy first, and track checksums that are wrong: the tracks are not looked at.
        std::vector<Reference> references{{disc.discCRC() ^ 0x80u, 9, {}},
                                          {disc.discCRC(), c.confidence, std::vector<quint32>{1, 2, 3}}};
        const Outcome outcome = scanOutcome(disc, references);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_TRUE(outcome.canEject);
        ASSERT_EQ(outcome.tracks.size(), 3u);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(outcome.tracks[size_t(k)], (TrackResult{k + 1, Status::discMatch, c.confidence, c.shift}));
    }
}

TEST(CUEToolsChecksumScan, OffsetsBeyondTheRadiusDoNotMatch) {
    // One frame past the outermost offset. discCRC() reads the submission and not the stream, so
    // the reference below is the right checksum for this audio and only the distance prevents the
    // match. Without track checksums no track can match either.
    Disc disc{threeTracks, 5880};
    const Outcome outcome = scanOutcome(disc, {{Disc{threeTracks, 0}.discCRC(), 1, {}}});
    EXPECT_FALSE(outcome.canEject);
    EXPECT_EQ(outcome.message, QStringLiteral("The CUETools disc checksum didn’t match. 0 of 3 tracks matched separately."));
}

TEST(CUEToolsChecksumScan, TracksMatchSeparatelyWhenTheDiscDoesNot) {
    Disc disc{threeTracks, 37};
    std::vector<quint32> tracks = disc.trackCRCs();
    // Flipping one bit guarantees a value different from the true checksum, where an arbitrary
    // constant would only make that likely.
    tracks[1] ^= 1; // track 2 differs from every submission
    std::vector<quint32> other = tracks;
    // Assigns the value already there, so both lists agree on tracks 1 and 3. The expected
    // confidence is therefore the larger one, 6, and not the sum of 4 and 6.
    other[2] = disc.trackCRC(2);
    const std::vector<Reference> references{
        {disc.discCRC() ^ 1, 4, tracks},
        {0x12345678, 6, other},                            // same track 3, higher confidence
        {0x0badf00d, 9, std::vector<quint32>{1, 2}},       // wrong count: ignored for tracks
        {0x0badf00e, 9, std::nullopt},
    };
    const Outcome outcome = scanOutcome(disc, references);
    EXPECT_EQ(outcome.message, QStringLiteral("The CUETools disc checksum didn’t match. 2 of 3 tracks matched separately."));
    EXPECT_FALSE(outcome.canEject);
    const std::vector<TrackResult> expected{
        {1, Status::trackMatch, 6, 37},
        {2, Status::noMatch, {}, {}},
        {3, Status::trackMatch, 6, 37},
    };
    EXPECT_EQ(outcome.tracks, expected);
}

TEST(CUEToolsChecksumScan, TracksWithoutWindowsStandOnTheLocalCheck) {
    // A first track shorter than 5,880 + 588 frames has no window; so has every track when no
    // reference carries track checksums.
    Disc disc{{6468 - 1, 40000, 40000}, 0};
    // The usable part of track 1 runs from 5,880 to 6,467, which is 587 frames, one short of the
    // 588 needed. It is reported as localOnly rather than noMatch, yet still counts in the total
    // of 3. The disc checksum 1 is a deliberate mismatch.
    Outcome outcome = scanOutcome(disc, {{1, 1, disc.trackCRCs()}});
    EXPECT_EQ(outcome.tracks,
              (std::vector<TrackResult>{{1, Status::localOnly, {}, {}}, {2, Status::trackMatch, 1, 0}, {3, Status::trackMatch, 1, 0}}));
    EXPECT_EQ(outcome.message, QStringLiteral("The CUETools disc checksum didn’t match. 2 of 3 tracks matched separately."));

    outcome = scanOutcome(disc, {{1, 1, {}}, {2, 3, {}}});
    EXPECT_EQ(outcome.tracks,
              (std::vector<TrackResult>{{1, Status::localOnly, {}, {}}, {2, Status::localOnly, {}, {}}, {3, Status::localOnly, {}, {}}}));
    EXPECT_EQ(outcome.message, QStringLiteral("The CUETools disc checksum didn’t match. 0 of 3 tracks matched separately."));
    EXPECT_FALSE(outcome.canEject);
}

TEST(CUEToolsChecksumScan, SingleTrackDiscChecksBothEnds) {
    // 58,800 frames leave a tail of exactly 5,880, so the range is 5,880 to 52,920. The disc and
    // its track share that checksum; the reference gives 7 for the disc so that only the track can
    // match.
    Disc disc{{100 * 588}, -3};
    EXPECT_EQ(scanOutcome(disc, {{7, 1, disc.trackCRCs()}}).tracks,
              (std::vector<TrackResult>{{1, Status::trackMatch, 1, -3}}));
}

TEST(CUEToolsChecksumScan, StreamLengthLimits) {
    struct Case {
        std::vector<qint64> frames;
        const char *error; // nullptr: accepted
    };
    const char *invalid = "The disc layout is invalid for independent verification.";
    const char *tooShort = "This disc isn’t long enough for an independent checksum.";
    // 29,400 frames are refused and 29,401 are the least accepted. A single track of 264,600,001
    // frames is a layout error, while the same total split over two tracks gives the length error.
    // A track of zero frames is refused, as are an empty list and 100 tracks.
    const std::vector<Case> cases{
        {{29400}, tooShort},
        {{29401}, nullptr},
        {{14700, 14701}, nullptr},
        {{}, invalid},
        {{30000, 0}, invalid},
        {{264'600'001}, invalid},
        {{264'600'000, 1}, tooShort},
        {std::vector<qint64>(100, 588), invalid},
        {std::vector<qint64>(99, 588), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames.size());
        if (c.error) {
            try {
                ChecksumScan scan(c.frames, {});
                ADD_FAILURE() << "accepted";
            } catch (const UserFacingError &error) {
                EXPECT_EQ(error.message(), QString::fromUtf8(c.error));
            }
        } else {
            EXPECT_NO_THROW(ChecksumScan(c.frames, {}));
        }
    }
    // The shortest disc is checked end to end.
    Disc disc{{29401}, 0};
    // With 29,401 frames the tail is 5,881 and the disc range 5,880 to 23,520, so 17,640 frames
    // are still compared.
    EXPECT_TRUE(scanOutcome(disc, {{disc.discCRC(), 1, {}}}).canEject);
}

TEST(CUEToolsChecksumScan, BestMatchPrefersConfidenceThenTheSmallerOffset) {
    // Audio repeating every `period` frames matches at every offset congruent to the shift.
    struct Case {
        qint64 period;
        qint64 shift;
        std::vector<qint64> confidences; // one reference each, all for the same checksum
        qint64 confidence;
        qint64 offset;
    };
    const std::vector<Case> cases{
        {0, 0, {3, 7}, 7, 0},      // the higher confidence wins, whatever the order
        {0, 0, {7, 3}, 7, 0},
        {17, -12, {2}, 2, 5},      // matches at -12 and +5: the smaller |offset|
        {10, -5, {2}, 2, -5},      // at -5 and +5: the first met stays
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.period * 1000 + c.shift);
        Disc disc{threeTracks, c.shift, c.period};
        std::vector<Reference> references;
        for (qint64 confidence : c.confidences)
            references.push_back({disc.discCRC(), confidence, {}});
        ChecksumScan scan(disc.trackFrames, references);
        scan.feed(disc.stream());
        // Calls bestMatch on the disc window directly to see the chosen reference and offset,
        // which outcome() would fold into its message and track results.
        EXPECT_EQ(scan.disc.bestMatch(references, [] {}), (Match{{disc.discCRC(), c.confidence, {}}, c.offset}));
    }

    // Different checksums met at different offsets: confidence first, then |offset|.
    Disc disc{threeTracks, 0, 17};
    const QByteArray stream = disc.stream();
    // Gives the disc checksum that this unshifted stream matches at the given offset: the same
    // 88,200 frames as discCRC(), started offset frames later. The offsets 0, 1 and 3 differ
    // modulo 17, so they stand for different audio.
    auto crcAt = [&](qint64 offset) {
        return Disc::crc(stream.mid((5880 + offset) * 4, (disc.frames() - disc.tail() - 5880) * 4));
    };
    const std::vector<Reference> references{{crcAt(3), 5, {}}, {crcAt(1), 4, {}}, {crcAt(0), 4, {}}};
    ChecksumScan scan(disc.trackFrames, references);
    scan.feed(stream);
    EXPECT_EQ(scan.disc.bestMatch(references, [] {}), (Match{references[0], 3}));
    // With equal confidence, offset 0 wins over offset 1 although its reference is listed second.
    EXPECT_EQ(scan.disc.bestMatch({references[1], references[2]}, [] {}), (Match{references[2], 0}));
}

TEST(CUEToolsChecksumScan, SegmentedFeedEqualsPlainWindowsForAnyChunking) {
    Disc disc{{12 * 588, 20 * 588, 7 * 588, 30 * 588}, 11};
    const std::vector<Reference> references{{1, 1, std::vector<quint32>{1, 2, 3, 4}}};
    const QByteArray stream = disc.stream();
    // The sizes run from the whole stream in one call down to 7 bytes. 4,099 and 7 are not
    // multiples of 4, so pieces end in the middle of a frame and the scan must carry partial
    // frames over.
    for (qint64 chunk : {qint64(1) << 40, qint64(131072), qint64(4099), qint64(4 * 2939), qint64(7)}) {
        SCOPED_TRACE(chunk);
        ChecksumScan scan(disc.trackFrames, references);
        // The windows are copied before anything is fed, so both sides start from the same state.
        // From then on the copies get each piece directly, without the scan's own way of sharing
        // the work.
        ChecksumWindow plainDisc = scan.disc;
        std::vector<std::optional<ChecksumWindow>> plain = scan.windows;
        for (qint64 at = 0; at < stream.size(); at += chunk) {
            const QByteArrayView part = QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at));
            scan.feed(part);
            plainDisc.feed(part);
            for (auto &window : plain)
                if (window)
                    window->feed(part);
        }
        EXPECT_EQ(scan.disc.checksum, plainDisc.checksum);
        EXPECT_EQ(scan.disc.leaving, plainDisc.leaving);
        EXPECT_EQ(scan.disc.entering, plainDisc.entering);
        EXPECT_EQ(scan.disc.position, stream.size());
        ASSERT_EQ(scan.windows.size(), plain.size());
        int present = 0;
        for (size_t k = 0; k < plain.size(); ++k) {
            ASSERT_EQ(scan.windows[k].has_value(), plain[k].has_value());
            if (plain[k]) {
                ++present;
                EXPECT_EQ(scan.windows[k]->checksum, plain[k]->checksum);
                EXPECT_EQ(scan.windows[k]->position, stream.size());
            }
        }
        // Guards against passing on absent windows. The shortest trimmed tracks still reach their
        // minimum: the first keeps 1,176 frames and the last 6,468.
        EXPECT_EQ(present, 4);
        // The window's lowest-offset checksum is the plain CRC of its stored range.
        EXPECT_EQ(scan.disc.checksum,
                  Disc::crc(stream.mid(scan.disc.first, scan.disc.last - scan.disc.first)));
    }
}

TEST(CUEToolsChecksumScan, MissingSamplesFailTheOutcome) {
    Disc disc{threeTracks};
    const QByteArray stream = disc.stream();
    for (qint64 missing : {qint64(4), qint64(-4)}) {
        ChecksumScan scan(disc.trackFrames, {{disc.discCRC(), 1, {}}});
        // Both passes stop one frame short. The negative case then adds two frames, which makes
        // the stream one too long, and must give the same error.
        scan.feed(QByteArrayView(stream).first(stream.size() - 4));
        if (missing < 0)
            scan.feed(QByteArray(8, '\0')); // one frame too many
        try {
            scan.outcome([] {});
            ADD_FAILURE() << "no error";
        } catch (const UserFacingError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("The independent checksum is missing audio samples."));
        }
    }
}

TEST(CUEToolsChecksumScan, BestMatchPollsCancellationEvery256Offsets) {
    Disc disc{threeTracks};
    ChecksumScan scan(disc.trackFrames, {});
    scan.feed(disc.stream());
    int polls = 0;
    // The offsets are walked even without references, so the polls can be counted: 22 multiples of
    // 256 on each side of zero, and zero itself.
    EXPECT_FALSE(scan.disc.bestMatch({}, [&] { ++polls; }).has_value());
    EXPECT_EQ(polls, 45); // o = -5632, -5376, ..., 0, ..., 5632

    int calls = 0;
    // An exception from the callback must leave outcome() unchanged, not turned into a result or
    // another error.
    EXPECT_THROW(scan.outcome([&] {
        if (++calls == 3)
            throw CancellationError();
    }),
                 CancellationError);
}
