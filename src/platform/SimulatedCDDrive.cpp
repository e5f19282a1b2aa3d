/*
 * Plays a CD drive in memory: a Disc computes audio, table of contents and subchannel data from a
 * track list and a seed, and Settings decide how the drive distorts them. open() hands out a
 * transport, and a Handle passes its reads to readCommand(), which runs the hook, the scheduled
 * events and then readLocked(). Transports of one drive share its state under mutex_; the methods
 * ending in Locked, and applyEvent(), expect the caller to hold it. Media changes go through
 * applyEvent(), which empties the sector cache. A registry at the end maps device paths to drives
 * attached in code or described in a JSON file.
 */
#include "platform/SimulatedCDDrive.h"

#include "common/SafeFile.h"
#include "platform/SimulatedMMCDrive.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/cdrom.h>

namespace tavro {

namespace {

constexpr int audioBytes = CDSector::audioBytes;
constexpr int frameBytes = 4;

// Advances the caller's state by a fixed step and returns a scrambled copy of it, so repeated
// calls on one variable give a reproducible sequence.
quint64 splitmix(quint64 &state) {
    quint64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Takes the state by value, so equal states give equal bytes. A size that is no multiple of 8 ends
// in part of one more word: 20 bytes take two whole words and 4 bytes of a third.
void fillNoise(quint64 state, std::byte *out, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const quint64 value = splitmix(state);
        std::memcpy(out + i, &value, 8);
    }
    if (i < size) {
        const quint64 value = splitmix(state);
        std::memcpy(out + i, &value, size - i);
    }
}

// The disc's audio at close to memory speed: each sector is a window of a table of random words
// picked by the seed, at an offset and under an XOR key of its own.
void sectorNoise(quint64 seed, qint64 sector, std::byte *out) {
    // The result depends on seed and sector alone, so a sector reads the same in whatever order
    // and on whatever thread it is asked for.
    constexpr std::size_t tableWords = 8192;
    constexpr std::size_t sectorWords = audioBytes / 8;
    struct Table {
        quint64 seed = 0;
        // Needed because a fresh table has seed 0, which would otherwise pass for a table already
        // filled for a disc with seed 0.
        bool valid = false;
        std::array<quint64, tableWords> words;
    };
    // One table per thread avoids locking. It holds a single seed, so a thread that alternates
    // between two discs refills all 8192 words at each change.
    thread_local Table table;
    if (!table.valid || table.seed != seed) {
        quint64 state = seed ^ 0x6A09E667F3BCC909ull;
        for (auto &word : table.words)
            word = splitmix(state);
        table.seed = seed;
        table.valid = true;
    }
    quint64 state = seed * 0xD1B54A32D192ED03ull ^ quint64(sector) * 0x8CB92BA72F3D8DD7ull;
    // The modulus keeps offset + sectorWords below tableWords, so the window read below stays
    // inside the table.
    const std::size_t offset = splitmix(state) % (tableWords - sectorWords);
    const quint64 key = splitmix(state);
    const quint64 *from = table.words.data() + offset;
    for (std::size_t i = 0; i < sectorWords; ++i) {
        const quint64 word = from[i] ^ key;
        std::memcpy(out + i * 8, &word, 8);
    }
}

// Division that rounds down instead of toward zero. floorDiv(-1, 588) is -1 where plain division
// gives 0; frames() depends on this for the negative frame numbers that a positive read offset
// produces.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Two decimal digits, one per nibble: 47 becomes 0x47. Hundreds are dropped, so 123 becomes 0x23.
std::uint8_t bcd(qint64 value) { return std::uint8_t(((value / 10) % 10) << 4 | (value % 10)); }

// Linear search through a name table; a value the table lacks gives a null string.
template <typename E>
QString enumName(E value, std::initializer_list<std::pair<E, const char *>> names) {
    for (auto &[v, n] : names)
        if (v == value)
            return QString::fromLatin1(n);
    return {};
}

// The inverse of enumName(). A missing or non-string JSON value turns into an empty string,
// matches no name in the tables below and so gives the fallback.
template <typename E>
E enumValue(const QJsonValue &json, E fallback, std::initializer_list<std::pair<E, const char *>> names) {
    const QString text = json.toString();
    for (auto &[v, n] : names)
        if (text == QLatin1String(n))
            return v;
    return fallback;
}

// These tables serve both directions of the JSON conversion, so changing a name makes files
// written with the old one load the fallback. The array behind a namespace-scope initializer_list
// lives as long as the list itself.
const std::initializer_list<std::pair<SimulatedCDDrive::ByteOrder, const char *>> byteOrderNames = {
    {SimulatedCDDrive::ByteOrder::littleEndian, "littleEndian"}, {SimulatedCDDrive::ByteOrder::bigEndian, "bigEndian"}};
const std::initializer_list<std::pair<SimulatedCDDrive::C2, const char *>> c2Names = {
    {SimulatedCDDrive::C2::supported, "supported"},
    {SimulatedCDDrive::C2::rejected, "rejected"},
    {SimulatedCDDrive::C2::ignored, "ignored"},
    {SimulatedCDDrive::C2::garbled, "garbled"}};
const std::initializer_list<std::pair<SimulatedCDDrive::Fault, const char *>> faultNames = {
    {SimulatedCDDrive::Fault::none, "none"},
    {SimulatedCDDrive::Fault::readError, "readError"},
    {SimulatedCDDrive::Fault::garbage, "garbage"},
    {SimulatedCDDrive::Fault::wrongValue, "wrongValue"},
    {SimulatedCDDrive::Fault::c2Flagged, "c2Flagged"},
    {SimulatedCDDrive::Fault::c2Garbage, "c2Garbage"},
    {SimulatedCDDrive::Fault::unfilled, "unfilled"}};
const std::initializer_list<std::pair<SimulatedCDDrive::Subchannel, const char *>> subchannelNames = {
    {SimulatedCDDrive::Subchannel::raw, "raw"},
    {SimulatedCDDrive::Subchannel::zeros, "zeros"},
    {SimulatedCDDrive::Subchannel::rejected, "rejected"}};
// Commands::acceptingOnly() also walks this table and the next to build its refusals; a form or
// area without an entry here would not be refused.
const std::initializer_list<std::pair<SimulatedCDDrive::ReadForm, const char *>> readFormNames = {
    {SimulatedCDDrive::ReadForm::cddaUserData, "cddaUserData"},
    {SimulatedCDDrive::ReadForm::anyUserData, "anyUserData"},
    {SimulatedCDDrive::ReadForm::cddaAllFields, "cddaAllFields"},
    {SimulatedCDDrive::ReadForm::anyAllFields, "anyAllFields"}};
const std::initializer_list<std::pair<CDReadArea, const char *>> readAreaNames = {
    {CDReadArea::audio, "audio"}, {CDReadArea::audioWithC2, "audioWithC2"}, {CDReadArea::subchannel, "subchannel"}};

// "form/area", e.g. "anyUserData/audioWithC2".
QJsonObject commandsToJson(const SimulatedCDDrive::Commands &commands) {
    QJsonArray reads;
    for (const auto &[form, area] : commands.refusedReads)
        reads.append(enumName(form, readFormNames) + QLatin1Char('/') + enumName(area, readAreaNames));
    QJsonArray formats;
    for (int format : commands.refusedTocFormats)
        formats.append(format);
    return {{QStringLiteral("sgio"), commands.sgio},
            {QStringLiteral("refusedReads"), reads},
            {QStringLiteral("refusedTocFormats"), formats},
            {QStringLiteral("fullTocAsFormatZero"), commands.fullTocAsFormatZero},
            {QStringLiteral("fullTocInBCD"), commands.fullTocInBCD}};
}

// Reads what commandsToJson() writes. Absent flags become false and absent lists empty.
SimulatedCDDrive::Commands commandsFromJson(const QJsonObject &json) {
    SimulatedCDDrive::Commands commands;
    commands.sgio = json.value(QStringLiteral("sgio")).toBool();
    for (const QJsonValue &value : json.value(QStringLiteral("refusedReads")).toArray()) {
        const QStringList parts = value.toString().split(QLatin1Char('/'));
        // Malformed entries are skipped one by one, so the rest of the list still counts.
        if (parts.size() != 2)
            continue;
        // Values outside the name tables serve as fallbacks, which lets an unknown name be told
        // from a real form or area and dropped.
        constexpr auto none = static_cast<SimulatedCDDrive::ReadForm>(-1);
        constexpr auto nowhere = static_cast<CDReadArea>(-1);
        const auto form = enumValue(QJsonValue(parts[0]), none, readFormNames);
        const auto area = enumValue(QJsonValue(parts[1]), nowhere, readAreaNames);
        if (form != none && area != nowhere)
            commands.refusedReads.insert({form, area});
    }
    for (const QJsonValue &value : json.value(QStringLiteral("refusedTocFormats")).toArray())
        commands.refusedTocFormats.insert(value.toInt(-1));
    commands.fullTocAsFormatZero = json.value(QStringLiteral("fullTocAsFormatZero")).toBool();
    commands.fullTocInBCD = json.value(QStringLiteral("fullTocInBCD")).toBool();
    return commands;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Disc

SimulatedCDDrive::Disc SimulatedCDDrive::Disc::withTracks(std::vector<qint64> trackSectors, qint64 pregap, quint64 seed) {
    // Fills in lengths only; session, track pregap, indexes and flags keep the defaults of Track.
    Disc disc;
    for (qint64 sectors : trackSectors)
        {
        Track track;
        track.sectors = sectors;
        disc.tracks.push_back(std::move(track));
    }
    disc.pregap = pregap;
    disc.seed = seed;
    return disc;
}

// Lays the tracks end to end from the disc pregap, with upper bounds exclusive. With pregap 150
// and lengths 1000 and 2000 the ranges are 150 to 1150 and 1150 to 3150; if the second track opens
// a new session, it moves up by sessionGap. A track's own pregap shifts nothing, since it lies in
// the tail of the track before.
std::vector<SectorRange> SimulatedCDDrive::Disc::trackRanges() const {
    std::vector<SectorRange> ranges;
    ranges.reserve(tracks.size());
    qint64 start = pregap;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (i > 0 && tracks[i].session != tracks[i - 1].session)
            start += sessionGap;
        // A negative length counts as zero, so the ranges never run backwards.
        ranges.push_back({start, start + std::max<qint64>(0, tracks[i].sectors)});
        start = ranges.back().upper;
    }
    return ranges;
}

// Accepts numbers outside the disc: 1 or less gives the end of the disc pregap, and a number past
// the last track gives the end of that track. With two tracks, trackStart(3) is where track 2
// ends.
qint64 SimulatedCDDrive::Disc::trackStart(int number) const {
    if (number <= 1 || tracks.empty())
        return pregap;
    const auto ranges = trackRanges();
    return number > int(ranges.size()) ? ranges.back().upper : ranges[number - 1].lower;
}

// Track numbers start at 1; an unknown number gives a default-constructed range.
SectorRange SimulatedCDDrive::Disc::trackSectors(int number) const {
    if (number < 1 || number > int(tracks.size()))
        return {};
    return trackRanges()[number - 1];
}

// The last track whose session is not above the one asked for decides, which relies on tracks
// being stored in ascending session order. A session before the first track's gives the pregap.
qint64 SimulatedCDDrive::Disc::leadOut(int session) const {
    qint64 end = pregap;
    const auto ranges = trackRanges();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].session <= session)
            end = ranges[i].upper;
    return end;
}

