/*
 * Rebuilds rip records from album folders and carries them to and from JSON. For a folder, the
 * text report is read through an open directory descriptor, split into header and track lines, and
 * accepted only if the files it names are present; read() does this for one album and scan() for
 * the direct subfolders of several folders. JSON has two readers: fromJson() takes parsed values
 * and throws on bad required members, while fromJsonText() walks the raw bytes and returns false.
 * Neither compares the two track lists with each other, which is the job of tracksAgree().
 */
#include "rip/AudioCDRipRecord.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "common/JsonConventions.h"
#include "common/JsonCursor.h"
#include "common/SafeFile.h"
#include "common/Text.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro {

namespace {

const QString kReportName = QStringLiteral("Rip Verification.txt");
// In bytes. It bounds the size reported by fstat and again the read itself, as the file can grow
// in between.
constexpr qint64 kReportLimit = 128000;
constexpr qint64 kMaxFrames = 264600000; // 6,000 seconds at 44,100 frames a second
// Track numbers are written with two digits, so 99 is the highest that the report and the file
// names can hold.
constexpr int kMaxTracks = 99;

// Two absent values are equal, and an absent one differs from an empty string. Present ones
// compare by canonical equivalence, so a composed "é" equals "e" followed by U+0301.
bool equalOptionalText(const std::optional<QString> &a, const std::optional<QString> &b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || Text::canonicallyEqual(*a, *b);
}

// Being noreturn, it lets the callers dereference an optional right after the check that calls it.
[[noreturn]] void decodingFailed(const char *what) { throw PosixError(EINVAL, what); }

// An integer member that must fit an int; absent, null, fractional or out of range is nullopt,
// and ok tells a wrong type from an absent member.
std::optional<int> optionalInt(const QJsonObject &object, const QString &key, bool *ok) {
    const auto value = Json::optionalInteger(object, key, ok);
    if (!value)
        return std::nullopt;
    // The range is tested on the wide value before the cast: 3000000000 sets ok to false and gives
    // none instead of wrapping to a negative int.
    if (*value < INT_MIN || *value > INT_MAX) {
        *ok = false;
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

} // namespace

// MARK: VerifiedTrack

bool AudioCDRipRecord::VerifiedTrack::operator==(const VerifiedTrack &other) const {
    // Text is compared by canonical equivalence, but letter case still counts, so an uppercase
    // digest differs from the same digest in lowercase.
    return number == other.number && frames == other.frames && Text::canonicallyEqual(fileName, other.fileName) &&
           Text::canonicallyEqual(pcmSHA256, other.pcmSHA256);
}

QJsonObject AudioCDRipRecord::VerifiedTrack::toJson() const {
    QJsonObject object;
    object.insert(QStringLiteral("number"), number);
    object.insert(QStringLiteral("fileName"), fileName);
    object.insert(QStringLiteral("frames"), frames);
    object.insert(QStringLiteral("pcmSHA256"), pcmSHA256);
    return object;
}

// Needs all four members and throws through decodingFailed at the first one it cannot get, so a
// partly filled track never gets out.
AudioCDRipRecord::VerifiedTrack AudioCDRipRecord::VerifiedTrack::fromJson(const QJsonValue &value) {
    if (!value.isObject())
        decodingFailed("verified track is not an object");
    const QJsonObject object = value.toObject();
    // The helpers want this flag, but its value is not consulted here: an absent member and one of
    // the wrong type both come back as none and both throw.
    bool ok = true;
    VerifiedTrack track;
    const auto number = optionalInt(object, QStringLiteral("number"), &ok);
    if (!number)
        decodingFailed("verified track number");
    const auto fileName = Json::optionalString(object, QStringLiteral("fileName"), &ok);
    if (!fileName)
        decodingFailed("verified track fileName");
    const auto frames = Json::optionalInteger(object, QStringLiteral("frames"), &ok);
    if (!frames)
        decodingFailed("verified track frames");
    const auto digest = Json::optionalString(object, QStringLiteral("pcmSHA256"), &ok);
    if (!digest)
        decodingFailed("verified track pcmSHA256");
    track.number = *number;
    track.fileName = *fileName;
    track.frames = *frames;
    track.pcmSHA256 = *digest;
    return track;
}

// MARK: Record values

bool AudioCDRipRecord::operator==(const AudioCDRipRecord &other) const {
    // The folder is compared exactly, while title and the optional texts go by canonical
    // equivalence. The verified tracks are compared through VerifiedTrack's own operator.
    if (folder != other.folder || !Text::canonicallyEqual(title, other.title) || date != other.date ||
        trackCount != other.trackCount || !equalOptionalText(musicBrainzID, other.musicBrainzID) ||
        !equalOptionalText(tocSHA256, other.tocSHA256) || !equalOptionalText(coverFile, other.coverFile) ||
        releaseID != other.releaseID || discNumber != other.discNumber || verifiedTracks != other.verifiedTracks)
        return false;
    if (trackFiles.has_value() != other.trackFiles.has_value())
        return false;
    if (trackFiles) {
        // Equal sizes are established first, since the loop indexes both lists with the same i.
        // Order matters: the same names in another order are unequal.
        if (trackFiles->size() != other.trackFiles->size())
            return false;
        for (qsizetype i = 0; i < trackFiles->size(); ++i)
            if (!Text::canonicallyEqual(trackFiles->at(i), other.trackFiles->at(i)))
                return false;
    }
    return true;
}

QString AudioCDRipRecord::tocHash(const QByteArray &bytes) { return Digest::hex(bytes); }

// Gives "1 track · Lossless FLAC" for one track and the plural for other counts, as in "12 tracks
// · Lossless FLAC".
QString AudioCDRipRecord::format() const {
    return QString::number(trackCount) + (trackCount == 1 ? QStringLiteral(" track") : QStringLiteral(" tracks")) +
           QStringLiteral(" · Lossless FLAC");
}

// Turns the 64-character text into 32 bytes, two characters to a byte, or gives none when the
// length or a character does not fit.
std::optional<QByteArray> AudioCDRipRecord::tocDigest() const {
    if (!tocSHA256 || tocSHA256->size() != 64)
        return std::nullopt;
    // This has to come before toLatin1, which maps characters to single bytes and would hide that
    // the text was not plain ASCII.
    for (const QChar c : *tocSHA256)
        if (c.unicode() > 0x7F)
            return std::nullopt;
    const auto hexValue = Text::hexDigitValue;
    const QByteArray text = tocSHA256->toLatin1();
    QByteArray bytes;
    bytes.reserve(32);
    for (int i = 0; i < 64; i += 2) {
        const char first = text[i];
        // The second character has to be a hex digit in all three forms below, so it is checked
        // once before the first is looked at.
        const int second = hexValue(text[i + 1]);
        if (second < 0)
            return std::nullopt;
        // Integer parsing of a two-character pair also takes a sign: "+f" is 15 and "-0" is 0.
        int byte;
        if (first == '+')
            byte = second;
        else if (first == '-') {
            if (second != 0)
                return std::nullopt;
            byte = 0;
        } else {
            const int high = hexValue(first);
            if (high < 0)
                return std::nullopt;
            // For the pair "a7" this is 10 * 16 + 7 = 167.
            byte = high * 16 + second;
        }
        bytes.append(static_cast<char>(byte));
    }
    return bytes;
}

// MARK: Report read-back

namespace {

QByteArray encodedName(const QString &name) { return QFile::encodeName(name); }

// An entry name as text, or none when the text would not lead back to the same entry.
std::optional<QString> entryName(const char *bytes) {
    QString name = QFile::decodeName(bytes);
    // Bytes that are not valid UTF-8 decode to U+FFFD, which encodes to EF BF BD and not to the
    // original bytes. Such a name could not be used to open the entry again.
    if (QFile::encodeName(name) != QByteArray(bytes))
        return std::nullopt;
    return name;
}

// Strict UTF-8: any malformed, overlong, surrogate or truncated sequence refuses the text.
std::optional<QString> decodeUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end an error at once, where a stateful decoder
    // would wait for more input. ConvertInitialBom keeps a leading byte order mark in the text as
    // U+FEFF instead of dropping it.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // decode() returns a lazy object, and the conversion runs on assignment to the QString.
    // hasError() therefore means something only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// These breaks all lie below U+10000, so testing single UTF-16 units is enough and surrogates
// never match.
bool isLineBreak(char16_t c) {
    switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// Lines cut at every vertical break (CR LF included); empty lines dropped.
QStringList nonEmptyLines(QStringView text) {
    QStringList lines;
    qsizetype start = 0;
    // The loop runs one step past the last character, so that the end of the text closes the last
    // line as a break would.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i].unicode()))
            continue;
        // With "a\r\nb" the CR ends "a", the LF then finds an empty stretch and adds nothing, and
        // the end of the text adds "b". That is how CR LF counts as one break.
        if (i > start)
            lines.append(text.mid(start, i - start).toString());
        start = i + 1;
    }
    return lines;
}

// Whether line begins with prefix, compared user-perceived character by character under canonical
// equivalence; returns the length of the matching part of line, or -1.
qsizetype canonicalPrefixLength(const QString &line, const QString &prefix) {
    // A canonically equivalent spelling of these prefixes is never much longer than the prefix, so
    // the cluster borders found in a bounded window are those of the whole line.
    const qsizetype window = prefix.size() * 2 + 8;
    // Takes as many clusters from the line as the prefix has. For "Disc number: ", which is 13
    // characters long, the window is 13 * 2 + 8 = 34.
    const QString candidate = Text::prefixGraphemes(line.left(window), int(Text::graphemeClusters(prefix).size()));
    // The clusters fill the window and the line goes on, so the last one may have been cut at the
    // edge. That counts as no match.
    if (candidate.size() == window && line.size() > window)
        return -1;
    // The length is measured in the line's own spelling, which can differ from prefix.size(), and
    // headerField cuts the value off there. A combining mark after the prefix joins its last
    // character and makes the comparison fail.
    return Text::canonicallyEqual(candidate, prefix) ? candidate.size() : -1;
}

// The value of the first header line that begins with prefix, when it matches pattern.
std::optional<QString> headerField(const QStringList &header, const QString &prefix, const QString &pattern) {
    // The first line with the prefix decides. If its value does not fit the pattern the field is
    // absent, even when a later line with the same prefix would fit.
    for (const QString &line : header) {
        const qsizetype length = canonicalPrefixLength(line, prefix);
        if (length < 0)
            continue;
        const QString value = line.mid(length);
        // The callers anchor their patterns with ^ and $. The lines hold no line breaks, so $ can
        // match only at the true end of the value.
        if (QRegularExpression(pattern).match(value).hasMatch())
            return value;
        return std::nullopt;
    }
    return std::nullopt;
}

// A UUID in its 8-4-4-4-12 text form, hyphens in place.
std::optional<QUuid> parseUuid(const QString &text) {
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // The places of the four hyphens, counted from 0: after 8, 4, 4 and 4 digits.
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphenPlace ? c != '-' : !hex)
            return std::nullopt;
    }
    // QUuid::fromString reports bad text as a null UUID. With the form checked above, bad text
    // comes back as none instead.
    return QUuid::fromString(text);
}

// Names of the folder's visible entries that are non-empty regular files (links not followed).
std::set<QString> regularFileNames(int directoryFd) {
    std::set<QString> names;
    // Opens the folder a second time, so that the listing has its own read position and closedir
    // does not close the caller's directoryFd. On failure the set is empty, and readOpenFolder
    // then finds no track file and refuses the album.
    const int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return names;
    // On success the stream owns listFd and closedir closes it. On failure the descriptor is still
    // ours and has to be closed by hand.
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        // Skips hidden entries and with them "." and "..".
        if (entry->d_name[0] == '.')
            continue;
        struct stat st {};
        // The lookup is relative to the open descriptor, so it stays in the same folder even if
        // that folder is renamed meanwhile.
        if (::fstatat(directoryFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A link shows up as a link here and so fails the regular file test, whatever it points
        // to.
        if (!S_ISREG(st.st_mode) || st.st_size <= 0)
            continue;
        if (auto name = entryName(entry->d_name))
            names.insert(std::move(*name));
    }
    ::closedir(dir);
    return names;
}

// One body line; none when it is not a track line or its numbers are out of range.
std::optional<AudioCDRipRecord::VerifiedTrack> parseTrackLine(const QString &line, const QRegularExpression &pattern) {
    // The match runs over code points, so a title that begins with a combining mark still matches
    // the space before it.
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    // Kept as text because its two digits, leading zero included, go back into the file name.
    const QString numberText = match.captured(1);
    const int number = numberText.toInt();
    // The pattern lets two digits through, so it is "00" that this refuses.
    if (number < 1 || number > kMaxTracks)
        return std::nullopt;
    // Leading zeros are dropped before the length is judged, so "000588" counts as 588. One digit
    // is left standing, which turns "000" into 0 for the range check below to refuse.
    QStringView framesText = match.capturedView(3);
    while (framesText.size() > 1 && framesText.front() == QLatin1Char('0'))
        framesText = framesText.mid(1);
    // Any number of up to 18 digits fits a qint64, whose largest value has 19.
    if (framesText.size() > 18)
        return std::nullopt;
    bool ok = false;
    const qint64 frames = framesText.toLongLong(&ok);
    if (!ok || frames < 1 || frames > kMaxFrames)
        return std::nullopt;
    AudioCDRipRecord::VerifiedTrack track;
    track.number = number;
    // The report gives the title without an extension. A line that begins "07 Song · 588 frames"
    // names the file "07 Song.flac".
    track.fileName = numberText + QLatin1Char(' ') + match.captured(2) + QStringLiteral(".flac");
    track.frames = frames;
    track.pcmSHA256 = match.captured(4);
    return track;
}

// Works from a descriptor the caller has opened and keeps. folderPath is only copied into the
// record; the report and the listing are reached through directoryFd. A report that departs from
// the expected form gives none, while a missing optional header field only leaves its member
// empty.
std::optional<AudioCDRipRecord> readOpenFolder(int directoryFd, const QString &folderPath) {
    // O_NOFOLLOW refuses a link in place of the report. O_NONBLOCK keeps the open from hanging on
    // a FIFO of that name, which the S_ISREG test then turns away.
    FileDescriptor report(::openat(directoryFd, encodedName(kReportName).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!report.isValid())
        return std::nullopt;
    struct stat st {};
    if (::fstat(report.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kReportLimit)
        return std::nullopt;
    // The rip's date is the report's modification time, cut to whole milliseconds: 1,999,999 ns
    // counts as 1 ms.
    const QDateTime modified = QDateTime::fromMSecsSinceEpoch(
        qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
    // The same descriptor that was checked is read, within the limit.
    const QByteArray bytes = SafeFile::readBoundedFrom(report.get(), kReportLimit);
    report.reset();
    if (bytes.isEmpty())
        return std::nullopt;
    const std::optional<QString> text = decodeUtf8(bytes);
    if (!text)
        return std::nullopt;

    // The first pair of adjacent line feeds parts the header from the track lines. CR LF pairs do
    // not qualify, as a CR stands between their line feeds. Blank lines further down are dropped
    // by nonEmptyLines.
    const qsizetype split = text->indexOf(QStringLiteral("\n\n"));
    if (split < 0)
        return std::nullopt;
    const QStringList header = nonEmptyLines(QStringView(*text).left(split));
    const QStringList body = nonEmptyLines(QStringView(*text).mid(split + 2));

    // The lines are used by position: 0 is the report's heading, 1 the title and 2 the format.
    // This check also keeps those indexes in range.
    if (header.size() < 4)
        return std::nullopt;
    // Two headings are accepted, so reports that carry either one can be read back.
    if (!Text::canonicallyEqual(header[0], QStringLiteral("Tavro CD Ripper · CD rip")) &&
        !Text::canonicallyEqual(header[0], QStringLiteral("Tavro.VERDAN · CD rip")))
        return std::nullopt;
    // Only the beginning of the format line is tested; what follows the prefix is not looked at.
    if (canonicalPrefixLength(header[2], QStringLiteral("FLAC · 16-bit · ")) < 0)
        return std::nullopt;

    if (body.isEmpty() || body.size() > kMaxTracks)
        return std::nullopt;
    // The whole line has to match. The groups are number, title, frames and digest, as
    // parseTrackLine expects. The title group is greedy, so a title may itself contain " · ". The
    // pre-emphasis note is allowed at the end but not stored.
    const QRegularExpression trackPattern(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{2}) (.+) · ([0-9]+) frames · PCM SHA-256 ([0-9a-f]{64})(?: · CD pre-emphasis preserved)?")));
    std::vector<AudioCDRipRecord::VerifiedTrack> tracks;
    std::set<int> numbers;
    for (const QString &line : body) {
        auto track = parseTrackLine(line, trackPattern);
        // Rising numbers, as the writer puts them: the history reads no other order back.
        if (!track || !numbers.insert(track->number).second || track->number < *numbers.rbegin())
            return std::nullopt;
        tracks.push_back(std::move(*track));
    }

    // Listed once, for both the tracks and the cover.
    const std::set<QString> files = regularFileNames(directoryFd);
    QStringList trackFiles;
    for (const auto &track : tracks) {
        // One named track without a non-empty regular file refuses the whole album, not just that
        // track.
        if (!files.count(track.fileName))
            return std::nullopt;
        trackFiles.append(track.fileName);
    }

    AudioCDRipRecord record;
    record.folder = folderPath;
    record.title = header[1];
    record.date = modified;
    // Counts the track lines of the report, at most 99, so the cast cannot overflow.
    record.trackCount = int(tracks.size());
    // The value is 28 characters long: 27 from the set and a closing hyphen. A missing or
    // malformed line leaves the member empty and the record stands.
    record.musicBrainzID =
        headerField(header, QStringLiteral("MusicBrainz disc ID: "), QStringLiteral("^[A-Za-z0-9._]{27}-$"));
    record.tocSHA256 = headerField(header, QStringLiteral("Tavro TOC SHA-256: "), QStringLiteral("^[0-9a-f]{64}$"));
    // cover.jpg is taken when both images exist, and cover.png only without it. Neither is
    // required.
    if (files.count(QStringLiteral("cover.jpg")))
        record.coverFile = QStringLiteral("cover.jpg");
    else if (files.count(QStringLiteral("cover.png")))
        record.coverFile = QStringLiteral("cover.png");
    record.trackFiles = trackFiles;
    // The pattern only counts 36 hex digits and hyphens in any arrangement. parseUuid then checks
    // the places and may still give none.
    if (const auto release =
            headerField(header, QStringLiteral("MusicBrainz release ID: "), QStringLiteral("^[0-9a-f-]{36}$")))
        record.releaseID = parseUuid(*release);
    // Allows 1 to 99 without a leading zero, so toInt cannot fail here.
    if (const auto disc = headerField(header, QStringLiteral("Disc number: "), QStringLiteral("^[1-9][0-9]?$")))
        record.discNumber = disc->toInt();
    record.verifiedTracks = std::move(tracks);
    return record;
}

} // namespace

// Reads one album folder. A folder that cannot be opened, a report that does not fit and a
// std::exception on the way all give the same empty result, so the caller cannot tell them apart.
std::optional<AudioCDRipRecord> AudioCDRipRecord::read(const QString &folder) {
    try {
        const QString path = SafeFile::canonicalPath(folder);
        FileDescriptor directory(::open(encodedName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.isValid())
            return std::nullopt;
        return readOpenFolder(directory.get(), path);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Looks one level deep: each visible direct subfolder is tried as an album, and those without a
// fitting report are passed over. Records come in directory order, unsorted, and a folder listed
// twice gives its records twice.
std::vector<AudioCDRipRecord> AudioCDRipRecord::scan(const QStringList &folders) {
    std::vector<AudioCDRipRecord> records;
    for (const QString &folder : folders) {
        try {
            const QString path = SafeFile::canonicalPath(folder);
            FileDescriptor directory(::open(encodedName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!directory.isValid())
                continue;
            // A descriptor of its own for the listing, because closedir closes it while the
            // directory descriptor is still needed for the lookups below.
            const int listFd = ::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (listFd < 0)
                continue;
            DIR *dir = ::fdopendir(listFd);
            if (!dir) {
                ::close(listFd);
                continue;
            }
            // The names are copied out and the stream closed before any album is opened. The copy
            // is needed, as a later readdir may overwrite the entry.
            std::vector<QByteArray> names;
            while (const dirent *entry = ::readdir(dir))
                if (entry->d_name[0] != '.')
                    names.emplace_back(entry->d_name);
            ::closedir(dir);

            for (const QByteArray &name : names) {
                struct stat st {};
                if (::fstatat(directory.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(st.st_mode))
                    continue;
                // O_NOFOLLOW: an entry swapped for a link since the check is refused.
                FileDescriptor album(::openat(directory.get(), name.constData(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!album.isValid())
                    continue;
                // An album whose name does not survive decoding is skipped, since the path put in
                // its record would not lead back to it.
                const auto albumName = entryName(name.constData());
                if (!albumName)
                    continue;
                // Serves the record only. The album itself is read through the descriptor opened
                // above.
                const QString albumPath = SafeFile::canonicalPath(path + QLatin1Char('/') + *albumName);
                // An exception while one album is read drops that album, and the loop goes on with
                // the next.
                try {
                    if (auto record = readOpenFolder(album.get(), albumPath))
                        records.push_back(std::move(*record));
                } catch (const std::exception &) {
                }
            }
        } catch (const std::exception &) {
        }
    }
    return records;
}

// MARK: JSON form

QJsonObject AudioCDRipRecord::toJson() const {
    QJsonObject object;
    // Stored as a file URL, not a plain path; both readers turn it back with
    // Json::pathFromFileUrl.
    object.insert(QStringLiteral("folder"), Json::fileUrlString(folder));
    object.insert(QStringLiteral("title"), title);
    object.insert(QStringLiteral("date"), Json::fromDate(date));
    object.insert(QStringLiteral("trackCount"), trackCount);
    const auto text = [](const QString &s) { return QJsonValue(s); };
    Json::setOptional(object, QStringLiteral("musicBrainzID"), musicBrainzID, text);
    Json::setOptional(object, QStringLiteral("tocSHA256"), tocSHA256, text);
    Json::setOptional(object, QStringLiteral("coverFile"), coverFile, text);
    Json::setOptional(object, QStringLiteral("trackFiles"), trackFiles,
                      [](const QStringList &names) { return QJsonArray::fromStringList(names); });
    Json::setOptional(object, QStringLiteral("releaseID"), releaseID,
                      [](const QUuid &uuid) { return QJsonValue(Json::uuidString(uuid)); });
    Json::setOptional(object, QStringLiteral("discNumber"), discNumber, [](int n) { return QJsonValue(n); });
    Json::setOptional(object, QStringLiteral("verifiedTracks"), verifiedTracks,
                      [](const std::vector<VerifiedTrack> &tracks) {
                          QJsonArray array;
                          for (const VerifiedTrack &track : tracks)
                              array.append(track.toJson());
                          return array;
                      });
    return object;
}

// Throws when folder, title, date or trackCount is missing or cannot be read. Optional members are
// treated more gently, except that a malformed entry inside verifiedTracks still throws.
AudioCDRipRecord AudioCDRipRecord::fromJson(const QJsonValue &value) {
    if (!value.isObject())
        decodingFailed("rip record is not an object");
    const QJsonObject object = value.toObject();
    AudioCDRipRecord record;
    bool ok = true;

    const auto folderText = Json::optionalString(object, QStringLiteral("folder"), &ok);
    // Missing text and text that is no file URL both end up without a path and so share one error.
    const auto folderPath = folderText ? Json::pathFromFileUrl(*folderText) : std::nullopt;
    if (!folderPath)
        decodingFailed("rip record folder");
    record.folder = *folderPath;
    const auto title = Json::optionalString(object, QStringLiteral("title"), &ok);
    if (!title)
        decodingFailed("rip record title");
    record.title = *title;
    const auto date = Json::toDate(object.value(QStringLiteral("date")));
    if (!date)
        decodingFailed("rip record date");
    record.date = *date;
    const auto trackCount = optionalInt(object, QStringLiteral("trackCount"), &ok);
    if (!trackCount)
        decodingFailed("rip record trackCount");
    record.trackCount = *trackCount;

    // Optional members of an unexpected type read as absent.
    record.musicBrainzID = Json::optionalString(object, QStringLiteral("musicBrainzID"), &ok);
    record.tocSHA256 = Json::optionalString(object, QStringLiteral("tocSHA256"), &ok);
    record.coverFile = Json::optionalString(object, QStringLiteral("coverFile"), &ok);
    const QJsonValue files = object.value(QStringLiteral("trackFiles"));
    if (files.isArray()) {
        QStringList names;
        // The list is taken whole or not at all: one element that is not text leaves trackFiles
        // absent, so positions never shift against verifiedTracks.
        bool allText = true;
        for (const QJsonValue &name : files.toArray()) {
            if (!name.isString()) {
                allText = false;
                break;
            }
            names.append(name.toString());
        }
        if (allText)
            record.trackFiles = names;
    }
    const QJsonValue release = object.value(QStringLiteral("releaseID"));
    if (!release.isUndefined() && !release.isNull())
        record.releaseID = Json::toUuid(release);
    record.discNumber = optionalInt(object, QStringLiteral("discNumber"), &ok);
    const QJsonValue tracks = object.value(QStringLiteral("verifiedTracks"));
    // A value that is not an array reads as absent, but the entries of an array are strict, as
    // VerifiedTrack::fromJson throws. An empty array gives a list that is present and empty.
    if (tracks.isArray()) {
        std::vector<VerifiedTrack> list;
        for (const QJsonValue &track : tracks.toArray())
            list.push_back(VerifiedTrack::fromJson(track));
        record.verifiedTracks = std::move(list);
    }
    return record;
}

// Reads one record straight from the bytes, beginning at start, in one forward pass. On false the
// record may be half filled and end is unchanged. Members missing from the text are not reset, so
// the caller should pass a fresh record.
bool AudioCDRipRecord::fromJsonText(QByteArrayView text, qsizetype start, qsizetype &end, AudioCDRipRecord &record) {
    // Each key once; the four first are required.
    enum Key { folder, title, date, trackCount, musicBrainzID, tocSHA256, coverFile, trackFiles, releaseID, discNumber,
               verifiedTracks, keys };
    // In the order of Key, because the index found by the key lambda is used as a Key in the
    // switch.
    static constexpr QByteArrayView names[keys] = {"folder",    "title",      "date",      "trackCount",
                                                    "musicBrainzID", "tocSHA256", "coverFile", "trackFiles",
                                                    "releaseID", "discNumber", "verifiedTracks"};
    // Bits 0 to 3, so the mask is 1 + 2 + 4 + 8 = 15.
    constexpr unsigned required = (1u << folder) | (1u << title) | (1u << date) | (1u << trackCount);
    Json::Cursor in(text, start);
    // Reads a member name and its colon and returns the index in the list, marking its bit in
    // seen. Malformed, unknown and repeated names all give -1. List and mask are parameters
    // because the record and each of its tracks have their own.
    const auto key = [&in](const QByteArrayView *list, int count, unsigned &seen) {
        QByteArrayView name;
        if (!in.plainString(name) || !in.take(':'))
            return -1;
        for (int k = 0; k < count; ++k) {
            // The sizes are compared first, so memcmp never reads past the shorter name.
            if (list[k].size() == name.size() && std::memcmp(list[k].data(), name.data(), size_t(name.size())) == 0) {
                if (seen & (1u << k))
                    return -1;
                seen |= 1u << k;
                return k;
            }
        }
        return -1;
    };
    const auto integer = [&in](auto &out) {
        qint64 value;
        // Refused before the cast, so 2147483648 fails rather than wrapping to a negative int.
        if (!in.count(value) || value > INT_MAX)
            return false;
        out = int(value);
        return true;
    };
    // Assigns only after a successful read. An empty string in the text gives a member that is
    // present and empty.
    const auto optionalText = [&in](std::optional<QString> &out) {
        QString value;
        if (!in.string(value))
            return false;
        out = std::move(value);
        return true;
    };
    // "[" items "]", each read by `item`.
    const auto array = [&in](auto item) {
        if (!in.take('['))
            return false;
        // The empty list is settled here, because the loop below requires an item at its start and
        // after each comma. A trailing comma therefore fails.
        if (in.take(']'))
            return true;
        do {
            if (!item())
                return false;
        } while (in.take(','));
        return in.take(']');
    };

    unsigned seen = 0;
    // Decoded once the whole object has read: text that is not a record is judged sooner.
    QByteArrayView url;
    // Only a view of the number's digits within text; it is converted after the closing brace.
    QByteArrayView seconds;
    if (!in.take('{'))
        return false;
    do {
        // A result of -1 matches no case and falls to the default, which refuses the text. The
        // object "{}" ends there too, as the loop wants a first member.
        switch (key(names, keys, seen)) {
        case folder:
            if (!in.plainString(url))
                return false;
            break;
        case title:
            if (!in.string(record.title))
                return false;
            break;
        case date:
            if (!in.number(seconds))
                return false;
            break;
        case trackCount:
            if (!integer(record.trackCount))
                return false;
            break;
        case musicBrainzID:
            if (!optionalText(record.musicBrainzID))
                return false;
            break;
        case tocSHA256:
            if (!optionalText(record.tocSHA256))
                return false;
            break;
        case coverFile:
            if (!optionalText(record.coverFile))
                return false;
            break;
        case trackFiles: {
            // Filled locally and moved into the record after the closing bracket, so a list that
            // breaks off halfway is not stored.
            QStringList files;
            if (!array([&] {
                    QString name;
                    if (!in.string(name))
                        return false;
                    files.append(std::move(name));
                    return true;
                }))
                return false;
            record.trackFiles = std::move(files);
            break;
        }
        case releaseID: {
            QString id;
            if (!in.string(id))
                return false;
            record.releaseID = Json::uuidFromText(id);
            break;
        }
        case discNumber: {
            int number;
            if (!integer(number))
                return false;
            record.discNumber = number;
            break;
        }
        case verifiedTracks: {
            enum TrackKey { number, fileName, frames, pcmSHA256, trackKeys };
            static constexpr QByteArrayView trackNames[trackKeys] = {"number", "fileName", "frames", "pcmSHA256"};
            std::vector<VerifiedTrack> tracks;
            if (!array([&] {
                    VerifiedTrack track;
                    // Starts at zero for each track, so a repeated key is caught within one track
                    // while the next may use the same keys.
                    unsigned trackSeen = 0;
                    if (!in.take('{'))
                        return false;
                    do {
                        // Stays false for an unknown or repeated key, so the default case needs no
                        // return of its own.
                        bool ok = false;
                        switch (key(trackNames, trackKeys, trackSeen)) {
                        case number: ok = integer(track.number); break;
                        case fileName: ok = in.string(track.fileName); break;
                        case frames: ok = in.count(track.frames); break;
                        case pcmSHA256: ok = in.string(track.pcmSHA256); break;
                        default: break;
                        }
                        if (!ok)
                            return false;
                    } while (in.take(','));
                    // (1 << 4) - 1 = 15: all four members have to be there, since none of a
                    // track's members is optional.
                    if (!in.take('}') || trackSeen != (1u << trackKeys) - 1)
                        return false;
                    tracks.push_back(std::move(track));
                    return true;
                }))
                return false;
            record.verifiedTracks = std::move(tracks);
            break;
        }
        default:
            return false; // a key of another kind, or one twice
        }
    } while (in.take(','));
    // The mask is compared, not the whole of seen, so optional bits do not matter. Without date,
    // seen & 15 is at most 11 and the text is refused.
    if (!in.take('}') || (seen & required) != required)
        return false;
    // Both views have been filled by now, as the check above requires folder and date to have been
    // read.
    auto path = Json::pathFromFileUrl(url);
    auto when = Json::dateFromSeconds(Json::Cursor::toNumber(seconds));
    if (!path || !when)
        return false;
    record.folder = std::move(*path);
    record.date = *when;
    // A file name held in both lists is kept once.
    if (record.trackFiles && record.verifiedTracks && record.trackFiles->size() == qsizetype(record.verifiedTracks->size()))
        for (qsizetype i = 0; i < record.trackFiles->size(); ++i)
            if (VerifiedTrack &track = (*record.verifiedTracks)[size_t(i)]; track.fileName == record.trackFiles->at(i))
                track.fileName = record.trackFiles->at(i);
    // Set only on success, to the position just behind the record, from where a caller can go on
    // reading.
    end = in.position();
    return true;
}

// The same eleven names that fromJsonText knows, here in byte order. The list is built on the
// first call and lives until the program ends, so the reference stays valid.
const QList<QByteArray> &AudioCDRipRecord::jsonKeys() {
    static const QList<QByteArray> keys = {"coverFile", "date",      "discNumber", "folder",     "musicBrainzID", "releaseID",
                                           "title",     "tocSHA256", "trackCount", "trackFiles", "verifiedTracks"};
    return keys;
}

// Tests for presence, not for type: a title that is a number passes here and is left for fromJson
// to refuse.
bool AudioCDRipRecord::hasRequiredJsonKeys(const QJsonObject &object) {
    const auto hasAll = [](const QJsonObject &o, std::initializer_list<const char *> keys) {
        return std::all_of(keys.begin(), keys.end(), [&](const char *key) {
            const QJsonValue value = o.value(QLatin1String(key));
            // QJsonObject::value gives undefined for a missing key. An explicit null counts as
            // missing too.
            return !value.isUndefined() && !value.isNull();
        });
    };
    if (!hasAll(object, {"folder", "title", "date", "trackCount"}))
        return false;
    const QJsonValue tracks = object.value(QStringLiteral("verifiedTracks"));
    // fromJson reads such a value as absent, so there are no track members to require.
    if (!tracks.isArray())
        return true;
    const QJsonArray list = tracks.toArray();
    return std::all_of(list.begin(), list.end(), [&](const QJsonValue &track) {
        // An element that is not an object passes, as this looks for missing keys only; fromJson
        // throws on it.
        return !track.isObject() || hasAll(track.toObject(), {"number", "fileName", "frames", "pcmSHA256"});
    });
}

// Checks that the two track lists describe the same rip. It works on the record alone and does not
// look at the disk, so it says nothing about whether the files still exist.
bool AudioCDRipRecord::tracksAgree() const {
    if (trackFiles.has_value() != verifiedTracks.has_value())
        return false; // read() sets both
    // Both lists are absent here, which leaves nothing to disagree.
    if (!verifiedTracks)
        return true;
    const std::vector<VerifiedTrack> &tracks = *verifiedTracks;
    // Fewer verified tracks than trackCount are accepted, more are not.
    if (qsizetype(tracks.size()) > trackCount)
        return false;
    // Needed before the loop, which indexes trackFiles with the positions of the verified tracks.
    if (trackFiles->size() != qsizetype(tracks.size()))
        return false;
    // Starting from 0 makes 1 the lowest number allowed, and each further one has to be higher
    // than the last, which rules out repeats.
    int previous = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const VerifiedTrack &track = tracks[i];
        if (track.number <= previous || track.number > kMaxTracks)
            return false;
        previous = track.number;
        // "07 …": its number as two digits and a blank (numbers are 1 to 99 here).
        const QString &name = track.fileName;
        // For track 7 the name has to begin with '0', '7' and a blank, for track 12 with '1', '2'
        // and a blank. The size test comes first so that the three indexes exist, and the range
        // check above keeps both quotient and remainder a single digit.
        if (name.size() < 3 || name[0] != QLatin1Char(char('0' + track.number / 10)) ||
            name[1] != QLatin1Char(char('0' + track.number % 10)) || name[2] != QLatin1Char(' '))
            return false;
        // Accepts lowercase hex only, the same form the report's track pattern demands.
        if (track.pcmSHA256.size() != 64 ||
            !std::all_of(track.pcmSHA256.cbegin(), track.pcmSHA256.cend(), [](QChar c) {
                return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
            }))
            return false;
        // Compared exactly, unlike in operator==: two canonically equal spellings of a name do not
        // agree here.
        if (trackFiles->at(qsizetype(i)) != track.fileName)
            return false;
    }
    return true;
}

QJsonArray AudioCDRipRecord::toJson(const std::vector<AudioCDRipRecord> &records) {
    QJsonArray array;
    for (const AudioCDRipRecord &record : records)
        array.append(record.toJson());
    return array;
}

// Writes the array by hand around records serialised one at a time, so only one record's JSON
// object exists at once. No records give "[]".
QByteArray AudioCDRipRecord::toJsonText(const std::vector<AudioCDRipRecord> &records) {
    QByteArray text(1, '[');
    for (const AudioCDRipRecord &record : records) {
        // More than the opening bracket means that a record is already there and a comma is due.
        if (text.size() > 1)
            text.append(',');
        text.append(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact));
    }
    text.append(']');
    return text;
}

// All or nothing: the first element that fromJson refuses throws, and the records read before it
// are lost with the list.
std::vector<AudioCDRipRecord> AudioCDRipRecord::fromJsonArray(const QJsonValue &value) {
    if (!value.isArray())
        decodingFailed("rip records are not an array");
    std::vector<AudioCDRipRecord> records;
    for (const QJsonValue &element : value.toArray())
        records.push_back(fromJson(element));
    return records;
}

} // namespace tavro
