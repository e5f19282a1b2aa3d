/*
 * Compares the decoded audio of a saved rip with the database's checksums at thousands of read
 * offsets in one pass over the samples. verify matches the record to the layout, awaits the
 * database entries and queues scanSavedTracks, which feeds the files to a ChecksumScan in track
 * order. The scan keeps a running CRC-32 for the disc and for each checkable track, plus copies of
 * the bytes near the ends of each range. Once the whole stream has been fed, outcome slides these
 * windows over the offsets and chooses the matches.
 */
#include "rip/CUEToolsVerification.h"

#include "common/BlockingAudioWork.h"
#include "common/Errors.h"
#include "model/LocalFileStamp.h"
#include "rip/AudioCDRip.h"
#include "rip/FlacDecoder.h"

#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace tavro::CUEToolsVerification {

namespace {

// Frames skipped at the start of the disc (10 sectors), and the largest offsets tried.
constexpr qint64 skippedFrames = 5880;
// One less than skippedFrames, so at the lowest offset the disc window starts at frame 5880 - 5879
// = 1, still inside the stream.
constexpr qint64 discRadius = 5879;
constexpr qint64 trackRadius = 2939;
constexpr qint64 shortestTrackPart = 588;
// With 588 frames to a sector (5880 for 10), this equals the 450,000 sectors that Layout accepts
// as the highest lead-out.
constexpr qint64 longestStream = 264'600'000;
constexpr qint64 shortestStream = 29'401;
constexpr int mostTracks = 99;
constexpr qint64 decodeBufferFrames = 32768;

// Continues a running CRC-32; passing 0 starts a new one. crc32_z takes its length as size_t, so a
// long piece isn't narrowed to 32 bits.
quint32 crcOf(quint32 crc, const char *data, qint64 size) {
    return quint32(crc32_z(crc, reinterpret_cast<const Bytef *>(data), size_t(size)));
}

// Appends the part of chunk [p, p + size) that lies inside [from, to) to copy.
void appendInside(QByteArray &copy, qint64 from, qint64 to, qint64 p, const char *data, qint64 size) {
    // Both bounds are relative to the chunk. For the range [100, 200) and a chunk of 80 bytes at
    // 150, begin is 0 and end is 50. A chunk wholly outside gives begin >= end and adds nothing.
    const qint64 begin = std::max(from - p, qint64(0));
    const qint64 end = std::min(to - p, size);
    if (begin < end)
        copy.append(data + begin, end - begin);
}

} // namespace

ChecksumWindow::ChecksumWindow(qint64 total, qint64 first, qint64 last, qint64 radius)
    : total(total), first(first), last(last), radius(radius) {}

// Serves a window that is fed alone. ChecksumScan::feed updates the checksums itself and calls
// feedCopies directly. The checksum step has to come first, because feedCopies advances the
// position.
void ChecksumWindow::feed(QByteArrayView chunk) {
    const qint64 p = position;
    const qint64 size = chunk.size();
    const qint64 begin = std::max(first - p, qint64(0));
    const qint64 end = std::min(last - p, size);
    if (begin < end)
        checksum = crcOf(checksum, chunk.data() + begin, end - begin);
    feedCopies(chunk);
}

// Going from the lowest to the highest offset takes 2 * radius steps of one 4-byte frame, hence 8
// * radius bytes per copy: 47,032 for the disc window.
void ChecksumWindow::feedCopies(QByteArrayView chunk) {
    const qint64 span = 8 * radius;
    appendInside(leaving, first, first + span, position, chunk.data(), chunk.size());
    appendInside(entering, last, last + span, position, chunk.data(), chunk.size());
    position += chunk.size();
}

