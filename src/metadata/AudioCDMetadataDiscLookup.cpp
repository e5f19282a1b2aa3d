/*
 * Turns MusicBrainz JSON replies into the editions that fit a disc. Small strict readers take
 * typed values out of the JSON and throw DecodingError with the path of the offending member; the
 * decode functions build releases, media and tracks from them. Release::editions then compares
 * each medium with the disc's track numbers and copies the fitting ones into AudioCDMetadata. For
 * a disc-ID reply, candidates turns a decoding failure into an empty result, while manualEditions
 * handles a single release and lets the failure through. Both rely on the caller passing the track
 * numbers in ascending order.
 */
#include "metadata/AudioCDMetadataDiscLookup.h"

#include "common/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro {

using DiscLookup = AudioCDMetadata::DiscLookup;

namespace {

// ---- strict JSON reading ----

[[noreturn]] void fail(const QString &path, const char *reason) {
    // The path leads the message, as in "releases[0].media[1].position: not an integer". An empty
    // path means the top-level object, which is called "reply" instead.
    throw DiscLookup::DecodingError((path.isEmpty() ? QStringLiteral("reply") : path).toStdString() + ": " + reason);
}

QString member(const QString &path, const QString &key) { return path.isEmpty() ? key : path + QLatin1Char('.') + key; }

QString element(const QString &path, qsizetype index) { return path + QLatin1Char('[') + QString::number(index) + QLatin1Char(']'); }

// A member that must be present and not null.
QJsonValue required(const QJsonObject &object, const QString &path, const QString &key) {
    const QJsonValue value = object.value(key);
    // QJsonObject::value gives Undefined for a key that is not there, which is distinct from a
    // JSON null, so the two cases get separate messages.
    if (value.isUndefined())
        fail(member(path, key), "missing");
    if (value.isNull())
        fail(member(path, key), "null");
    return value;
}

// A member that may be missing or null (both absent).
std::optional<QJsonValue> optional(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    // Only absence is forgiven. A value of the wrong type is returned as it is and still fails in
    // the typed reader that the caller applies to it.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return value;
}

QString asString(const QJsonValue &value, const QString &path) {
    if (!value.isString())
        fail(path, "not a string");
    return value.toString();
}

qint64 asInteger(const QJsonValue &value, const QString &path) {
    if (!value.isDouble())
        fail(path, "not a number");
    const double number = value.toDouble();
    constexpr double limit = 9007199254740992.0; // 2^53: every integer up to here is exact
    // 3.0 passes and 3.5 fails. The range test also keeps the cast to qint64 below within bounds,
    // since converting a double that does not fit is undefined behaviour.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > limit)
        fail(path, "not an integer");
    return value.toInteger(static_cast<qint64>(number));
}

// The standard hyphenated 36-character form, either case; no braces, no other forms.
QUuid asUuid(const QJsonValue &value, const QString &path) {
    const QString text = asString(value, path);
    // The length is settled first, so the loop never indexes past the end of a short text; it
    // stops at the first wrong character.
    bool ok = text.size() == 36;
    for (int i = 0; ok && i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            ok = c == QLatin1Char('-');
        else
            ok = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                 (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    }
    const QUuid uuid = ok ? QUuid::fromString(text) : QUuid();
    // QUuid::fromString reports failure by returning the null UUID, so a null result is accepted
    // only when the text spells that UUID out.
    if (!ok || (uuid.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000")))
        fail(path, "not a UUID");
    return uuid;
}

QJsonObject asObject(const QJsonValue &value, const QString &path) {
    if (!value.isObject())
        fail(path, "not an object");
    return value.toObject();
}

// Decodes the elements in array order and gives each its own path, such as media[2]. An exception
// from decode leaves the function, so one bad element rejects the whole list instead of being
// skipped.
template <typename T, typename Decode>
std::vector<T> asList(const QJsonValue &value, const QString &path, Decode decode) {
    if (!value.isArray())
        fail(path, "not an array");
    const QJsonArray array = value.toArray();
    std::vector<T> result;
    result.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i)
        result.push_back(decode(array.at(i), element(path, i)));
    return result;
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &path, const QString &key) {
    const auto value = optional(object, key);
    if (!value)
        return std::nullopt;
    return asString(*value, member(path, key));
}

std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &path, const QString &key) {
    const auto value = optional(object, key);
    if (!value)
        return std::nullopt;
    return asInteger(*value, member(path, key));
}

// The credited name; the search server leaves it out where it is the artist's own name, so the
// credited artist's "name" stands in for it then.
DiscLookup::Credit decodeCredit(const QJsonValue &value, const QString &path) {
    const QJsonObject object = asObject(value, path);
    DiscLookup::Credit credit;
    // An empty name counts as given. Only a missing or null one leads to the artist object, which
    // must then be present and have a name.
    if (const auto name = optionalString(object, path, QStringLiteral("name"))) {
        credit.name = *name;
    } else {
        const QString artistPath = member(path, QStringLiteral("artist"));
        const QJsonObject artist = asObject(required(object, path, QStringLiteral("artist")), artistPath);
        credit.name = asString(required(artist, artistPath, QStringLiteral("name")), member(artistPath, QStringLiteral("name")));
    }
    credit.joinphrase = optionalString(object, path, QStringLiteral("joinphrase"));
    return credit;
}

std::vector<DiscLookup::Credit> decodeCredits(const QJsonValue &value, const QString &path) {
    return asList<DiscLookup::Credit>(value, path, decodeCredit);
}

DiscLookup::Song decodeSong(const QJsonValue &value, const QString &path) {
    const QJsonObject object = asObject(value, path);
    DiscLookup::Song song;
    song.position = asInteger(required(object, path, QStringLiteral("position")), member(path, QStringLiteral("position")));
    song.title = asString(required(object, path, QStringLiteral("title")), member(path, QStringLiteral("title")));
    // A track without credits keeps the field unset; editions then falls back to the release's
    // artist.
    if (const auto credits = optional(object, QStringLiteral("artist-credit")))
        song.artistCredit = decodeCredits(*credits, member(path, QStringLiteral("artist-credit")));
    return song;
}

DiscLookup::Medium decodeMedium(const QJsonValue &value, const QString &path) {
    const QJsonObject object = asObject(value, path);
    DiscLookup::Medium medium;
    medium.position = optionalInteger(object, path, QStringLiteral("position"));
    medium.format = optionalString(object, path, QStringLiteral("format"));
    medium.trackCount = optionalInteger(object, path, QStringLiteral("track-count"));
    // Without a disc list the field stays unset, and editions treats such a medium as not carrying
    // the disc ID it looks for.
    if (const auto discs = optional(object, QStringLiteral("discs"))) {
        medium.discs = asList<DiscLookup::Medium::Disc>(*discs, member(path, QStringLiteral("discs")),
                                                        [](const QJsonValue &v, const QString &p) {
                                                            const QJsonObject o = asObject(v, p);
                                                            return DiscLookup::Medium::Disc{asString(
                                                                required(o, p, QStringLiteral("id")), member(p, QStringLiteral("id")))};
                                                        });
    }
    if (const auto tracks = optional(object, QStringLiteral("tracks")))
        medium.tracks = asList<DiscLookup::Song>(*tracks, member(path, QStringLiteral("tracks")), decodeSong);
    return medium;
}

DiscLookup::Release::LabelInfo decodeLabelInfo(const QJsonValue &value, const QString &path) {
    const QJsonObject object = asObject(value, path);
    DiscLookup::Release::LabelInfo info;
    // An entry may lack its label, for example when it holds just a catalog number, but a label
    // that is present must have a name.
    if (const auto label = optional(object, QStringLiteral("label"))) {
        const QString labelPath = member(path, QStringLiteral("label"));
        const QJsonObject labelObject = asObject(*label, labelPath);
        info.label = DiscLookup::Release::LabelInfo::Label{
            asString(required(labelObject, labelPath, QStringLiteral("name")), member(labelPath, QStringLiteral("name")))};
    }
    info.catalogNumber = optionalString(object, path, QStringLiteral("catalog-number"));
    return info;
}

QJsonDocument parse(const QByteArray &json) {
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw DiscLookup::DecodingError("reply: " + error.errorString().toStdString());
    // A JSON array is also a valid document, but the decoders start from an object, so it is
    // refused here.
    if (!document.isObject())
        throw DiscLookup::DecodingError("reply: not an object");
    return document;
}

// ---- derived values ----

// Ascending in code point order of the canonical form, so equivalent texts sort alike.
bool textLess(const QString &a, const QString &b) {
    // Comparing code points differs from comparing QString's UTF-16 units: U+1F600 is stored as
    // surrogates starting with D83D and would sort before U+FF21 by units, but comes after it
    // here.
    const auto x = Text::codePoints(Text::nfc(a));
    const auto y = Text::codePoints(Text::nfc(b));
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

QStringList cleanedSortedUnique(const std::vector<QString> &texts) {
    QStringList result;
    for (const QString &text : texts) {
        const QString trimmed = Text::trimmed(text);
        if (trimmed.isEmpty())
            continue;
        // The first spelling of equivalent texts is the one kept. For example "B ", "A", " " and
        // "B" give "B" and "A" here, and the sort below then puts "A" first.
        const bool seen = std::any_of(result.begin(), result.end(),
                                      [&](const QString &other) { return Text::canonicallyEqual(other, trimmed); });
        if (!seen)
            result.append(trimmed);
    }
    std::stable_sort(result.begin(), result.end(), textLess);
    return result;
}

std::optional<QString> trimmedOrAbsent(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    const QString trimmed = Text::trimmed(*text);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

// No separator is added; the join phrases carry it. Credits "A" with phrase " & " and "B" with
// none give "A & B". The result is not trimmed, and an empty list gives an empty text.
QString joinedCredit(const std::vector<DiscLookup::Credit> &credits) {
    QString text;
    for (const auto &credit : credits)
        text += credit.name + credit.joinphrase.value_or(QString());
    return text;
}

QString DiscLookup::Release::artist() const { return joinedCredit(artistCredit); }

QStringList DiscLookup::Release::labels() const {
    std::vector<QString> names;
    // value_or returns the list by value, and the range-for keeps that temporary alive for the
    // whole loop. A release without label information simply yields no names.
    for (const auto &info : labelInfo.value_or(std::vector<LabelInfo>{})) {
        if (info.label)
            names.push_back(info.label->name);
    }
    return cleanedSortedUnique(names);
}

// Cleaned and sorted independently of labels(), so entries at the same index in the two lists do
// not belong together.
QStringList DiscLookup::Release::catalogNumbers() const {
    std::vector<QString> numbers;
    for (const auto &info : labelInfo.value_or(std::vector<LabelInfo>{})) {
        if (info.catalogNumber)
            numbers.push_back(*info.catalogNumber);
    }
    return cleanedSortedUnique(numbers);
}

// A release needs an id, a title, an artist credit and a media list; the other members may be
// missing or null. The path is the prefix for error messages, so a release inside a list reports
// its index there.
DiscLookup::Release DiscLookup::Release::decode(const QJsonObject &object, const QString &path) {
    Release release;
    release.id = asUuid(required(object, path, QStringLiteral("id")), member(path, QStringLiteral("id")));
    release.title = asString(required(object, path, QStringLiteral("title")), member(path, QStringLiteral("title")));
    release.barcode = optionalString(object, path, QStringLiteral("barcode"));
    release.date = optionalString(object, path, QStringLiteral("date"));
    release.country = optionalString(object, path, QStringLiteral("country"));
    release.disambiguation = optionalString(object, path, QStringLiteral("disambiguation"));
    if (const auto labels = optional(object, QStringLiteral("label-info")))
        release.labelInfo = asList<LabelInfo>(*labels, member(path, QStringLiteral("label-info")), decodeLabelInfo);
    release.artistCredit =
        decodeCredits(required(object, path, QStringLiteral("artist-credit")), member(path, QStringLiteral("artist-credit")));
    release.media = asList<Medium>(required(object, path, QStringLiteral("media")), member(path, QStringLiteral("media")),
                                   decodeMedium);
    if (const auto group = optional(object, QStringLiteral("release-group"))) {
        const QString groupPath = member(path, QStringLiteral("release-group"));
        const QJsonObject groupObject = asObject(*group, groupPath);
        release.group = Group{asUuid(required(groupObject, groupPath, QStringLiteral("id")), member(groupPath, QStringLiteral("id"))),
                              optionalString(groupObject, groupPath, QStringLiteral("first-release-date"))};
    }
    return release;
}

DiscLookup::Release DiscLookup::Release::decode(const QByteArray &json) { return decode(parse(json).object()); }

DiscLookup DiscLookup::decode(const QByteArray &json) {
    const QJsonObject object = parse(json).object();
    DiscLookup lookup;
    // One malformed release makes the whole reply fail, because the exception passes through
    // asList. A reply without a releases member fails as well, whereas an empty list is a valid
    // reply with no releases.
    lookup.releases = asList<Release>(required(object, {}, QStringLiteral("releases")), QStringLiteral("releases"),
                                      [](const QJsonValue &value, const QString &path) {
                                          return Release::decode(asObject(value, path), path);
                                      });
    return lookup;
}

// ---- matching ----

std::vector<AudioCDMetadata> DiscLookup::Release::editions(const std::vector<int> &positions,
                                                           const std::optional<QString> &discID) const {
    std::vector<AudioCDMetadata> result;
    const QString releaseArtist = artist();
    for (const Medium &medium : media) {
        // With a disc ID, the medium must list that ID and its format is not looked at. Without
        // one, the format decides: "Enhanced CD" passes and "Vinyl" does not, while a medium with
        // no stated format stays in and is judged by its tracks alone.
        if (discID) {
            const auto &discs = medium.discs;
            const bool listed = discs && std::any_of(discs->begin(), discs->end(),
                                                     [&](const Medium::Disc &disc) { return disc.id == *discID; });
            if (!listed)
                continue;
        } else if (medium.format && !medium.format->contains(QStringLiteral("CD"), Qt::CaseInsensitive)) {
            continue;
        }
        if (!medium.tracks)
            continue;
        // Sorted as a copy, since this method is const and the reply may list tracks in any order.
        std::vector<Song> songs = *medium.tracks;
        std::stable_sort(songs.begin(), songs.end(), [](const Song &a, const Song &b) { return a.position < b.position; });
        // The four-iterator form also compares lengths, so tracks 1, 2, 3 do not match a disc with
        // 1, 2. The numbers must be identical as well: tracks 2, 3 do not match 1, 2, even though
        // the counts agree.
        const bool sameLayout = std::equal(songs.begin(), songs.end(), positions.begin(), positions.end(),
                                           [](const Song &song, int position) { return song.position == position; });
        if (!sameLayout)
            continue;

        AudioCDMetadata edition;
        edition.releaseID = id;
        edition.title = title;
        edition.artist = releaseArtist;
        for (const Song &song : songs) {
            // A credit that is missing or blank after trimming counts as no credit of its own, and
            // the release's artist is used untrimmed in its place.
            const QString own = song.artistCredit ? Text::trimmed(joinedCredit(*song.artistCredit)) : QString();
            // Narrowing the position to int loses nothing, because the layout check has just found
            // it equal to an int.
            edition.tracks.push_back({int(song.position), song.title, own.isEmpty() ? releaseArtist : own});
        }
        edition.barcode = trimmedOrAbsent(barcode);
        if (group) {
            edition.releaseGroupID = group->id;
            edition.firstReleaseDate = trimmedOrAbsent(group->date);
        }
        edition.editionDate = trimmedOrAbsent(date);
        edition.country = trimmedOrAbsent(country);
        edition.labels = labels();
        edition.catalogNumbers = catalogNumbers();
        // Without a position the edition keeps its defaults, disc number 1 and no disc count.
        if (medium.position) {
            // The position is capped before it is narrowed to int, and anything below 2, including
            // 0 and negative numbers, becomes disc 1.
            const qint64 position = std::min<qint64>(*medium.position, std::numeric_limits<int>::max());
            edition.discNumber = position >= 2 ? int(position) : 1;
            // Counts all media of the release, including those skipped above: a CD issued together
            // with a DVD gives a disc count of 2.
            edition.discCount = int(std::min<size_t>(media.size(), size_t(std::numeric_limits<int>::max())));
        }
        result.push_back(std::move(edition));
    }
    return result;
}

std::vector<AudioCDMetadata> AudioCDMetadata::candidates(const QByteArray &data, const std::optional<QString> &id,
                                                         const std::vector<int> &positions) {
    // This return is needed: editions reads a missing ID as a request to match by format and track
    // numbers, which would let in media that were never tied to this disc.
    if (!id)
        return {};
    DiscLookup lookup;
    try {
        lookup = DiscLookup::decode(data);
    } catch (const DiscLookup::DecodingError &) {
        // Only decoding failures become an empty result; other exceptions, such as running out of
        // memory, still reach the caller.
        return {};
    }
    std::vector<AudioCDMetadata> result;
    for (const auto &release : lookup.releases) {
        auto editions = release.editions(positions, id);
        std::move(editions.begin(), editions.end(), std::back_inserter(result));
    }
    return result;
}

std::vector<AudioCDMetadata> AudioCDMetadata::manualEditions(const QByteArray &data, const std::vector<int> &positions) {
    // Passing no disc ID selects matching by format and track numbers, so several media of the
    // same release can qualify.
    auto editions = DiscLookup::Release::decode(data).editions(positions, std::nullopt);
    // Stable, so media sharing a disc number, such as those without a position that all count as
    // disc 1, stay in reply order.
    std::stable_sort(editions.begin(), editions.end(),
                     [](const AudioCDMetadata &a, const AudioCDMetadata &b) { return a.discNumber < b.discNumber; });
    return editions;
}

} // namespace tavro
