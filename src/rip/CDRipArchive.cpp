// The disc image: CUE sheet, one-pass FLAC assembly with per-track digest checks, report, re-check.
#include "rip/CDRipArchive.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "common/SafeFile.h"
#include "common/Text.h"
#include "rip/AiffReader.h"
#include "rip/AudioFormatError.h"
#include "rip/FlacDecoder.h"
#include "rip/FlacEncoder.h"

#include <QFile>
#include <QStringConverter>
#include <QStringList>

#include <unicode/uchar.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Samples are hashed as they sit in memory, which is the little-endian order digests are defined in.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "PCM digests assume a little-endian host");

namespace tavro::CDRipArchive {

namespace {

// 588 stereo frames make one sector, and 75 sectors make one second (588 × 75 = 44,100). Every
// length in the image must divide by this, because a CUE sheet can only address whole sectors.
constexpr qint64 framesPerSector = 588;
// Frames per read. One buffer is 32,768 × 2 channels × 2 bytes = 131,072 bytes, and cancellation
// is checked once per buffer.
constexpr qint64 bufferFrames = 32'768;
constexpr qint64 readBackLimit = 1'000'000;

// First line of the report. verify compares it character for character, so changing this text
// makes verify refuse every image saved with the old one.
const QString reportHeader = QStringLiteral("Tavro CD Ripper · verified disc image");

UserFacingError notAligned() {
    return UserFacingError(
        QStringLiteral("This CD’s tracks do not align with CD sectors. A disc image could not be verified."));
}

UserFacingError mismatch() {
    return UserFacingError(QStringLiteral("The disc image does not match the verified CD audio or its CUE sheet."));
}

QString joined(const QString &folder, const QString &name) { return folder + QLatin1Char('/') + name; }

// a - b, or nothing when the result does not fit. Sector numbers come from the archive data, and a
// plain signed overflow would be undefined behaviour.
std::optional<qint64> minus(qint64 a, qint64 b) {
    qint64 result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return std::nullopt;
    return result;
}

// A scalar that the CUE field cleaner turns into a space: the platform's newline set and the
// control (Cc) and format (Cf) characters.
bool blankedInField(char32_t c) {
    // U+2028 and U+2029 need this explicit test: their Unicode categories are line and paragraph
    // separator, so the category check below would let them through.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// One source appended to "Disc.flac": the open audio file, pregap AIFF or track FLAC.
class Source {
public:
    // Exactly one of the two readers is set, and the other methods choose by testing flac_. A
    // track is opened as FLAC, the pregap as AIFF.
    Source(const QString &path, bool track) {
        // A file that is not audio of the expected kind is a mismatch; I/O failures pass on.
        try {
            if (track)
                flac_ = std::make_unique<FlacDecoder>(path);
            else
                aiff_ = std::make_unique<AiffReader>(path);
        } catch (const AudioFormatError &) {
            throw mismatch();
        }
    }
    // Compares the stream's declared format and length with what the caller expects, before any
    // sample is hashed or encoded. The declared length is not proof that the samples are there;
    // append finds that out while reading.
    bool holds(qint64 frames) const {
        if (flac_) {
            const auto &f = flac_->format();
            return f.bitsPerSample == 16 && f.sampleRate == 44100 && f.channels == 2 && f.frames == frames;
        }
        const auto &f = aiff_->format();
        return f.isCDAudio16() && f.sampleRate == 44100.0 && f.channels == 2 && f.frames == frames;
    }
    // Counts are in stereo frames, so the buffer must hold two samples for each frame asked for.
    qint64 read(std::int16_t *samples, qint64 frames) {
        return flac_ ? flac_->read(samples, frames) : aiff_->read(samples, frames);
    }

private:
    std::unique_ptr<FlacDecoder> flac_;
    std::unique_ptr<AiffReader> aiff_;
};

// Streams one source into the image: each buffer is hashed into the image digest (and the track's
// own digest) and encoded in the same step, so no file is read twice.
void append(FlacEncoder &encoder, Digest &image, const QString &path, qint64 frames,
            const std::optional<QString> &expectedSHA, const BlockingAudioWork::Cancellation &cancellation) {
    // The expected digest also selects the file kind: present means a track FLAC, absent means the
    // pregap AIFF.
    Source source(path, expectedSHA.has_value());
    if (!source.holds(frames))
        throw mismatch();
    std::vector<std::int16_t> buffer;
    try {
        buffer.resize(size_t(bufferFrames) * 2);
    } catch (const std::bad_alloc &) {
        throw mismatch();
    }
    std::optional<Digest> track;
    if (expectedSHA)
        track.emplace();
    // Never asks for more than is left. A 57-sector track has 33,516 frames: with full reads, that
    // is one buffer of 32,768 and one of 748.
    qint64 remaining = frames;
    while (remaining > 0) {
        cancellation.check();
        const qint64 got = source.read(buffer.data(), std::min(remaining, bufferFrames));
        // The source ended before its declared length. Without this stop the loop would never
        // finish, since remaining would no longer shrink.
        if (got <= 0)
            throw mismatch();
        const auto *bytes = reinterpret_cast<const char *>(buffer.data());
        image.update(bytes, got * 4);
        if (track)
            track->update(bytes, got * 4);
        encoder.write(buffer.data(), got);
        remaining -= got;
    }
    // The digest is known only once the whole track has been encoded, so on a mismatch the samples
    // are already in "Disc.flac". The exception abandons the whole image, not just this track.
    if (track && AudioCDRip::hex(track->finish()) != *expectedSHA)
        throw mismatch();
}

// A track file name as recorded: one plain name inside the album folder.
bool isPlainName(const QString &name) {
    // The name is joined to the album folder as it stands. A slash or ".." could lead to another
    // folder, and a NUL would cut the path short when it is passed on as a C string.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(QLatin1Char('/'))
           && !name.contains(QChar(0));
}

// Writes "Disc.flac" from the pregap and the tracks and returns the image PCM digest in hex.
QString encode(const QString &flac, const QString &albumFolder, const std::vector<AudioCDRipRecord::VerifiedTrack> &tracks,
               const QString &pregap, qint64 pregapFrames, const BlockingAudioWork::Cancellation &cancellation) {
    // One digest runs over the pregap and all tracks in file order, so it describes the decoded
    // content of "Disc.flac" as a whole.
    Digest image;
    {
        // Destroying the encoder closes the file on the failure paths.
        FlacEncoder encoder(flac);
        // The pregap goes first, which is what makes sector 0 of the image its start. It has no
        // recorded digest, so only its format and length are checked here; its samples still enter
        // the image digest.
        if (pregapFrames >= 1)
            append(encoder, image, pregap, pregapFrames, std::nullopt, cancellation);
        for (const auto &track : tracks) {
            if (!isPlainName(track.fileName))
                throw mismatch();
            append(encoder, image, joined(albumFolder, track.fileName), track.frames, track.pcmSHA256, cancellation);
        }
        // Reached only when every source matched. Any exception above skips it and leaves through
        // the encoder's destructor.
        encoder.finish();
    }
    return AudioCDRip::hex(image.finish());
}

QString pregapLine(const Build &input) {
    if (input.pregapFrames >= 1)
        return QStringLiteral("Audio before track 1: ") + QString::number(input.pregapFrames)
               + QStringLiteral(" stereo sample frames. Unreadable leading samples filled with silence: ")
               + QString::number(input.source ? input.source->pregapPadding : 0) + QLatin1Char('.');
    // Only a known start of 0 allows the claim that there is no such audio. An unknown start, or a
    // later start without captured audio, falls through to "unavailable".
    if (input.firstTrackSector && *input.firstTrackSector == 0)
        return QStringLiteral("The TOC gives no audio interval before track 1.");
    return QStringLiteral("Audio before track 1 unavailable.");
}

QByteArray report(const Build &input, qint64 totalFrames, const QString &imageDigest, const QByteArray &sheet) {
    // The first four lines are read back by verify by position: header, frame count, image digest,
    // CUE sheet digest. Keep their order and add new lines only after them.
    const QStringList lines{
        reportHeader,
        QString::number(totalFrames),
        imageDigest,
        Digest::sha256Hex(sheet),
        QString(),
        QStringLiteral("The decoded FLAC matches the assembled 16-bit, 44.1 kHz stereo PCM."),
        QStringLiteral("The numbered tracks follow the verified rip, including audio between their start points."),
        pregapLine(input),
        input.source ? input.source->subchannelStatus
                     : QStringLiteral("Track starts are based on the mounted audio track lengths."),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

// lstat that passes its failure on.
struct stat examine(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        throw PosixError(errno);
    return st;
}

// A file read back from a saved image: a regular file (not a link) of 1 to 1,000,000 bytes.
QByteArray readBack(const QString &path) {
    const struct stat st = examine(path);
    // The size is checked before anything is read. The limit is passed again to the read itself,
    // because the file could grow in between.
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > readBackLimit)
        throw mismatch();
    return SafeFile::readBounded(path, readBackLimit);
}

// Accepts digits only: an empty text, a sign or a space gives nothing, while leading zeros pass.
// "588" builds up as 5, 58, 588.
std::optional<qint64> decimal(const QString &text) {
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        // Both steps can overflow. For 9223372036854775808 the multiplication still fits, and
        // adding the final 8 is what fails.
        if (__builtin_mul_overflow(value, qint64(10), &value) || __builtin_add_overflow(value, qint64(c.unicode() - '0'), &value))
            return std::nullopt;
    }
    return value;
}

} // namespace

QString Build::imageFolder() const { return joined(albumFolder, imageFolderName); }
QString Build::pregapFile() const { return joined(albumFolder, pregapFileName); }

// A minute is 4,500 sectors and a second is 75. Sector 10,000 gives 2 minutes, 133 % 60 = 13
// seconds and 25 sectors: "02:13:25". Minutes are not wrapped, so from 100 minutes on they take
// three digits.
QString index(int number, qint64 sectors) {
    return QString::asprintf("    INDEX %02d %02lld:%02lld:%02lld", number, static_cast<long long>(sectors / 4500),
                             static_cast<long long>((sectors / 75) % 60), static_cast<long long>(sectors % 75));
}

// A double quote inside the text would end the quoted value early, hence the replacement: TITLE
// with 12" Mix becomes TITLE "12’ Mix". Working on code points keeps characters outside the basic
// plane whole.
QString field(const QString &keyword, const QString &text) {
    std::vector<char32_t> scalars = Text::codePoints(text);
    for (char32_t &c : scalars) {
        if (c == U'"')
            c = U'\u2019';
        else if (blankedInField(c))
            c = U' ';
    }
    return keyword + QStringLiteral(" \"") + Text::fromCodePoints(scalars) + QLatin1Char('"');
}

QByteArray cue(const AudioCDRip &rip, const std::vector<AudioCDRipRecord::VerifiedTrack> &tracks,
               const std::optional<AudioCDRip::SectorImage::Archive> &source, qint64 pregapFrames) {
    // The tracks are paired with the plan by position below, so both lists must have the same
    // length before either is indexed.
    if (tracks.empty() || tracks.size() != rip.tracks.size())
        throw notAligned();
    // The image is counted in whole sectors from here on, the pregap included.
    if (pregapFrames < 0 || pregapFrames % framesPerSector != 0)
        throw notAligned();
    // The sum is not used in the sheet. It is built here to prove that it fits, and build relies
    // on that when it adds the same lengths unchecked.
    qint64 totalFrames = pregapFrames;
    for (size_t k = 0; k < tracks.size(); ++k) {
        const auto &track = tracks[k];
        if (track.number != rip.tracks[k].trackNumber || track.number < 1 || track.number > 99)
            throw notAligned();
        // Numbers must rise but may skip, and the first need not be 1.
        if (k > 0 && track.number <= tracks[k - 1].number)
            throw notAligned();
        if (track.frames < 1 || track.frames % framesPerSector != 0)
            throw notAligned();
        if (__builtin_add_overflow(totalFrames, track.frames, &totalFrames))
            throw notAligned();
    }

    const qint64 pregapSectors = pregapFrames / framesPerSector;
    // Subtracting the shift turns a disc sector address of the reader into a sector count from the
    // start of "Disc.flac".
    const auto shift = minus(source ? source->firstTrackSector : 0, pregapSectors);
    if (!shift)
        throw notAligned();
    const std::vector<AudioCDRip::SectorImage::Archive::Index> noIndexes;
    const auto &indexes = source ? source->indexes : noIndexes;
    auto firstPause = [&](int track) -> const AudioCDRip::SectorImage::Archive::Index * {
        for (const auto &entry : indexes)
            if (entry.track == track && entry.number == 0)
                return &entry;
        return nullptr;
    };

    QStringList lines;
    lines << field(QStringLiteral("TITLE"), rip.album);
    if (!rip.albumArtist.isEmpty())
        lines << field(QStringLiteral("PERFORMER"), rip.albumArtist);
    lines << QStringLiteral("FILE \"Disc.flac\" WAVE");

    // Index positions must rise through the sheet. Subchannel entries that would not (inconsistent
    // Q data) are left out rather than written into an invalid sheet; index 01 is always written.
    std::optional<qint64> previous;
    // INDEX lines are added only through here, so previous is the last position written, across
    // track boundaries too.
    auto emitIndex = [&](int number, qint64 position) {
        lines << index(number, position);
        previous = position;
    };
    // Both bounds are strict. A position equal to the last one written, or equal to the coming
    // index 01, is refused.
    auto fitsBefore = [&](std::optional<qint64> position, qint64 next) {
        return position && *position >= 0 && (!previous || *position > *previous) && *position < next;
    };

    // The image sector where the current track's index 01 lies. It starts behind the pregap and
    // grows by each verified track length.
    qint64 running = pregapSectors;
    for (size_t k = 0; k < tracks.size(); ++k) {
        const int number = tracks[k].number;
        const LocalTrack &planned = rip.tracks[k];
        lines << QString::asprintf("  TRACK %02d AUDIO", number);
        lines << QStringLiteral("    ") + field(QStringLiteral("TITLE"), planned.title);
        if (!planned.artist.isEmpty())
            lines << QStringLiteral("    ") + field(QStringLiteral("PERFORMER"), planned.artist);
        if (rip.disc.preEmphasizedTracks.contains(number))
            lines << QStringLiteral("    FLAGS PRE");

        if (k == 0) {
            // The reader's pause entries never apply to track 1: its pregap is the captured audio.
            if (pregapFrames >= framesPerSector)
                emitIndex(0, 0);
        } else if (const auto *pause = firstPause(number)) {
            // A pause lies at the end of the previous track's audio. With track 2 starting at
            // sector 15,000 and its pause at 14,850, the sheet gets INDEX 00 03:18:00 and INDEX 01
            // 03:20:00.
            const auto position = minus(pause->sector, *shift);
            if (fitsBefore(position, running))
                emitIndex(0, *position);
        }
        emitIndex(1, running);
        // Advanced before the further index points are handled, so from here running is the end of
        // this track and their upper bound.
        running += tracks[k].frames / framesPerSector;

        // Index points of this track must also stay before the next track's pause, when one is
        // known. If that position cannot be computed, the end of the track remains the limit.
        qint64 limit = running;
        if (k + 1 < tracks.size())
            if (const auto *nextPause = firstPause(tracks[k + 1].number))
                if (const auto position = minus(nextPause->sector, *shift))
                    limit = *position;
        for (const auto &entry : indexes) {
            if (entry.track != number || entry.number < 2)
                continue;
            // Leaving the loop at the first entry beyond the limit relies on a track's index
            // points being listed in rising order.
            const auto position = minus(entry.sector, *shift);
            if (!position || *position >= limit)
                break;
            // Never at or past the next track's index 01, nor out of order.
            if (fitsBefore(position, running))
                emitIndex(entry.number, *position);
        }
    }
    return (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

void build(const Build &input, const BlockingAudioWork::Cancellation &cancellation) {
    const QByteArray sheet = cue(input.rip, input.tracks, input.source, input.pregapFrames);
    const QString imageFolder = input.imageFolder();
    const QString flac = joined(imageFolder, imageFileName);

    const QString imageDigest =
        encode(flac, input.albumFolder, input.tracks, input.pregapFile(), input.pregapFrames, cancellation);
    {
        // On disk before anything vouches for it, like the track files and the CUE sheet.
        FileDescriptor written(::open(QFile::encodeName(flac).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!written.isValid())
            throw PosixError(errno);
        SafeFile::sync(written.get());
    }
    qint64 totalFrames = input.pregapFrames;
    for (const auto &track : input.tracks)
        totalFrames += track.frames; // cue() proved the sum fits

    AudioCDRipRecord::VerifiedTrack image;
    // cue accepts only track numbers 1 to 99, so 0 cannot clash with a real track. verify below
    // fills the same record the same way.
    image.number = 0;
    image.fileName = imageFileName;
    image.frames = totalFrames;
    image.pcmSHA256 = imageDigest;
    // Checks the finished file against the digest of the samples fed to the encoder. The CUE sheet
    // and report are written only after this passes, so a failed encode never gets a report.
    AudioCDRip::verify(image, flac, cancellation.poller());

    {
        FileDescriptor file = SafeFile::createExclusive(joined(imageFolder, cueFileName));
        SafeFile::writeAll(file.get(), sheet);
        SafeFile::sync(file.get());
    }
    SafeFile::writeAtomically(joined(imageFolder, reportFileName), report(input, totalFrames, imageDigest, sheet));

    // The flag covers a pregap file that was written with zero frames, when track 1 starts at
    // sector 0. The frame count covers a caller that fills Build itself and leaves the flag unset.
    if (input.pregapFrames >= 1 || input.pregapFileWritten) {
        if (::unlink(QFile::encodeName(input.pregapFile()).constData()) != 0)
            throw PosixError(errno);
    }
}

Task<void> write(AudioCDRip rip, QString folder, std::vector<AudioCDRipRecord::VerifiedTrack> tracks,
                 std::optional<AudioCDRip::SectorImage::Archive> source, std::optional<qint64> firstTrackSector,
                 CancellationToken token) {
    // Shared with the job below, so the inputs stay alive for as long as the job holds them.
    auto input = std::make_shared<Build>();
    input->albumFolder = folder;
    input->rip = std::move(rip);
    input->tracks = std::move(tracks);
    input->firstTrackSector = source ? std::optional<qint64>(source->firstTrackSector) : firstTrackSector;

    const QString imageFolder = input->imageFolder();
    auto makeFolder = [imageFolder] {
        // mkdir fails when the name already exists, so an earlier image is never mixed with or
        // replaced by this one.
        if (::mkdir(QFile::encodeName(imageFolder).constData(), 0777) != 0)
            throw PosixError(errno);
    };
    auto making = onWorker(std::move(makeFolder));
    co_await making;

    if (source && source->writePregap) {
        auto writing = source->writePregap(input->pregapFile(), token);
        // Set before the wait, yet read only by build, which is not reached when writing the
        // pregap throws.
        input->pregapFileWritten = true;
        co_await writing;
        // Sectors to frames: 32 sectors give 18,816 frames. Without writePregap the count stays 0
        // and the image begins with track 1.
        if (source->firstTrackSector < 0
            || __builtin_mul_overflow(source->firstTrackSector, framesPerSector, &input->pregapFrames))
            throw notAligned();
    }
    // Moved only now, because the steps above still use the archive's operation and first sector.
    input->source = std::move(source);

    auto job = [input](BlockingAudioWork::Cancellation &cancellation) { build(*input, cancellation); };
    auto running = BlockingAudioWork::run(BlockingAudioWork::disc(), token, std::move(job));
    co_await running;
}

AudioCDRip::WriteArchive operation(AudioCDRip rip, std::optional<qint64> firstTrackSector) {
    return AudioCDRip::WriteArchive(
        [rip = std::move(rip), firstTrackSector](QString folder, std::vector<AudioCDRipRecord::VerifiedTrack> tracks,
                                                 std::optional<AudioCDRip::SectorImage::Archive> source,
                                                 CancellationToken token) {
            // The plan is copied for each call, not moved out of the capture, so the operation can
            // be called again.
            return write(rip, std::move(folder), std::move(tracks), std::move(source), firstTrackSector,
                         std::move(token));
        });
}

void verify(const QString &folder, const std::function<void()> &checkCancellation) {
    const QString imageFolder = joined(folder, imageFolderName);
    // examine does not follow links, so a symbolic link to a folder is refused as well.
    if (!S_ISDIR(examine(imageFolder).st_mode))
        throw mismatch();

    const QByteArray reportBytes = readBack(joined(imageFolder, reportFileName));
    // Stateless makes a truncated character at the end an error. ConvertInitialBom keeps a leading
    // byte order mark as a character, so a report that starts with one fails the header
    // comparison.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder.decode(reportBytes);
    if (decoder.hasError())
        throw mismatch();
    // At most four splits: lines 5 to 9 are for people.
    QStringList parts;
    qsizetype from = 0;
    // Cuts off the four lines that are checked; the rest stays in one piece. Fewer than four line
    // feeds means the report is incomplete.
    for (int split = 0; split < 4; ++split) {
        const qsizetype lf = text.indexOf(QLatin1Char('\n'), from);
        if (lf < 0)
            throw mismatch();
        parts << text.mid(from, lf - from);
        from = lf + 1;
    }
    parts << text.mid(from);
    const auto totalFrames = decimal(parts[1]);
    if (parts[0] != reportHeader || !totalFrames || *totalFrames < 1 || *totalFrames % framesPerSector != 0)
        throw mismatch();

    const QByteArray sheet = readBack(joined(imageFolder, cueFileName));
    // The sheet is compared by its bytes and not parsed, so even a changed line ending is a
    // mismatch.
    if (Digest::sha256Hex(sheet) != parts[3])
        throw mismatch();

    // The expected values come from the report alone; neither the plan nor the track files are
    // needed for this check.
    AudioCDRipRecord::VerifiedTrack image;
    image.number = 0;
    image.fileName = imageFileName;
    image.frames = *totalFrames;
    image.pcmSHA256 = parts[2];
    AudioCDRip::verify(image, joined(imageFolder, imageFileName), checkCancellation);
}

} // namespace tavro::CDRipArchive