// Starts a new session entry whenever the session number changes, while track numbers run on
// across the disc: sessions 1, 1, 2 give one entry with tracks 1 and 2 and another with track 3.
CDTableOfContents SimulatedCDDrive::Disc::tableOfContents() const {
    CDTableOfContents toc;
    const auto ranges = trackRanges();
    for (int i = 1; i <= int(tracks.size()); ++i) {
        const Track &track = tracks[i - 1];
        if (toc.sessions.empty() || toc.sessions.back().number != track.session)
            toc.sessions.push_back({track.session, leadOut(track.session), {}});
        toc.sessions.back().tracks.push_back({i, ranges[i - 1].lower, track.data, track.preEmphasis});
    }
    return toc;
}

// The disc pregap counts as audio; gaps between sessions and lead-outs do not. Ranges listed in
// silence still count, because only their samples are zero.
bool SimulatedCDDrive::Disc::isAudio(qint64 sector) const {
    if (sector < 0)
        return false;
    if (sector < pregap)
        return true;
    const auto ranges = trackRanges();
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].contains(sector))
            return !tracks[i].data;
    return false;
}

QByteArray SimulatedCDDrive::Disc::audio(qint64 sector) const {
    // Can stay uninitialized because frames() writes each requested frame, with zeros where there
    // is no audio.
    QByteArray bytes(audioBytes, Qt::Uninitialized);
    frames(sector * CDSector::framesPerSector, CDSector::framesPerSector, reinterpret_cast<std::byte *>(bytes.data()));
    return bytes;
}

// Renders any run of frames, including ones before the disc or beyond its end, which come out as
// zeros like data tracks and silence. readOffset makes such runs ordinary, since it shifts a
// sector read off the sector grid.
void SimulatedCDDrive::Disc::frames(qint64 first, qint64 count, std::byte *out) const {
    if (count <= 0)
        return;
    // Track boundaries once, then sector by sector.
    std::vector<std::pair<SectorRange, bool>> ranges; // (range, audio)
    // The disc pregap belongs to no track, so it gets an entry of its own.
    ranges.push_back({{0, pregap}, true});
    const auto trackList = trackRanges();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        ranges.push_back({trackList[i], !tracks[i].data});
    auto audible = [&](qint64 s) {
        if (s < 0)
            return false;
        bool audio = false;
        for (auto &[range, isAudio] : ranges)
            if (range.contains(s)) {
                audio = isAudio;
                break;
            }
        if (!audio)
            return false;
        // Silence is consulted after the track type, so it can only mute sectors that would
        // otherwise carry audio.
        for (const SectorRange &quiet : silence)
            if (quiet.contains(s))
                return false;
        return true;
    };
    auto generate = [&](qint64 s, std::byte *to) {
        if (audible(s))
            sectorNoise(seed, s, to);
        else
            std::memset(to, 0, audioBytes);
    };

    // generate() writes a whole sector, so a partial one has to go through here or it would
    // overrun the caller's buffer.
    std::array<std::byte, audioBytes> scratch;
    qint64 frame = first;
    const qint64 end = first + count;
    std::byte *to = out;
    while (frame < end) {
        const qint64 sector = floorDiv(frame, CDSector::framesPerSector);
        const qint64 within = frame - sector * CDSector::framesPerSector;
        // Ends a step at the sector boundary or at the end of the request, whichever comes first.
        // With 588 frames a sector, first 582 and count 588 give 6 frames of sector 0 and then 582
        // of sector 1, both through scratch.
        const qint64 take = std::min<qint64>(CDSector::framesPerSector - within, end - frame);
        if (within == 0 && take == CDSector::framesPerSector) {
            generate(sector, to);
        } else {
            generate(sector, scratch.data());
            std::memcpy(to, scratch.data() + within * frameBytes, std::size_t(take) * frameBytes);
        }
        to += take * frameBytes;
        frame += take;
    }
}