std::optional<Match> ChecksumWindow::bestMatch(const std::vector<Reference> &references,
                                               const std::function<void()> &checkCancellation) const {
    const qint64 span = 8 * radius;
    if (position != total || leaving.size() != span || entering.size() != span)
        throw UserFacingError(QStringLiteral("The independent checksum is missing audio samples."));

    // One reference per checksum: the higher confidence, or the earlier one on a tie.
    std::unordered_map<quint32, const Reference *> index;
    index.reserve(references.size());
    for (const Reference &reference : references) {
        auto [it, inserted] = index.try_emplace(reference.crc, &reference);
        if (!inserted && reference.confidence > it->second->confidence)
            it->second = &reference;
    }

    // Dropping the leaving frame means XOR-ing out its CRC shifted over the rest of the window;
    // the shift length is the same at every offset, so its operator is built once.
    const uLong shift = crc32_combine_gen(z_off_t(last - first - 4));
    const char *out = leaving.constData();
    const char *in = entering.constData();

    std::optional<Match> best;
    // At the top of each pass c is the checksum of the window at offset o, beginning with the
    // stored range at -radius.
    quint32 c = checksum;
    for (qint64 o = -radius; o <= radius; ++o) {
        // The mask selects multiples of 256 for negative offsets too. The disc search polls first
        // at -5632 and last at 5632.
        if ((o & 0xFF) == 0 && checkCancellation)
            checkCancellation();
        if (auto it = index.find(c); it != index.end()) {
            const Reference &candidate = *it->second;
            // The strict comparisons keep the earlier offset on a full tie: with equal confidence,
            // a match at -3 stays when +3 matches as well.
            if (!best || candidate.confidence > best->reference.confidence
                || (candidate.confidence == best->reference.confidence && std::llabs(o) < std::llabs(best->offset)))
                best = Match{candidate, o};
        }
        // No step follows the highest offset: i would be 2 * radius, one frame past the end of
        // both copies.
        if (o == radius)
            break;
        // For a window made of a leaving frame L and a rest R, the CRC is the shifted CRC of L XOR
        // the CRC of R. XOR with y therefore leaves the CRC of R, and the final crc32 call appends
        // the entering frame.
        const qint64 i = o + radius;
        const uLong x = crc32(0, reinterpret_cast<const Bytef *>(out + 4 * i), 4);
        const uLong y = crc32_combine_op(x, 0, shift);
        c = quint32(crc32(uLong(c) ^ y, reinterpret_cast<const Bytef *>(in + 4 * i), 4));
    }
    return best;
}

ChecksumScan::ChecksumScan(const std::vector<qint64> &trackFrames, std::vector<Reference> references)
    : references(std::move(references)) {
    const qint64 n = qint64(trackFrames.size());
    // Each length is bounded before the sum is taken, so even 99 tracks of the greatest length add
    // up far below the limit of qint64.
    if (n < 1 || n > mostTracks
        || std::any_of(trackFrames.begin(), trackFrames.end(),
                       [](qint64 frames) { return frames < 1 || frames > longestStream; }))
        throw UserFacingError(QStringLiteral("The disc layout is invalid for independent verification."));

    qint64 frames = 0;
    for (qint64 length : trackFrames)
        frames += length;
    if (frames < shortestStream || frames > longestStream)
        throw UserFacingError(QStringLiteral("This disc isn’t long enough for an independent checksum."));

    // Between 5880 and 11,759 frames are left out at the end, so that the checked part ends on a
    // multiple of 5880. For 1,000,000 frames the remainder is 400, the tail 6280 and the end
    // 993,720.
    const qint64 tail = frames % skippedFrames + skippedFrames;
    const qint64 total = frames * 4;
    // At offset 0 this covers frames 5880 up to frames - tail. At the highest offset it ends 5879
    // frames later, which the tail of at least 5880 keeps inside the stream.
    disc = ChecksumWindow(total, 4, (frames - tail - discRadius) * 4, discRadius);

    trackReferences.resize(size_t(n));
    for (qint64 k = 0; k < n; ++k) {
        // The parameter of the same name was moved from and hides the member, so this-> is needed.
        // The lists must be filled before the next loop, which makes no window for a track without
        // references.
        for (const Reference &reference : this->references) {
            if (reference.trackCRCs && qint64(reference.trackCRCs->size()) == n)
                trackReferences[size_t(k)].push_back(Reference{(*reference.trackCRCs)[size_t(k)], reference.confidence, {}});
        }
    }

    qint64 start = 0;
    for (qint64 k = 0; k < n; ++k) {
        const qint64 end = start + trackFrames[size_t(k)];
        const qint64 s = k == 0 ? skippedFrames : start;
        const qint64 e = k == n - 1 ? end - tail : end;
        // The range must stay inside the stream at both extreme offsets. A second track starting
        // at frame 2000 fails, as 2000 - 2939 is negative. Such tracks still take a slot, so that
        // the index keeps naming the track.
        if (!trackReferences[size_t(k)].empty() && s >= trackRadius && e - s >= shortestTrackPart
            && e + trackRadius <= frames)
            windows.emplace_back(ChecksumWindow(total, (s - trackRadius) * 4, (e - trackRadius) * 4, trackRadius));
        else
            windows.emplace_back(std::nullopt);
        start = end;
    }

    cuts_.push_back(disc.first);
    cuts_.push_back(disc.last);
    for (const auto &window : windows) {
        if (window) {
            cuts_.push_back(window->first);
            cuts_.push_back(window->last);
        }
    }
    std::sort(cuts_.begin(), cuts_.end());
    cuts_.erase(std::unique(cuts_.begin(), cuts_.end()), cuts_.end());
}

