/*
 * Turns a mounted audio CD into a list of playable tracks plus the values that identify the disc.
 * load reads the table of contents once, decodes it, derives durations from the block addresses,
 * then pairs each directory entry with a duration through the track number in its file name. The
 * same decoded table yields the MusicBrainz ID and the pre-emphasis set. mounted applies load to
 * the audio-CD mounts that pass its filters and drops those that throw, while load on its own
 * reports failures as exceptions.
 */
#include "model/InspectorDiscSource.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "common/PropertyList.h"
#include "common/SafeFile.h"
#include "common/Text.h"
#include "platform/AudioCDMounter.h"
#include "platform/MountTable.h"

#include <QFile>
#include <QFileInfo>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

namespace tavro {

using TableOfContents = InspectorDiscSource::TableOfContents;

namespace {

const QString audioCDFileSystem = QStringLiteral("fuse.cddafs");

// Audio that ends at a data track in the same session stops this many blocks before it: the
// lead-out and lead-in of the session that the data track opens.
constexpr qint64 dataTrackGap = 11400;

[[noreturn]] void formatError(const char *what) { throw TableOfContents::FormatError(what); }

plist_t member(plist_t dict, const char *key) { return plist_dict_get_item(dict, key); }

// Integers in a property list are 64-bit signed. libplist keeps them as unsigned 64-bit values and
// marks those above the signed range only internally; its XML writer shows the mark (no minus sign).
qint64 integerValue(plist_t node, const char *key) {
    // A missing key arrives here as a null node, so absence and a wrong type both end in a
    // FormatError that carries the key.
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        formatError(key);
    uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    if (raw > uint64_t(std::numeric_limits<qint64>::max())) {
        // A raw value above the signed range is either a negative number or one too large. For
        // -150 the raw value is 2^64 - 150 and the XML holds "<integer>-150", so it is accepted;
        // 2^63 prints without a minus and is refused. The node is copied because the holder array
        // owns what is appended to it.
        const PropertyList::Root holder(plist_new_array());
        plist_array_append_item(holder.get(), plist_copy(node));
        char *xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(holder.get(), &xml, &length);
        const bool negative = xml && QByteArray(xml, qsizetype(length)).contains("<integer>-");
        // Freed before the check below, because formatError throws and would skip it.
        std::free(xml);
        if (!negative)
            formatError(key);
    }
    return qint64(raw);
}

// Block addresses of a CD: the disc ID writes them as 32-bit numbers, and nothing on a disc, lead-in
// included, lies farther from block 0. Larger values are refused, so that no sum or difference of
// two addresses can overflow.
constexpr qint64 farthestBlock = 0xFFFF'FFFFLL;

qint64 blockValue(plist_t node, const char *key) {
    const qint64 value = integerValue(node, key);
    if (value < -farthestBlock || value > farthestBlock)
        formatError(key);
    return value;
}

bool booleanValue(plist_t node, const char *key) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN)
        formatError(key);
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

plist_t arrayValue(plist_t node, const char *key) {
    if (!node || plist_get_node_type(node) != PLIST_ARRAY)
        formatError(key);
    return node;
}

plist_t dictValue(plist_t node, const char *what) {
    if (!node || plist_get_node_type(node) != PLIST_DICT)
        formatError(what);
    return node;
}

// Only ASCII digits parse; the value must fit 64 bits.
std::optional<qint64> parseDecimal(const QString &digits) {
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const int digit = c.unicode() - '0';
        // Tests before multiplying, so the sum cannot overflow. With value 922337203685477580 a
        // next digit 7 gives exactly the largest qint64 and passes, while 8 is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Looks only at the first code point of the cluster. A digit followed by a combining mark can
// therefore enter the prefix in trackName, where parseDecimal then refuses the whole name.
bool startsWithNumber(const QString &grapheme) {
    const auto points = Text::codePoints(grapheme);
    return !points.empty() && Text::isNumeric(points.front());
}

} // namespace

TableOfContents TableOfContents::decode(const QByteArray &bytes) {
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        formatError("empty");
    // The nodes fetched below are borrowed from this tree and must not be freed or kept; their
    // values are copied into toc.
    const PropertyList::Root root = PropertyList::parse(bytes);
    if (!root)
        formatError("not a property list, or nested too deeply");
    dictValue(root.get(), "root");
    TableOfContents toc;
    plist_t sessions = arrayValue(member(root.get(), "Sessions"), "Sessions");
    const uint32_t sessionCount = plist_array_get_size(sessions);
    for (uint32_t s = 0; s < sessionCount; ++s) {
        plist_t sessionDict = dictValue(plist_array_get_item(sessions, s), "session");
        Session session;
        session.leadout = blockValue(member(sessionDict, "Leadout Block"), "Leadout Block");
        plist_t tracks = arrayValue(member(sessionDict, "Track Array"), "Track Array");
        const uint32_t trackCount = plist_array_get_size(tracks);
        for (uint32_t t = 0; t < trackCount; ++t) {
            plist_t entry = dictValue(plist_array_get_item(tracks, t), "track");
            Track track;
            track.number = integerValue(member(entry, "Point"), "Point");
            track.start = blockValue(member(entry, "Start Block"), "Start Block");
            track.isData = booleanValue(member(entry, "Data"), "Data");
            // The one optional key: absence leaves preEmphasis empty, but a value that is not a
            // boolean still throws.
            if (plist_t emphasis = member(entry, "Pre-Emphasis Enabled"))
                track.preEmphasis = booleanValue(emphasis, "Pre-Emphasis Enabled");
            session.tracks.push_back(track);
        }
        toc.sessions.push_back(std::move(session));
    }
    return toc;
}

std::map<qint64, double> TableOfContents::durations() const {
    std::map<qint64, double> result;
    for (const auto &session : sessions) {
        std::vector<Track> sorted = session.tracks;
        // Sorts a copy, since sessions must keep the file order that operator== compares.
        std::stable_sort(sorted.begin(), sorted.end(), [](const Track &a, const Track &b) { return a.start < b.start; });
        for (size_t i = 0; i < sorted.size(); ++i) {
            const Track &track = sorted[i];
            // Skipped entries get no duration of their own, but they stay in sorted and so still
            // end the track before them.
            if (track.isData || track.number < 1 || track.number > 99)
                continue;
            const qint64 end = i + 1 < sorted.size() ? sorted[i + 1].start : session.leadout;
            // Also drops the earlier of two entries with the same start, whose length would be
            // zero.
            if (!(0 <= track.start && track.start < end))
                continue;
            // A CD plays 75 blocks per second: start 150 and end 15150 give 15000 / 75 = 200
            // seconds. If a number occurs again, the later usable entry replaces the earlier one.
            result[track.number] = double(end - track.start) / 75.0;
        }
    }
    return result;
}

std::optional<QString> TableOfContents::musicBrainzIDText() const {
    if (sessions.empty())
        return std::nullopt;
    const Session &first = sessions.front();
    std::vector<Track> entries = first.tracks;
    std::stable_sort(entries.begin(), entries.end(), [](const Track &a, const Track &b) { return a.number < b.number; });
    // Data entries after the last audio entry are not part of the audio program; a data track
    // before or between audio tracks keeps its number and start, as on the disc.
    const auto lastAudio = std::find_if(entries.rbegin(), entries.rend(), [](const Track &t) { return !t.isData; });
    if (lastAudio == entries.rend())
        return std::nullopt;
    // base() of the reverse iterator points one past the last audio entry, that is, at the first
    // trailing data entry or at the end. With audio 1 to 3 and data track 4 starting at 200000, it
    // points at track 4 and the lead-out becomes 188600.
    const auto trailing = lastAudio.base();
    qint64 leadout = first.leadout;
    if (trailing != entries.end())
        leadout = trailing->start - dataTrackGap;
    // Must follow the lead-out step, which still reads the first trailing entry.
    entries.erase(trailing, entries.end());

    const qint64 firstNumber = entries.front().number;
    const qint64 lastNumber = entries.back().number;
    if (firstNumber < 1 || firstNumber > 99 || lastNumber < firstNumber || lastNumber > 99)
        return std::nullopt;
    // Gaps and duplicates both fail here: for 1, 2, 2 the third entry should be 3. Together with
    // the range check above, this keeps the offsets index below within 0 to 98.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].number != firstNumber + qint64(i))
            return std::nullopt;
    if (qint64(entries.size()) != lastNumber - firstNumber + 1)
        return std::nullopt;
    if (leadout < 1 || leadout > qint64(std::numeric_limits<quint32>::max()))
        return std::nullopt;
    // Slots of absent tracks stay zero and are still written out, so the text has the same length
    // for every disc.
    qint64 offsets[99] = {};
    for (const Track &entry : entries) {
        // A lead-out moved back by the data track gap can fall at or before the start of an audio
        // track; such a disc gets no ID.
        if (entry.start < 0 || entry.start >= leadout)
            return std::nullopt;
        offsets[entry.number - 1] = entry.start;
    }
    // Two digits each for the first and last number and eight for the lead-out: tracks 1 to 12
    // with lead-out 200000 begin "010C00030D40". The 99 offsets add 792 characters to these 12.
    QString text = QString::asprintf("%02llX%02llX%08llX", (unsigned long long)firstNumber,
                                     (unsigned long long)lastNumber, (unsigned long long)leadout);
    for (qint64 offset : offsets)
        text += QString::asprintf("%08llX", (unsigned long long)offset);
    return text;
}

std::optional<QString> TableOfContents::musicBrainzID() const {
    const auto text = musicBrainzIDText();
    if (!text)
        return std::nullopt;
    // The 20 hash bytes become 28 Base64 characters, the last one padding. MusicBrainz replaces
    // the three characters that have a special meaning in URLs.
    QByteArray id = Digest::sha1(text->toUtf8()).toBase64();
    id.replace('+', '.').replace('/', '_').replace('=', '-');
    return QString::fromLatin1(id);
}

QByteArray InspectorDiscSource::readTableOfContents(const QString &volume) {
    // The name is appended after the folder is made canonical, so a link standing in the file's
    // place is not resolved away before readBounded meets it.
    return SafeFile::readBounded(SafeFile::canonicalPath(volume) + QLatin1Char('/') + QLatin1String(tableOfContentsName),
                                 tableOfContentsLimit);
}

std::optional<InspectorDiscSource::TrackName> InspectorDiscSource::trackName(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Refuses names without a dot and names whose only dot comes first, such as ".aiff".
    if (dot <= 0)
        return std::nullopt;
    const QString extension = fileName.mid(dot + 1).toLower();
    if (extension != QLatin1String("aif") && extension != QLatin1String("aiff") && extension != QLatin1String("aifc"))
        return std::nullopt;
    const QString name = fileName.left(dot);
    const QStringList characters = Text::graphemeClusters(name);
    QString prefix;
    qsizetype prefixLength = 0;
    // Collects the leading number: "3 Intro.aiff" gives 3 and "Intro", while "12 Audio Track.aiff"
    // gives 12 and the title "Track 12". A name without a leading number leaves the prefix empty,
    // which parseDecimal refuses.
    for (const QString &character : characters) {
        if (!startsWithNumber(character))
            break;
        prefix += character;
        // Counted in UTF-16 units, as name.mid below expects, not in clusters.
        prefixLength += character.size();
    }
    const auto number = parseDecimal(prefix);
    if (!number)
        return std::nullopt;
    const QString rest = Text::trimmedWhitespace(name.mid(prefixLength));
    TrackName result;
    result.number = *number;
    if (rest.isEmpty() || rest.toLower() == QLatin1String("audio track"))
        result.title = QStringLiteral("Track %1").arg(*number);
    else
        result.title = rest;
    return result;
}

namespace {

// statfs's answer for path, from one reading of the mount table: false when the path cannot be
// examined.
bool isAudioCDPath(const std::vector<platform::Mount> &table, const QString &path) {
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    const auto mount = platform::MountTable::holding(table, path);
    return mount && mount->fsType == audioCDFileSystem;
}

} // namespace

bool InspectorDiscSource::isAudioCDVolume(const QString &path) {
    try {
        return isAudioCDPath(platform::MountTable::read(), path);
    } catch (...) {
        return false;
    }
}

InspectorDiscSource InspectorDiscSource::load(const QString &volumePath) {
    const QString root = SafeFile::canonicalPath(volumePath);
    // The digest and the decoded table come from this single read, so they describe the same
    // content even if the file changes meanwhile.
    const QByteArray bytes = readTableOfContents(root);
    const TableOfContents toc = TableOfContents::decode(bytes);
    const std::map<qint64, double> durations = toc.durations();

    InspectorDiscSource source;
    source.volume = root;
    source.digest = Digest::sha256(bytes);
    // fileName() is empty for "/", so the path itself serves as the title there.
    source.title = root == QLatin1String("/") ? root : QFileInfo(root).fileName();

    QStringList names;
    {
        DIR *dir = ::opendir(QFile::encodeName(root).constData());
        if (!dir)
            throw PosixError(errno);
        // readdir returns null both at the end and on failure; only errno tells them apart. It is
        // cleared again after each entry because the work in the loop may change it.
        errno = 0;
        while (const dirent *entry = ::readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (!name.startsWith(QLatin1Char('.')))
                names.push_back(name);
            errno = 0;
        }
        // Saved first, since closedir may overwrite errno.
        const int error = errno;
        ::closedir(dir);
        if (error)
            throw PosixError(error);
    }
    // Fixes which file wins when several carry the same number, whatever order readdir gives.
    Text::finderSort(names);

    std::map<qint64, Track> matched;
    for (const QString &name : names) {
        const auto parsed = trackName(name);
        if (!parsed)
            continue;
        const auto duration = durations.find(parsed->number);
        // Drops numbers without a usable duration and later files with a number already taken: of
        // "01 A.aiff" and "1 B.aiff" only the first in sorted order stays. Because durations holds
        // only 1 to 99, the narrowing to int below loses nothing.
        if (duration == durations.end() || matched.count(parsed->number))
            continue;
        matched[parsed->number] = Track{root + QLatin1Char('/') + name, parsed->title, int(parsed->number), duration->second};
    }
    if (matched.empty())
        throw UserFacingError(QStringLiteral("No audio tracks could be read from this CD."));

    // Counts audio entries of all sessions, including those without a usable duration. One such
    // entry is enough to make allAudioTracksAvailable false.
    qint64 audioEntries = 0;
    for (const auto &session : toc.sessions) {
        for (const auto &entry : session.tracks) {
            if (entry.isData)
                continue;
            ++audioEntries;
            if (entry.preEmphasis.value_or(false))
                source.preEmphasizedTracks.insert(entry.number);
        }
    }
    // The map iterates by key, which puts the tracks in ascending number order.
    for (auto &[number, track] : matched)
        source.tracks.push_back(std::move(track));
    source.musicBrainzID = toc.musicBrainzID();
    source.allAudioTracksAvailable = qint64(matched.size()) == audioEntries;
    return source;
}

std::vector<InspectorDiscSource> InspectorDiscSource::mounted() {
    std::vector<InspectorDiscSource> result;
    try {
        const auto table = platform::MountTable::read();
        QStringList seen;
        for (const auto &mount : table) {
            // Only audio-CD mounts are looked at: a look at any other folder could wait forever on
            // a network share whose server went away.
            if (mount.fsType != audioCDFileSystem || seen.contains(mount.mountPoint))
                continue;
            // Another user's disc: its folder is closed to us, and it is not ours to rip.
            if (!platform::MountTable::isOwnFuseMount(mount))
                continue;
            // Another demo's disc: that demo unmounts it when it ends.
            if (platform::AudioCDMounter::isOtherSimulatedDisc(mount.mountPoint))
                continue;
            // Recorded before the remaining checks, so a mount point listed twice is not loaded
            // twice, even if the first attempt fails.
            seen.push_back(mount.mountPoint);
            if (!isAudioCDPath(table, mount.mountPoint))
                continue;
            try {
                result.push_back(load(mount.mountPoint));
            } catch (...) {
                // A volume that does not read as a disc is simply not listed.
            }
        }
    } catch (...) {
        return {};
    }
    Text::finderSort(result, [](const InspectorDiscSource &source) { return source.volume; });
    return result;
}

} // namespace tavro