// Builds the P and Q channels for one sector. The search goes disc pregap, tracks, then lead-outs,
// so a sector in a track never counts as the lead-out of an earlier session; a sector found
// nowhere gives zeros.
QByteArray SimulatedCDDrive::Disc::subchannel(qint64 sector) const {
    if (sector < 0 || tracks.empty())
        return QByteArray(CDSector::subchannelBytes, '\0');
    // Control bits of the Q channel: 0x4 marks a data track, 0x1 pre-emphasis.
    auto controlOf = [](const Track &track) { return (track.data ? 0x4 : 0) | (track.preEmphasis ? 0x1 : 0); };
    const auto ranges = trackRanges();
    // The relative time counts down to the start of track 1: with a pregap of 150, sector 0
    // reports 150 and sector 149 reports 1.
    if (sector < pregap) // before track 1: its index 0
        return rawSubchannel(qFrame(controlOf(tracks.front()), 1, 0, pregap - sector, sector), true);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const SectorRange range = ranges[i];
        if (!range.contains(sector))
            continue;
        // The next track's index-0 pregap lies at the end of this range.
        if (i + 1 < ranges.size()) {
            const Track &next = tracks[i + 1];
            // If the next track starts at 1150 with a pregap of 100, sectors 1050 to 1149 already
            // carry its number, index 0 and a countdown from 100 to 1. A track that opens a new
            // session is left out, as its start does not adjoin this range.
            const qint64 nextStart = ranges[i + 1].lower;
            if (next.session == tracks[i].session && next.pregap > 0 && sector >= nextStart - next.pregap)
                return rawSubchannel(qFrame(controlOf(next), int(i) + 2, 0, nextStart - sector, sector), true);
        }
        const Track &track = tracks[i];
        // Index 1 starts with the track and each mark reached adds one; marks are offsets from the
        // track start. With marks 500 and 900, offset 600 is index 2 and offset 900 is index 3. A
        // mark at 0 is passed over because index 1 already begins there.
        int index = 1;
        for (qint64 mark : track.indexes)
            if (mark > 0 && sector - range.lower >= mark)
                ++index;
        return rawSubchannel(qFrame(controlOf(track), int(i) + 1, index, sector - range.lower, sector));
    }
    // The lead-out area of a session: track AA, index 1.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const bool last = i + 1 == ranges.size() || tracks[i + 1].session != tracks[i].session;
        const qint64 out = ranges[i].upper;
        if (last && sector >= out && sector < out + 6750) {
            // Only the data bit of the session's last track carries over into its lead-out;
            // pre-emphasis is masked off.
            auto q = qFrame(controlOf(tracks[i]) & 0x4, 0, 1, sector - out, sector);
            // bcd() cannot produce 0xAA, so the track number is patched in afterwards. The CRC
            // covers this byte and has to be computed again.
            q[1] = 0xAA;
            const std::uint16_t crc = crc16(q.data(), 10) ^ 0xFFFF;
            q[10] = std::uint8_t(crc >> 8);
            q[11] = std::uint8_t(crc);
            return rawSubchannel(q);
        }
    }
    return QByteArray(CDSector::subchannelBytes, '\0');
}

// Writes what fromJson() reads. JSON numbers are doubles, exact for whole numbers up to 2^53, so
// sector counts go out as numbers but the 64-bit seed as a decimal string.
QJsonObject SimulatedCDDrive::Disc::toJson() const {
    QJsonArray trackList;
    for (const Track &track : tracks) {
        QJsonArray marks;
        for (qint64 mark : track.indexes)
            marks.append(double(mark));
        trackList.append(QJsonObject{{QStringLiteral("sectors"), double(track.sectors)},
                                     {QStringLiteral("data"), track.data},
                                     {QStringLiteral("preEmphasis"), track.preEmphasis},
                                     {QStringLiteral("session"), track.session},
                                     {QStringLiteral("pregap"), double(track.pregap)},
                                     {QStringLiteral("indexes"), marks}});
    }
    QJsonArray quiet;
    for (const SectorRange &range : silence)
        quiet.append(QJsonArray{double(range.lower), double(range.upper)});
    return {{QStringLiteral("tracks"), trackList},
            {QStringLiteral("pregap"), double(pregap)},
            {QStringLiteral("seed"), QString::number(seed)},
            {QStringLiteral("silence"), quiet}};
}

// Strict where Settings::fromJson() is lenient: an invalid number, a missing track list or a track
// without a length rejects the whole disc, so a drive never starts with a layout other than the
// one described.
std::optional<SimulatedCDDrive::Disc> SimulatedCDDrive::Disc::fromJson(const QJsonObject &json) {
    // Takes whole numbers from 0 to 1e9. Only an absent value yields the fallback; one of the
    // wrong type or out of range fails. The fallback itself is not range-checked.
    auto integer = [](const QJsonValue &value, qint64 fallback, qint64 &out) {
        if (value.isUndefined()) {
            out = fallback;
            return true;
        }
        if (!value.isDouble())
            return false;
        const double d = value.toDouble();
        if (d != double(qint64(d)) || d < 0 || d > 1e9)
            return false;
        out = qint64(d);
        return true;
    };
    Disc disc;
    if (!integer(json.value(QStringLiteral("pregap")), 0, disc.pregap))
        return std::nullopt;
    bool ok = true;
    const QJsonValue seed = json.value(QStringLiteral("seed"));
    // The string is the form toJson() writes; a plain number is accepted too, and without a seed
    // the Disc default stays.
    if (seed.isString())
        disc.seed = seed.toString().toULongLong(&ok);
    else if (seed.isDouble())
        disc.seed = quint64(seed.toDouble());
    if (!ok || !json.value(QStringLiteral("tracks")).isArray())
        return std::nullopt;
    int session = 1;
    for (const QJsonValue &value : json.value(QStringLiteral("tracks")).toArray()) {
        const QJsonObject object = value.toObject();
        Track track;
        qint64 number = 0;
        // The fallback of -1 turns a missing length into a rejected one.
        if (!integer(object.value(QStringLiteral("sectors")), -1, track.sectors) || track.sectors < 1)
            return std::nullopt;
        if (!integer(object.value(QStringLiteral("pregap")), 0, track.pregap))
            return std::nullopt;
        // A track without a session stays in that of the track before, the first one in session 1.
        // Going back to a lower number is refused, which keeps the ascending order that leadOut()
        // needs.
        if (!integer(object.value(QStringLiteral("session")), session, number) || number < session)
            return std::nullopt;
        track.session = session = int(number);
        track.data = object.value(QStringLiteral("data")).toBool();
        track.preEmphasis = object.value(QStringLiteral("preEmphasis")).toBool();
        for (const QJsonValue &mark : object.value(QStringLiteral("indexes")).toArray()) {
            qint64 at = 0;
            if (!integer(mark, 0, at))
                return std::nullopt;
            track.indexes.push_back(at);
        }
        disc.tracks.push_back(std::move(track));
    }
    // Track numbers have two BCD digits in the Q channel, so 99 is the highest that bcd() can
    // express.
    if (disc.tracks.empty() || disc.tracks.size() > 99)
        return std::nullopt;
    for (const QJsonValue &value : json.value(QStringLiteral("silence")).toArray()) {
        const QJsonArray pair = value.toArray();
        qint64 lower = 0, upper = 0;
        if (pair.size() != 2 || !integer(pair[0], 0, lower) || !integer(pair[1], 0, upper))
            return std::nullopt;
        disc.silence.push_back({lower, upper});
    }
    return disc;
}