void ChecksumScan::feed(QByteArrayView chunk) {
    const qint64 p = position_;
    const qint64 size = chunk.size();
    std::vector<ChecksumWindow *> all{&disc};
    for (auto &window : windows)
        if (window)
            all.push_back(&*window);

    // Cut the chunk where any window's range begins or ends, so that every piece lies wholly inside
    // or outside each window; a piece inside several windows is checksummed once.
    auto cut = std::upper_bound(cuts_.begin(), cuts_.end(), p);
    qint64 a = p;
    while (a < p + size) {
        // With cuts at 4 and 100, a chunk [0, 120) becomes [0, 4), [4, 100) and [100, 120). A cut
        // exactly at the chunk's end is left alone; the next call starts there and upper_bound
        // skips it.
        const qint64 b = (cut != cuts_.end() && *cut < p + size) ? *cut++ : p + size;
        const char *piece = chunk.data() + (a - p);
        ChecksumWindow *single = nullptr;
        int covering = 0;
        for (ChecksumWindow *window : all) {
            if (window->first <= a && b <= window->last) {
                single = window;
                ++covering;
            }
        }
        if (covering == 1) {
            single->checksum = crcOf(single->checksum, piece, b - a);
        } else if (covering > 1) {
            const uLong pieceCRC = crcOf(0, piece, b - a);
            for (ChecksumWindow *window : all)
                if (window->first <= a && b <= window->last)
                    window->checksum = quint32(crc32_combine(window->checksum, pieceCRC, z_off_t(b - a)));
        }
        a = b;
    }

    // This includes windows whose checked range the chunk misses, because the entering bytes lie
    // after that range and every position must reach the total.
    for (ChecksumWindow *window : all)
        window->feedCopies(chunk);
    position_ += size;
}

// A disc match settles all tracks at once with its confidence and offset, and the track windows
// aren't searched. Only without one is each track compared with its own references.
Outcome ChecksumScan::outcome(const std::function<void()> &checkCancellation) const {
    const int n = int(windows.size());
    Outcome result;
    if (auto match = disc.bestMatch(references, checkCancellation)) {
        const qint64 confidence = match->reference.confidence;
        result.message = QStringLiteral("CUETools checksum matched %1 %2 (offset %3 stereo sample frames).")
                             .arg(confidence)
                             .arg(confidence == 1 ? QStringLiteral("submission") : QStringLiteral("submissions"))
                             .arg(match->offset);
        result.canEject = true;
        for (int k = 1; k <= n; ++k)
            result.tracks.push_back(TrackResult{k, TrackResult::Status::discMatch, confidence, match->offset});
        return result;
    }

    int matched = 0;
    for (int k = 0; k < n; ++k) {
        const auto &window = windows[size_t(k)];
        if (!window) {
            result.tracks.push_back(TrackResult{k + 1, TrackResult::Status::localOnly, {}, {}});
        } else if (auto match = window->bestMatch(trackReferences[size_t(k)], checkCancellation)) {
            result.tracks.push_back(
                TrackResult{k + 1, TrackResult::Status::trackMatch, match->reference.confidence, match->offset});
            ++matched;
        } else {
            result.tracks.push_back(TrackResult{k + 1, TrackResult::Status::noMatch, {}, {}});
        }
    }
    // Tracks without a window count in the total but not as matched. Ejecting depends on the disc
    // match, so it stays off even when every track matched separately.
    result.message = QStringLiteral("The CUETools disc checksum didn’t match. %1 of %2 tracks matched separately.")
                         .arg(matched)
                         .arg(n);
    result.canEject = false;
    return result;
}

