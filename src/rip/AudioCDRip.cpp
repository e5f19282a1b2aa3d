/*
 * Gives a rip its progress texts and bar position, its folder and file names, and a plan that
 * needs no questions. The plan comes from automatic(), which reduces each candidate edition to a
 * list of credits and goes on only if all the lists agree. With one edition the plan carries that
 * release's details; with several it keeps just what they share. Names pass through fileName(),
 * which folderName() uses before it adds the disc number.
 */
#include "rip/AudioCDRip.h"

#include "common/Text.h"
#include "common/TextNormalization.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <set>

#include <unicode/uchar.h>

namespace tavro {

// ---- Progress ----

QString AudioCDRip::Progress::rawValue(Phase phase) {
    // The capitals matter: label() starts its text with "Reading" or "Verifying", and
    // phaseFromRawValue() compares with case.
    switch (phase) {
    case Phase::reading:
        return QStringLiteral("Reading");
    case Phase::verifying:
        return QStringLiteral("Verifying");
    case Phase::writing:
        return QStringLiteral("writing");
    case Phase::archiving:
        return QStringLiteral("archiving");
    case Phase::saving:
        return QStringLiteral("saving");
    }
    return {};
}

// Tries each phase's own text, so the two directions can't drift apart. A new phase has to be
// added to this list as well, or its text won't be recognised.
std::optional<AudioCDRip::Progress::Phase> AudioCDRip::Progress::phaseFromRawValue(const QString &rawValue) {
    for (Phase phase : {Phase::reading, Phase::verifying, Phase::writing, Phase::archiving, Phase::saving})
        if (rawValue == Progress::rawValue(phase))
            return phase;
    return std::nullopt;
}

QString AudioCDRip::Progress::label() const {
    switch (phase) {
    case Phase::archiving:
        return QStringLiteral("Building and verifying disc image…");
    case Phase::saving:
        return QStringLiteral("Saving verified album…");
    case Phase::writing:
        return QStringLiteral("Writing and checking track ") + QString::number(index + 1) + QStringLiteral(" of ") +
               QString::number(count);
    case Phase::reading:
    case Phase::verifying:
        break;
    }
    // The track number and the place in the queue can differ: track 5 as the first of three reads
    // "Reading track 5 · 1 of 3".
    return rawValue(phase) + QStringLiteral(" track ") + QString::number(track) + QStringLiteral(" · ") +
           QString::number(index + 1) + QStringLiteral(" of ") + QString::number(count);
}

// Reading and verifying share one bar, with reading in the first half and verifying in the second;
// writing has a bar of its own. With 10 tracks, index 2 and half a track done, reading gives 2.5 /
// 20 = 0.125, verifying 12.5 / 20 = 0.625 and writing 2.5 / 10 = 0.25.
double AudioCDRip::Progress::fraction() const {
    if (phase == Phase::archiving || phase == Phase::saving)
        return 1.0;
    // A report without tracks would divide by zero; the bar must stay a number within 0...1.
    if (count <= 0)
        return 0.0;
    const int done = phase == Phase::verifying ? count + index : index;
    const int steps = phase == Phase::writing ? count : 2 * count;
    const double value = (static_cast<double>(done) + trackFraction) / static_cast<double>(steps);
    // Written as a negation so that NaN, which fails every comparison, is caught along with
    // negative values.
    if (!(value >= 0.0))
        return 0.0;
    return std::min(value, 1.0);
}

size_t qHash(AudioCDRip::Progress::Phase phase, size_t seed) noexcept {
    return qHash(AudioCDRip::Progress::rawValue(phase), seed);
}

// ---- Naming ----

int AudioCDRip::discNumber() const {
    // An explicit override wins over the metadata, and the metadata over the first track. Only the
    // last two are raised to at least 1.
    if (discNumberOverride)
        return *discNumberOverride;
    int number = 1;
    if (metadata)
        number = metadata->discNumber;
    else if (!tracks.empty())
        number = tracks.front().discNumber;
    return number < 2 ? 1 : number;
}

// The disc suffix is added after fileName() has shortened the name, so a long title can't cut it
// off; the byte limit covers just the part before it.
QString AudioCDRip::folderName() const {
    const QString raw = albumArtist.isEmpty() ? album : albumArtist + QStringLiteral(" - ") + album;
    QString name = fileName(raw, QStringLiteral("Audio CD"));
    const int number = discNumber();
    // Lets disc 1 of a known set get "(Disc 1)" too, while a single disc has no suffix.
    const bool setOfSeveral = metadata && metadata->discCount && *metadata->discCount >= 2;
    if (number >= 2 || setOfSeveral)
        name += QStringLiteral(" (Disc ") + QString::number(number) + QLatin1Char(')');
    return name;
}

namespace {

bool isReplacedInFileName(char32_t c) {
    switch (c) {
    case U'/': case U'\\': case U':': case U'<': case U'>': case U'"': case U'|': case U'?': case U'*':
    // Line and paragraph separators: text readers (the verification report's among them) break
    // lines there, so a name holding one would split a report line in two.
    case 0x2028: case 0x2029:
        return true;
    default:
        break;
    }
    // Format characters are invisible, such as zero-width and text direction marks, and could make
    // two different names look alike.
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Trimming dots at the front also avoids hidden files and the special names "." and "..".
bool isTrimmedFromFileName(char32_t c) { return c == U'.' || Text::isWhiteSpaceOrNewline(c); }

} // namespace

// Replaces first, then trims, then shortens. "..A/B: C. " becomes "..A-B- C. " and then "A-B- C".
// Line breaks are already dashes when trimming starts, so they stay as dashes.
QString AudioCDRip::fileName(const QString &name, const QString &fallback) {
    std::vector<char32_t> points = Text::codePoints(name);
    for (char32_t &c : points)
        if (isReplacedInFileName(c))
            c = U'-';
    auto begin = points.begin();
    auto end = points.end();
    while (begin != end && isTrimmedFromFileName(*begin))
        ++begin;
    while (end != begin && isTrimmedFromFileName(*(end - 1)))
        --end;
    const QString cleaned = Text::fromCodePoints(std::vector<char32_t>(begin, end));

    QString result;
    qsizetype bytes = 0;
    // The limit counts UTF-8 bytes, but the cut falls between whole visible characters, so no
    // letter loses its accent and no code point is split. It stops at the first one that doesn't
    // fit.
    for (const QString &cluster : Text::graphemeClusters(cleaned)) {
        const qsizetype size = cluster.toUtf8().size();
        if (bytes + size > maxFileNameBytes)
            break;
        result += cluster;
        bytes += size;
    }
    // Also reached when the name was nothing but dots and spaces. The fallback is returned as
    // given, without cleaning.
    return result.isEmpty() ? fallback : result;
}

// ---- Automatic plan ----

namespace {

// The pointer leads into edition.tracks and is valid only while that list lives unchanged.
const AudioCDMetadata::Track *editionTrack(const AudioCDMetadata &edition, int position) {
    const auto it = std::find_if(edition.tracks.begin(), edition.tracks.end(),
                                 [&](const AudioCDMetadata::Track &t) { return t.position == position; });
    return it == edition.tracks.end() ? nullptr : &*it;
}

// What must agree between editions for a disc to be ripped without asking: album, artist, disc
// number and every disc track's title and artist, compared loosely.
std::optional<QStringList> credits(const AudioCDMetadata &edition, const AudioCDDisc &disc) {
    // Two tracks at one position would leave it open which one editionTrack() should find, so such
    // an edition has no credits.
    std::set<int> positions;
    for (const auto &track : edition.tracks)
        if (!positions.insert(track.position).second)
            return std::nullopt;
    QStringList result{Text::normalizedWords(edition.title), Text::normalizedWords(edition.artist),
                       QString::number(edition.discNumber)};
    for (const LocalTrack &track : disc.tracks) {
        const AudioCDMetadata::Track *match = editionTrack(edition, track.trackNumber);
        if (!match)
            return std::nullopt;
        const QString title = Text::normalizedWords(match->title);
        // Without a title there is nothing to agree on. An empty artist is allowed and simply has
        // to be empty in the other editions too.
        if (title.isEmpty())
            return std::nullopt;
        result << title << Text::normalizedWords(match->artist);
    }
    return result;
}

// The year in the first four characters of a date such as "1971-05-14" or "1971".
std::optional<int> releaseYear(const AudioCDMetadata &edition) {
    // The edition's own date comes first. If it is set but empty, there is no year, even when a
    // first release date exists.
    const std::optional<QString> &date = edition.editionDate ? edition.editionDate : edition.firstReleaseDate;
    if (!date || date->isEmpty())
        return std::nullopt;
    const QString prefix = Text::prefixGraphemes(*date, 4);
    if (prefix.isEmpty() || !std::all_of(prefix.begin(), prefix.end(),
                                         [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
        return std::nullopt;
    return prefix.toInt();
}

} // namespace

// Gives no plan when anything is open: missing audio tracks, no editions, a blank album or artist,
// or credits that differ.
std::optional<AudioCDRip> AudioCDRip::automatic(const AudioCDDisc &disc, const std::vector<AudioCDMetadata> &editions,
                                                const std::optional<QString> &artwork) {
    if (!disc.allAudioTracksAvailable || disc.tracks.empty() || editions.empty())
        return std::nullopt;
    const AudioCDMetadata &first = editions.front();
    if (Text::trimmed(first.title).isEmpty() || Text::trimmed(first.artist).isEmpty())
        return std::nullopt;
    const std::optional<QStringList> expected = credits(first, disc);
    if (!expected)
        return std::nullopt;
    // An edition whose credits can't be formed yields no value, which differs from expected and so
    // ends the plan as well.
    for (const AudioCDMetadata &edition : editions)
        if (credits(edition, disc) != expected)
            return std::nullopt;

    const bool single = editions.size() == 1;
    AudioCDRip plan;
    plan.disc = disc;
    plan.album = first.title;
    plan.albumArtist = first.artist;
    // With several editions metadata stays unset, since it would name one release among equals.
    if (single)
        plan.metadata = first;
    plan.artwork = artwork;
    // Keeps the agreed disc number available to discNumber() even when metadata is unset.
    plan.discNumberOverride = first.discNumber;
    const std::optional<int> year = releaseYear(first);
    // A copy on purpose: plan.disc keeps the tracks as the disc gave them, and the retitled ones
    // go into plan.tracks.
    for (LocalTrack track : disc.tracks) {
        if (const AudioCDMetadata::Track *match = editionTrack(first, track.trackNumber)) {
            track.title = match->title;
            track.artist = match->artist;
            track.discNumber = first.discNumber;
            track.musicBrainzReleaseID = first.releaseID;
            track.releaseYear = year;
            track.catalogNumbers = first.catalogNumbers;
        }
        if (!single) {
            // Several editions agree on the names but not on which release this is.
            track.musicBrainzReleaseID.reset();
            track.catalogNumbers.reset();
            track.releaseYear.reset();
        }
        plan.tracks.push_back(std::move(track));
    }
    return plan;
}

// Album and artist count as equal when they differ only in Unicode form, such as a single "é"
// against "e" with a combining accent.
bool AudioCDRip::operator==(const AudioCDRip &other) const {
    return disc == other.disc && tracks == other.tracks && Text::canonicallyEqual(album, other.album) &&
           Text::canonicallyEqual(albumArtist, other.albumArtist) && metadata == other.metadata &&
           artwork == other.artwork && discNumberOverride == other.discNumberOverride;
}

} // namespace tavro