// ---------------------------------------------------------------------------------------------
// Settings

QJsonObject SimulatedCDDrive::Settings::toJson() const {
    // Faults by physical sector: {"<sector>": {"reads": ["garbage", …], "afterwards": "none"}}.
    QJsonObject faultScripts;
    // Object keys have to be strings, hence the sector number as text. events, corruptQ and the
    // buffer answer have no JSON form here, so a drive loaded from a file keeps their defaults.
    for (const auto &[sector, script] : faults) {
        QJsonArray reads;
        for (Fault fault : script.reads)
            reads.append(enumName(fault, faultNames));
        faultScripts.insert(QString::number(sector), QJsonObject{{QStringLiteral("reads"), reads},
                                                                {QStringLiteral("afterwards"), enumName(script.afterwards, faultNames)}});
    }
    return {{QStringLiteral("vendor"), vendor},
            {QStringLiteral("product"), product},
            {QStringLiteral("readOffset"), readOffset},
            {QStringLiteral("byteOrder"), enumName(byteOrder, byteOrderNames)},
            {QStringLiteral("c2"), enumName(c2, c2Names)},
            {QStringLiteral("cacheSectors"), cacheSectors},
            {QStringLiteral("leadOutOverread"), double(leadOutOverread)},
            {QStringLiteral("maxSectorsPerCommand"), maxSectorsPerCommand},
            {QStringLiteral("subchannel"), enumName(subchannel, subchannelNames)},
            {QStringLiteral("mediumID"), QString::number(mediumID)},
            {QStringLiteral("ejectError"), ejectError},
            {QStringLiteral("openElsewhere"), openElsewhere},
            {QStringLiteral("commands"), commandsToJson(commands)},
            {QStringLiteral("faults"), faultScripts}};
}

