/*
 * Compares two tracks field by field, taking texts as equal when they are canonically equivalent,
 * so a composed "é" matches "e" plus a combining accent. Duration must match exactly.
 */
#include "model/LocalTrack.h"

#include "common/Text.h"

namespace tavro {

namespace {

// An absent list differs from an empty one, and order counts: the same numbers in another order
// are unequal.
bool sameTexts(const std::optional<QStringList> &a, const std::optional<QStringList> &b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    if (a->size() != b->size())
        return false;
    for (qsizetype i = 0; i < a->size(); ++i)
        if (!Text::canonicallyEqual(a->at(i), b->at(i)))
            return false;
    return true;
}

} // namespace

bool LocalTrack::operator==(const LocalTrack &other) const {
    return url == other.url && Text::canonicallyEqual(title, other.title) &&
           Text::canonicallyEqual(artist, other.artist) && trackNumber == other.trackNumber &&
           discNumber == other.discNumber && duration == other.duration && audioCD == other.audioCD &&
           musicBrainzReleaseID == other.musicBrainzReleaseID && sameTexts(catalogNumbers, other.catalogNumbers) &&
           releaseYear == other.releaseYear;
}

} // namespace tavro