namespace {

// The empty track list makes writeReport list the verified tracks as localOnly.
Outcome plainOutcome(const QString &message, bool canEject) { return Outcome{message, canEject, {}}; }

// Number and length must agree at every position, because the scan joins the files in record order
// and takes its track boundaries from the layout.
bool matchesLayout(const AudioCDRipRecord &record, const Layout &layout) {
    if (!record.verifiedTracks || record.verifiedTracks->empty()
        || record.verifiedTracks->size() != layout.trackFrames.size())
        return false;
    for (size_t k = 0; k < layout.trackFrames.size(); ++k) {
        const auto &track = (*record.verifiedTracks)[k];
        if (track.number != int(k) + 1 || track.frames != layout.trackFrames[k])
            return false;
    }
    return true;
}

// A record decoded from the history could name anything; only a file directly in the folder counts.
bool isNameInFolder(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(QLatin1Char('/'))
           && !name.contains(QChar(0));
}

} // namespace

// The scan is built first, so an unsupported layout throws before any file is opened. A record
// without verified tracks feeds nothing, and the outcome then throws for missing samples.
Outcome scanSavedTracks(const AudioCDRipRecord &record, const Layout &layout,
                        const std::vector<Reference> &references, const std::function<void()> &checkCancellation) {
    ChecksumScan scan(layout.trackFrames, references);
    std::vector<std::int16_t> buffer;
    try {
        buffer.resize(size_t(decodeBufferFrames) * 2);
    } catch (const std::bad_alloc &) {
        throw UserFacingError(QStringLiteral("The rip could not be decoded for independent verification."));
    }
    const QString ended = QStringLiteral("An audio track ended before all its frames were read.");

    for (const auto &track : record.verifiedTracks.value_or(std::vector<AudioCDRipRecord::VerifiedTrack>{})) {
        if (!isNameInFolder(track.fileName))
            throw UserFacingError(QStringLiteral("The verified rip file is unavailable."));
        const QString path = record.folder + QLatin1Char('/') + track.fileName;
        const LocalFileStamp before = AudioCDRip::verify(track, path, checkCancellation);

        FlacDecoder decoder(path);
        const FlacDecoder::Format format = decoder.format();
        // The scan counts 4 bytes to a frame, which holds only for two channels of 16 bits.
        if (format.channels != 2 || format.bitsPerSample != 16)
            throw UserFacingError(ended);
        // A read may return fewer frames than requested, so progress follows the count returned.
        // Zero or less throws, which keeps the loop from spinning on a truncated file.
        for (qint64 done = 0; done < format.frames;) {
            checkCancellation();
            const qint64 frames = decoder.read(buffer.data(), std::min(decodeBufferFrames, format.frames - done));
            if (frames <= 0)
                throw UserFacingError(ended);
            // The checksums are taken over little-endian samples, so a big-endian machine swaps
            // the buffer in place before feeding it.
            if constexpr (QSysInfo::ByteOrder == QSysInfo::BigEndian)
                qToLittleEndian<std::int16_t>(buffer.data(), frames * 2, buffer.data());
            scan.feed(QByteArrayView(reinterpret_cast<const char *>(buffer.data()), frames * 4));
            done += frames;
        }

        // The stamp from AudioCDRip::verify predates this second decode. Comparing afterwards ties
        // the samples that were scanned to the file that was verified.
        if (LocalFileStamp::of(path) != before)
            throw UserFacingError(QStringLiteral("The rip files changed during independent verification."));
    }
    return scan.outcome(checkCancellation);
}

// The record is compared before the lookup, so a mismatch costs no request. The arguments are
// taken by value because the coroutine still needs them after it has been suspended, and the job
// holds its own copies.
Task<Outcome> verify(AudioCDRipRecord record, Layout layout, CancellationToken token) {
    if (!matchesLayout(record, layout))
        co_return plainOutcome(QStringLiteral("The saved tracks don’t match the disc layout."), false);
    const std::vector<Reference> references = co_await entries(layout, token);
    if (references.empty())
        co_return plainOutcome(QStringLiteral("No independent reference was available for this disc layout."), true);
    // A named job: g++ 12 mis-destroys a capturing lambda written inside a co_await expression.
    auto job = [record, layout, references](BlockingAudioWork::Cancellation &cancellation) {
        return scanSavedTracks(record, layout, references, cancellation.poller());
    };
    co_return co_await BlockingAudioWork::run(BlockingAudioWork::reportFiles(), token, std::move(job));
}

} // namespace tavro::CUEToolsVerification