// Never fails: a missing or unusable value leaves the default and unknown fault sectors are
// skipped, so a description needs to name only what differs from a default drive.
SimulatedCDDrive::Settings SimulatedCDDrive::Settings::fromJson(const QJsonObject &json) {
    Settings s;
    s.vendor = json.value(QStringLiteral("vendor")).toString(s.vendor);
    s.product = json.value(QStringLiteral("product")).toString(s.product);
    s.readOffset = json.value(QStringLiteral("readOffset")).toInt(s.readOffset);
    s.byteOrder = enumValue(json.value(QStringLiteral("byteOrder")), s.byteOrder, byteOrderNames);
    s.c2 = enumValue(json.value(QStringLiteral("c2")), s.c2, c2Names);
    s.cacheSectors = std::max(0, json.value(QStringLiteral("cacheSectors")).toInt(s.cacheSectors));
    s.leadOutOverread = std::max(0, json.value(QStringLiteral("leadOutOverread")).toInt(int(s.leadOutOverread)));
    // Below 1, readLocked() would refuse each command as too long.
    s.maxSectorsPerCommand = std::max(1, json.value(QStringLiteral("maxSectorsPerCommand")).toInt(s.maxSectorsPerCommand));
    s.subchannel = enumValue(json.value(QStringLiteral("subchannel")), s.subchannel, subchannelNames);
    bool ok = false;
    // Written as a string for the same reason as the disc's seed; a number here does not parse and
    // leaves the default.
    const quint64 id = json.value(QStringLiteral("mediumID")).toString().toULongLong(&ok);
    if (ok)
        s.mediumID = id;
    s.ejectError = json.value(QStringLiteral("ejectError")).toInt(0);
    s.openElsewhere = json.value(QStringLiteral("openElsewhere")).toBool();
    s.commands = commandsFromJson(json.value(QStringLiteral("commands")).toObject());
    const QJsonObject faultScripts = json.value(QStringLiteral("faults")).toObject();
    for (auto entry = faultScripts.begin(); entry != faultScripts.end(); ++entry) {
        bool isSector = false;
        const qint64 sector = entry.key().toLongLong(&isSector);
        if (!isSector)
            continue;
        const QJsonObject object = entry.value().toObject();
        FaultScript script;
        // An unknown name becomes none instead of being dropped, so the faults after it still fall
        // on the intended read.
        for (const QJsonValue &read : object.value(QStringLiteral("reads")).toArray())
            script.reads.push_back(enumValue(read, Fault::none, faultNames));
        script.afterwards = enumValue(object.value(QStringLiteral("afterwards")), Fault::none, faultNames);
        s.faults[sector] = std::move(script);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Q frames

std::uint16_t SimulatedCDDrive::crc16(const std::uint8_t *bytes, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= std::uint16_t(bytes[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

// Packs one position frame: control and mode 1, track, index, relative time, a zero byte, absolute
// time, and the CRC of those ten bytes with its high byte first.
std::array<std::uint8_t, 12> SimulatedCDDrive::qFrame(int control, int track, int index, qint64 relative,
                                                      qint64 sector) {
    std::array<std::uint8_t, 12> q{};
    // Minutes, seconds and blocks at 75 blocks a second: 12345 blocks become 02:44:45. Negative
    // counts are held at zero, since bcd() has no sign.
    auto msf = [](qint64 blocks, std::uint8_t *to) {
        blocks = std::max<qint64>(0, blocks);
        to[0] = bcd(blocks / (60 * 75));
        to[1] = bcd((blocks / 75) % 60);
        to[2] = bcd(blocks % 75);
    };
    q[0] = std::uint8_t((control & 0x0F) << 4 | 0x01);
    q[1] = bcd(track);
    q[2] = bcd(index);
    msf(relative, &q[3]);
    q[6] = 0;
    // Absolute time runs 150 blocks ahead of the sector number, so sector 0 reads 00:02:00.
    msf(sector + 150, &q[7]);
    const std::uint16_t crc = crc16(q.data(), 10) ^ 0xFFFF;
    q[10] = std::uint8_t(crc >> 8);
    q[11] = std::uint8_t(crc);
    return q;
}

// Spreads the 96 bits of the frame over as many bytes, highest bit first: Q goes to bit 6 of each
// byte and P to bit 7, while the other six channels stay zero. raw[0] thus carries the top bit of
// q[0], and raw[88] that of q[11].
QByteArray SimulatedCDDrive::rawSubchannel(const std::array<std::uint8_t, 12> &q, bool p) {
    QByteArray raw(CDSector::subchannelBytes, '\0');
    for (int i = 0; i < CDSector::subchannelBytes; ++i) {
        std::uint8_t byte = p ? 0x80 : 0x00;
        if (q[i / 8] & (0x80 >> (i % 8)))
            byte |= 0x40;
        raw[i] = char(byte);
    }
    return raw;
}

// ---------------------------------------------------------------------------------------------
// The drive

class SimulatedCDDrive::Handle : public CDTransport {
public:
    // Shares ownership, so the drive outlives its registry entry for as long as a handle is open.
    explicit Handle(std::shared_ptr<SimulatedCDDrive> drive) : drive_(std::move(drive)) {
        std::lock_guard lock(drive_->mutex_);
        ++drive_->openHandles_;
    }
    // The lock ends with this body, before drive_ is released; if this was the last owner, the
    // mutex is no longer held when the drive is destroyed.
    ~Handle() override {
        std::lock_guard lock(drive_->mutex_);
        --drive_->openHandles_;
    }
    std::optional<std::uint64_t> mediumID() override { return drive_->currentMediumID(); }
    QString vendor() const override { return drive_->settings().vendor; }
    QString product() const override { return drive_->settings().product; }
    int readTableOfContents(CDTableOfContents &toc) override {
        // A simulated timeout comes first and uses up one of the failures set by failTableReads().
        return drive_->tableReadTimesOut() ? EIO : drive_->tableOfContents(toc);
    }
    int eject() override { return drive_->ejectMedium(); }
    std::uint32_t maxSectorsPerCommand(CDReadArea) const override {
        // setSettings() and edit() do not clamp the limit, so it is kept at 1 or more here.
        return std::uint32_t(std::max(1, drive_->settings().maxSectorsPerCommand));
    }
    std::optional<std::uint32_t> bufferKilobytes() override { return drive_->bufferKilobytes(); }
    bool isGone() override {
        std::lock_guard lock(drive_->mutex_);
        return drive_->state_ == State::disconnected;
    }

protected:
    int command(std::uint32_t first, std::uint32_t count, CDReadArea area, std::span<std::byte> buffer,
                std::size_t &transferred) override {
        return drive_->readCommand(first, count, area, buffer, transferred);
    }

private:
    std::shared_ptr<SimulatedCDDrive> drive_;
};

SimulatedCDDrive::SimulatedCDDrive(Disc disc) : SimulatedCDDrive(std::move(disc), Settings()) {}

SimulatedCDDrive::SimulatedCDDrive(Disc disc, Settings settings) : disc_(std::move(disc)), settings_(std::move(settings)) {}

// The kind of transport is settled here; changing sgio later does not convert a Handle already
// given out. shared_from_this() requires the drive to be owned by a shared_ptr.
std::shared_ptr<CDTransport> SimulatedCDDrive::open() {
    if (settings().commands.sgio)
        return SimulatedMMCDrive::open(shared_from_this());
    return std::make_shared<Handle>(shared_from_this());
}

// Refuses each other read form for every area in the name tables. It also turns sgio on, so open()
// takes the SimulatedMMCDrive path.
SimulatedCDDrive::Commands SimulatedCDDrive::Commands::acceptingOnly(ReadForm form) {
    Commands commands;
    commands.sgio = true;
    for (const auto &[other, name] : readFormNames)
        if (other != form)
            for (const auto &[area, areaName] : readAreaNames)
                commands.refusedReads.insert({other, area});
    return commands;
}

// Returns a copy, so callers can read it without the lock and do not see later changes.
SimulatedCDDrive::Settings SimulatedCDDrive::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Cached audio already has the old read offset, byte order and faults in it, so it is thrown away
// with the old settings.
void SimulatedCDDrive::setSettings(Settings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
    cache_.clear();
    cacheIndex_.clear();
}

// Runs the change with mutex_ held and, unlike setSettings(), keeps the cache: sectors in it still
// come back as they were first read. Only a smaller cacheSectors drops entries, oldest first, so
// going from 10 to 4 with a full cache removes six.
void SimulatedCDDrive::edit(const std::function<void(Settings &)> &change) {
    std::lock_guard lock(mutex_);
    change(settings_);
    while (int(cache_.size()) > std::max(0, settings_.cacheSectors)) {
        cacheIndex_.erase(cache_.front().first);
        cache_.pop_front();
    }
}

// Does not reset the count of physical reads: for a sector already read twice, the next physical
// read uses reads[2], or afterwards if the script is shorter. A cached sector reaches no script at
// all.
void SimulatedCDDrive::setFaults(qint64 sector, FaultScript script) {
    std::lock_guard lock(mutex_);
    settings_.faults[sector] = std::move(script);
}

// disc_ survives a removal, so the state decides whether there is a disc to report.
std::optional<SimulatedCDDrive::Disc> SimulatedCDDrive::disc() const {
    std::lock_guard lock(mutex_);
    return state_ == State::present ? disc_ : std::nullopt;
}

// Works in any state, as the swap event sets the drive to present again, and gives the medium a
// new ID.
void SimulatedCDDrive::insert(Disc disc) {
    std::lock_guard lock(mutex_);
    applyEvent({MediumEvent::Kind::swap, 0, false, std::move(disc)});
}

void SimulatedCDDrive::remove() {
    std::lock_guard lock(mutex_);
    applyEvent({MediumEvent::Kind::removal, 0, false, std::nullopt});
}

void SimulatedCDDrive::disconnect() {
    std::lock_guard lock(mutex_);
    applyEvent({MediumEvent::Kind::disconnect, 0, false, std::nullopt});
}

// The given number of status checks will answer not ready, each using up one.
void SimulatedCDDrive::becomeReadyAfter(int answers) {
    std::lock_guard lock(mutex_);
    becomingReady_ = std::max(0, answers);
}

void SimulatedCDDrive::raiseUnitAttention(int asc) {
    std::lock_guard lock(mutex_);
    unitAttentions_.push_back(asc);
}

// A swap raises the medium ID, so the old one is put back to hide it. The queued unit attention is
// what gives it away: the next status check takes it and marks a change, and the media poll after
// that raises the ID.
void SimulatedCDDrive::swapUnnoticed(Disc disc) {
    std::lock_guard lock(mutex_);
    const quint64 medium = settings_.mediumID;
    applyEvent({MediumEvent::Kind::swap, 0, false, std::move(disc)});
    settings_.mediumID = medium;
    unitAttentions_.push_back(0x28);
}

int SimulatedCDDrive::statusCheck() {
    std::lock_guard lock(mutex_);
    return statusCheckLocked();
}

// Polls before taking unit attentions, so a change found in this call reaches the medium ID only
// at a later poll. A disconnected drive answers -1, though the call is still counted.
int SimulatedCDDrive::statusCheckLocked() {
    ++statusChecks_;
    if (state_ == State::disconnected)
        return -1;
    pollMediaLocked();
    // Returns before the unit attentions are touched, so they wait until the drive is ready.
    if (becomingReady_ > 0) {
        --becomingReady_;
        return CDS_DRIVE_NOT_READY;
    }
    // scsi_test_unit_ready(): a unit attention is tried past, and marks a removable device changed.
    constexpr int tries = 3;
    // Takes at most three: of five queued, two are left for the next check, and the answer is the
    // same either way.
    for (int i = 0; i < tries && !unitAttentions_.empty(); ++i) {
        unitAttentions_.erase(unitAttentions_.begin());
        changed_ = true;
    }
    // currentMediumID() locks mutex_ again on this thread, so the mutex has to be one that allows
    // that.
    return currentMediumID() ? CDS_DISC_OK : CDS_NO_DISC;
}

void SimulatedCDDrive::pollMediaLocked() {
    pollDue_ = false;
    // The exchange comes first in the condition so that the mark is cleared even with no disc
    // present; a change is acted on at one poll at most.
    if (std::exchange(changed_, false) && state_ == State::present)
        ++settings_.mediumID;
}

int SimulatedCDDrive::statusChecks() const {
    std::lock_guard lock(mutex_);
    return statusChecks_;
}

void SimulatedCDDrive::failTableReads(int count) {
    std::lock_guard lock(mutex_);
    failingTableReads_ = std::max(0, count);
}

// Uses up a failure only while a disc is present; without one the caller gets the real error from
// tableOfContents().
bool SimulatedCDDrive::tableReadTimesOut() {
    std::lock_guard lock(mutex_);
    if (failingTableReads_ <= 0 || state_ != State::present)
        return false;
    --failingTableReads_;
    return true;
}

void SimulatedCDDrive::setCommandHook(std::function<void(const Command &)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<SimulatedCDDrive::Command> SimulatedCDDrive::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

int SimulatedCDDrive::commandCount() const {
    std::lock_guard lock(mutex_);
    return int(commands_.size());
}

void SimulatedCDDrive::clearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

// Counts how often the sector got past the cache. Looks it up with find() so that asking adds no
// entry.
int SimulatedCDDrive::physicalReads(qint64 sector) const {
    std::lock_guard lock(mutex_);
    auto found = physicalReads_.find(sector);
    return found == physicalReads_.end() ? 0 : found->second;
}

int SimulatedCDDrive::ejectCount() const {
    std::lock_guard lock(mutex_);
    return ejects_;
}

int SimulatedCDDrive::openHandles() const {
    std::lock_guard lock(mutex_);
    return openHandles_;
}

std::vector<SimulatedCDDrive::CommandBlock> SimulatedCDDrive::commandBlocks() const {
    std::lock_guard lock(mutex_);
    return commandBlocks_;
}

// In the order of eviction, the next to go first.
std::vector<qint64> SimulatedCDDrive::cachedSectors() const {
    std::lock_guard lock(mutex_);
    std::vector<qint64> sectors;
    for (const auto &entry : cache_)
        sectors.push_back(entry.first);
    return sectors;
}

std::optional<std::uint32_t> SimulatedCDDrive::bufferKilobytes() const {
    std::lock_guard lock(mutex_);
    if (state_ == State::disconnected)
        return std::nullopt;
    qint64 kilobytes = 0;
    switch (settings_.bufferAnswer) {
    case Settings::BufferAnswer::cache:
        // Rounds up to whole kilobytes: ten sectors of 2352 bytes are 23520 bytes and give 23.
        kilobytes = (qint64(std::max(0, settings_.cacheSectors)) * audioBytes + 1023) / 1024;
        break;
    case Settings::BufferAnswer::none:
        return std::nullopt;
    case Settings::BufferAnswer::stated:
        kilobytes = settings_.statedBufferKilobytes;
        break;
    }
    if (kilobytes <= 0)
        return std::nullopt;
    return std::uint32_t(std::min<qint64>(kilobytes, 0xFFFF)); // a two-byte field
}

// The caller holds mutex_. The cache goes first whatever the kind, even for a reset, so no later
// read is answered from before the event.
void SimulatedCDDrive::applyEvent(const MediumEvent &event) {
    cache_.clear();
    cacheIndex_.clear();
    switch (event.kind) {
    case MediumEvent::Kind::swap:
        // Without a replacement the same disc counts as put back in, yet the medium ID still
        // rises.
        if (event.replacement)
            disc_ = event.replacement;
        state_ = State::present;
        ++settings_.mediumID;
        break;
    case MediumEvent::Kind::removal:
        // disc_ stays, so a later swap without a replacement can bring it back.
        state_ = State::removed;
        break;
    case MediumEvent::Kind::disconnect:
        state_ = State::disconnected;
        break;
    // Leaves the medium ID alone, in contrast to swap.
    case MediumEvent::Kind::unnoticedSwap:
        if (event.replacement)
            disc_ = event.replacement;
        state_ = State::present;
        // A command that fails because of it reports it itself.
        if (event.afterTransfer)
            unitAttentions_.push_back(0x28);
        break;
    case MediumEvent::Kind::reset:
        unitAttentions_.push_back(0x29);
        unitAttentions_.push_back(0x28);
        break;
    }
    // The status check takes up to three queued unit attentions and marks the change. pollDue_ has
    // to be set after it, because the poll inside clears the flag; the next readCommand() then
    // polls and raises the medium ID.
    if (event.seenByKernel) {
        statusCheckLocked();
        pollDue_ = true;
    }
}

std::optional<std::uint64_t> SimulatedCDDrive::currentMediumID() const {
    std::lock_guard lock(mutex_);
    if (state_ != State::present || !disc_)
        return std::nullopt;
    return settings_.mediumID;
}

// Tells a drive that is gone (ENXIO) from one without a disc (ENODEV).
int SimulatedCDDrive::tableOfContents(CDTableOfContents &toc) const {
    std::lock_guard lock(mutex_);
    if (state_ == State::disconnected)
        return ENXIO;
    if (state_ == State::removed || !disc_)
        return ENODEV;
    toc = disc_->tableOfContents();
    return 0;
}

int SimulatedCDDrive::ejectMedium(bool byIoctl) {
    std::lock_guard lock(mutex_);
    if (state_ == State::disconnected)
        return ENXIO;
    // A drive open elsewhere blocks only the ioctl route; ejectError then applies to both routes.
    // ejects_ counts just the ejects that went through.
    if (byIoctl && settings_.openElsewhere)
        return EBUSY;
    if (settings_.ejectError != 0)
        return settings_.ejectError;
    ++ejects_;
    applyEvent({MediumEvent::Kind::removal, 0, false, std::nullopt});
    return 0;
}

// The counter changes the seed on each call, so two garbage reads of one sector differ from each
// other.
void SimulatedCDDrive::noise(std::byte *out, std::size_t size) {
    fillNoise(0xA0761D6478BD642Full ^ (++noiseCounter_ * 0xE7037ED1A0B428DBull), out, size);
}

// A positive readOffset makes the drive deliver earlier frames: with 30, sector 0 starts at disc
// frame -30, giving 30 frames of zeros and then the disc's first. Generated bytes stand as
// big-endian samples, so little-endian is the case that swaps. Needs disc_ to be set.
void SimulatedCDDrive::rawFramesLocked(qint64 sector, qint64 count, std::byte *out) const {
    disc_->frames(sector * CDSector::framesPerSector - settings_.readOffset, count * CDSector::framesPerSector, out);
    if (settings_.byteOrder == ByteOrder::littleEndian)
        swapBytePairs(out, std::size_t(count) * audioBytes);
}

// What a read without faults would deliver, found without touching the cache, the read counts or
// the command log. It ignores the state, so it still works after a removal.
QByteArray SimulatedCDDrive::rawAudio(qint64 sector) const {
    std::lock_guard lock(mutex_);
    QByteArray bytes(audioBytes, '\0');
    if (disc_)
        rawFramesLocked(sector, 1, reinterpret_cast<std::byte *>(bytes.data()));
    return bytes;
}

// Keeps the newest cacheSectors entries. With room for 4, reading sectors 10 to 19 leaves 16 to
// 19. Reading a cached sector does not renew its place; only inserting it again does.
void SimulatedCDDrive::cacheInsert(qint64 sector, const QByteArray &audio, bool flagged) {
    if (settings_.cacheSectors <= 0)
        return;
    if (auto found = cacheIndex_.find(sector); found != cacheIndex_.end()) {
        cache_.erase(found->second);
        cacheIndex_.erase(found);
    }
    cache_.push_back({sector, CacheEntry{audio, flagged}});
    // The index holds iterators into cache_, so each removal has to drop both, the index entry
    // first while the front still supplies its key.
    cacheIndex_[sector] = std::prev(cache_.end());
    while (int(cache_.size()) > settings_.cacheSectors) {
        cacheIndex_.erase(cache_.front().first);
        cache_.pop_front();
    }
}

// Order matters here: number the command, run the hook, apply the events due before it, read,
// restore unfilled sectors, then apply the events due after the transfer.
int SimulatedCDDrive::readCommand(std::uint32_t first, std::uint32_t count, CDReadArea area,
                                  std::span<std::byte> buffer, std::size_t &transferred) {
    transferred = 0;
    Command seen;
    std::function<void(const Command &)> hook;
    {
        std::lock_guard lock(mutex_);
        seen = {++commandNumber_, qint64(first), qint64(count), area, 0};
        hook = hook_;
    }
    // Called without the lock, on a copy, so the hook may change the drive or replace itself.
    // Whatever it changes takes effect on this very command; the error it sees is still 0.
    if (hook)
        hook(seen);

    std::lock_guard lock(mutex_);
    if (pollDue_)
        pollMediaLocked();
    int error = 0;
    bool failedByEvent = false;
    // An event due before the transfer replaces the read: the buffer stays untouched and nothing
    // is counted as read. If several match, all are applied and the last one's error is returned.
    for (const MediumEvent &event : settings_.events)
        if (event.command == seen.number && !event.afterTransfer) {
            applyEvent(event);
            error = event.kind == MediumEvent::Kind::disconnect ? ENXIO
                    : event.kind == MediumEvent::Kind::reset    ? EIO
                                                                : ENODEV;
            failedByEvent = true;
        }
    unfilled_.clear();
    failedSector_.reset();
    if (!failedByEvent)
        error = readLocked(first, count, area, buffer, transferred);
    // Puts back what the caller's buffer held before the read, so an unfilled sector looks as if
    // the drive had never written it, although transferred still includes it.
    if (error == 0)
        for (const auto &[at, bytes] : unfilled_)
            std::memcpy(buffer.data() + at, bytes.constData(), std::size_t(bytes.size()));
    // Events after the transfer need a successful read; a failed command does not trigger them.
    if (error == 0)
        for (const MediumEvent &event : settings_.events)
            if (event.command == seen.number && event.afterTransfer)
                applyEvent(event);
    if (error != 0)
        transferred = 0;
    seen.error = error;
    commands_.push_back(seen);
    return error;
}

// Performs the read under the caller's lock. Everything that can refuse the command as a whole is
// tested first, before a sector is counted or cached.
int SimulatedCDDrive::readLocked(std::uint32_t first, std::uint32_t count, CDReadArea area,
                                 std::span<std::byte> buffer, std::size_t &transferred) {
    if (state_ == State::disconnected)
        return ENXIO;
    if (state_ == State::removed || !disc_)
        return ENODEV;
    if (count == 0 || qint64(count) > settings_.maxSectorsPerCommand)
        return EIO;

    // What the drive can reach: audio sectors, and a little past each lead-out.
    const Disc &disc = *disc_;
    const auto ranges = disc.trackRanges();
    // One entry per session, at the end of its last track.
    std::vector<qint64> leadOuts;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (i + 1 == ranges.size() || disc.tracks[i + 1].session != disc.tracks[i].session)
            leadOuts.push_back(ranges[i].upper);
    auto readable = [&](qint64 s) {
        if (s < disc.pregap)
            return s >= 0;
        for (std::size_t i = 0; i < ranges.size(); ++i)
            if (ranges[i].contains(s))
                return !disc.tracks[i].data;
        // With a lead-out at 5000 and leadOutOverread 2, sectors 5000 and 5001 can be read and
        // 5002 fails.
        for (qint64 out : leadOuts)
            if (s >= out && s < out + settings_.leadOutOverread)
                return true;
        return false;
    };
    // One unreachable sector refuses the whole command; the first such sector is kept in
    // failedSector_.
    for (qint64 s = first; s < qint64(first) + count; ++s)
        if (!readable(s)) {
            failedSector_ = s;
            return EIO;
        }

    // Subchannel reads take neither the cache nor the fault scripts into account and do not add to
    // physicalReads_.
    if (area == CDReadArea::subchannel) {
        if (settings_.subchannel == Subchannel::rejected)
            return EIO;
        for (std::uint32_t i = 0; i < count; ++i) {
            const qint64 s = qint64(first) + i;
            std::byte *to = buffer.data() + std::size_t(i) * CDSector::subchannelBytes;
            if (settings_.subchannel == Subchannel::zeros) {
                std::memset(to, 0, CDSector::subchannelBytes);
                continue;
            }
            QByteArray raw = disc.subchannel(s);
            // Leaves position and track fields intact, so only checking the CRC reveals the
            // damage.
            if (settings_.corruptQ.count(s))
                raw[88] = char(raw[88] ^ 0x40); // one CRC bit of the Q frame
            std::memcpy(to, raw.constData(), CDSector::subchannelBytes);
        }
        transferred = std::size_t(count) * CDSector::subchannelBytes;
        return 0;
    }

    const bool withC2 = area == CDReadArea::audioWithC2;
    if (withC2 && settings_.c2 == C2::rejected)
        return EIO;

    // The true answer for the whole command at once, then sector by sector what the drive makes of it.
    if (scratch_.size() < std::size_t(count) * audioBytes)
        scratch_.resize(std::size_t(count) * audioBytes);
    // scratch_ only grows, so the span limits the work to this command's sectors.
    const std::span<std::byte> audio(scratch_.data(), std::size_t(count) * audioBytes);
    rawFramesLocked(first, count, audio.data());
    std::vector<char> flagged(count, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const qint64 s = qint64(first) + i;
        std::byte *sector = audio.data() + std::size_t(i) * audioBytes;
        if (settings_.cacheSectors > 0) {
            // A hit replaces the rendered audio with what was stored, including any fault, and
            // skips both the read count and the script. A sector read as garbage therefore repeats
            // the same garbage until it is evicted.
            if (auto found = cacheIndex_.find(s); found != cacheIndex_.end()) {
                std::memcpy(sector, found->second->second.audio.constData(), audioBytes);
                flagged[i] = found->second->second.flagged;
                continue;
            }
        }
        // The number of physical reads before this one. With reads of garbage, none and afterwards
        // readError, the first read is garbage, the second correct, and the third and later ones
        // fail.
        const int reads = physicalReads_[s]++;
        Fault fault = Fault::none;
        if (!settings_.faults.empty()) {
            if (auto script = settings_.faults.find(s); script != settings_.faults.end())
                fault = reads < int(script->second.reads.size()) ? script->second.reads[reads]
                                                                 : script->second.afterwards;
        }
        switch (fault) {
        case Fault::none:
            break;
        // Stops in the middle of the command: the sectors before this one are already counted and
        // cached, the ones after it are not.
        case Fault::readError:
            failedSector_ = s;
            return EIO;
        case Fault::garbage:
            noise(sector, audioBytes);
            break;
        // Alters the same bytes in the same way each time and sets no flag, so repeated reads
        // agree on the wrong audio.
        case Fault::wrongValue:
            for (int b = 0; b < audioBytes; b += 7)
                sector[b] ^= std::byte(0x5A);
            break;
        // Reports an error although the audio is correct.
        case Fault::c2Flagged:
            flagged[i] = 1;
            break;
        case Fault::c2Garbage:
            noise(sector, audioBytes);
            flagged[i] = 1;
            break;
        // Saves the caller's bytes before the copy below overwrites them; readCommand() puts them
        // back. The stride has to match the layout about to be written, which is packed audio when
        // C2 is ignored. The cache still receives the correct audio.
        case Fault::unfilled: {
            const std::size_t stride = withC2 && settings_.c2 != C2::ignored ? strideOf(area) : audioBytes;
            const std::size_t at = std::size_t(i) * stride;
            unfilled_.push_back({at, QByteArray(reinterpret_cast<const char *>(buffer.data() + at), qsizetype(stride))});
            break;
        }
        }
        // Stores what the drive made of the sector, faults and flag included.
        if (settings_.cacheSectors > 0)
            cacheInsert(s, QByteArray(reinterpret_cast<const char *>(sector), audioBytes), flagged[i]);
    }

    // The flags are not reported here but stay in the cache, where a later read with C2 picks them
    // up.
    if (!withC2) {
        std::memcpy(buffer.data(), audio.data(), audio.size());
        transferred = audio.size();
        return 0;
    }
    if (settings_.c2 == C2::ignored) {
        // Audio only, packed: fewer bytes than the C2 layout asks for.
        std::memcpy(buffer.data(), audio.data(), audio.size());
        transferred = audio.size();
        return 0;
    }
    const std::size_t stride = strideOf(CDReadArea::audioWithC2);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::byte *to = buffer.data() + std::size_t(i) * stride;
        const std::byte *from = audio.data() + std::size_t(i) * audioBytes;
        std::byte *pointers = to + audioBytes;
        std::byte *samples = to;
        if (settings_.c2 == C2::garbled) { // pointers first, audio after them
            pointers = to;
            samples = to + CDSector::c2Bytes;
        }
        std::memcpy(samples, from, audioBytes);
        std::memset(pointers, 0, CDSector::c2Bytes);
        // A flagged sector gets a single bit, at a byte that depends on its number: with 294 C2
        // bytes, sector 300 sets byte 6.
        if (flagged[i])
            pointers[(qint64(first) + i) % CDSector::c2Bytes] = std::byte(0x80);
    }
    transferred = std::size_t(count) * stride;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Attachment

namespace {
// attached holds drives registered by code and described those from the file; attached() looks in
// them in that order. loadedFrom is empty until the first load, which tells that case from an
// unset variable.
struct Registry {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<SimulatedCDDrive>> attached;
    std::map<QString, std::shared_ptr<SimulatedCDDrive>> described;
    std::optional<QString> loadedFrom; // the description file read last
};
// Built on first use, so it is ready even for callers that run during static initialization.
Registry &registry() {
    static Registry instance;
    return instance;
}

// Reads the description file once per value of the environment variable.
void loadDescribed(Registry &r) {
    // The caller holds r.mutex.
    const QString file = qEnvironmentVariable("TAVRO_SIMULATED_DRIVES");
    if (r.loadedFrom == file)
        return;
    // Recorded before reading, so a file that is missing or cannot be parsed is not tried again,
    // and edits to it go unnoticed, until the variable names another file.
    r.loadedFrom = file;
    // Only the registry's references go; open handles keep their drives.
    r.described.clear();
    if (file.isEmpty())
        return;
    QByteArray bytes;
    try {
        bytes = SafeFile::readBounded(file, 16 * 1024 * 1024);
    } catch (const std::exception &) {
        return;
    }
    const QJsonArray drives = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("drives")).toArray();
    for (const QJsonValue &value : drives) {
        const QJsonObject entry = value.toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        auto disc = SimulatedCDDrive::Disc::fromJson(entry.value(QStringLiteral("disc")).toObject());
        // A bad entry is left out and the others still load. If a path appears twice, the later
        // entry wins.
        if (path.isEmpty() || !disc)
            continue;
        r.described[path] = std::make_shared<SimulatedCDDrive>(
            std::move(*disc), SimulatedCDDrive::Settings::fromJson(entry.value(QStringLiteral("settings")).toObject()));
    }
}
} // namespace

void SimulatedCDDrive::attach(const QString &devicePath, std::shared_ptr<SimulatedCDDrive> drive) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.attached[devicePath] = std::move(drive);
}

// Removes only the attached drive, so a described one with the same path becomes visible again.
void SimulatedCDDrive::detach(const QString &devicePath) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.attached.erase(devicePath);
}

// Lists the drives from the file only, not those added with attach(), sorted by path as the map
// keeps them.
QStringList SimulatedCDDrive::described() {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    loadDescribed(r);
    QStringList paths;
    for (const auto &entry : r.described)
        paths.push_back(entry.first);
    return paths;
}

// Each lookup of a path returns the same drive, so its users share cache, faults and command log.
// The file is consulted only if nothing is attached there.
std::shared_ptr<SimulatedCDDrive> SimulatedCDDrive::attached(const QString &devicePath) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.attached.find(devicePath); found != r.attached.end())
        return found->second;
    loadDescribed(r);
    if (auto found = r.described.find(devicePath); found != r.described.end())
        return found->second;
    return nullptr;
}

} // namespace tavro
