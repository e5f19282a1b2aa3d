/*
 * Compares editions field by field and builds the addresses of their cover images. Texts match
 * when they are canonically equivalent, so a composed and a decomposed accent count as the same
 * letter, while the track, label and catalog number lists must also agree in length and order.
 * Building the addresses sends no request: covers() takes the root from the current services and
 * passes it to the overload that does the work.
 */
#include "metadata/AudioCDMetadata.h"

#include "common/Services.h"
#include "common/Text.h"

#include <algorithm>

namespace tavro {

namespace {

bool sameText(const std::optional<QString> &a, const std::optional<QString> &b) {
    // Absent matches only absent, so a missing barcode differs from an empty one. After this check
    // both are present or both are absent, which is why testing a alone is enough below.
    if (a.has_value() != b.has_value())
        return false;
    return !a || Text::canonicallyEqual(*a, *b);
}

bool sameTexts(const QStringList &a, const QStringList &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const QString &x, const QString &y) { return Text::canonicallyEqual(x, y); });
}

QString lowerUuid(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toLower(); }

void appendCover(QList<QUrl> &covers, const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    // An empty root leaves relative text such as release/<id>/front-500, which is dropped here, so
    // the caller gets an empty list rather than unusable addresses.
    if (url.isValid() && !url.isRelative())
        covers.append(url);
}

} // namespace

bool operator==(const AudioCDMetadata::Track &a, const AudioCDMetadata::Track &b) {
    return a.position == b.position && Text::canonicallyEqual(a.title, b.title) &&
           Text::canonicallyEqual(a.artist, b.artist);
}

bool operator==(const AudioCDMetadata &a, const AudioCDMetadata &b) {
    return a.releaseID == b.releaseID && Text::canonicallyEqual(a.title, b.title) &&
           Text::canonicallyEqual(a.artist, b.artist) && sameText(a.barcode, b.barcode) && a.tracks == b.tracks &&
           a.releaseGroupID == b.releaseGroupID && sameText(a.firstReleaseDate, b.firstReleaseDate) &&
           sameText(a.editionDate, b.editionDate) && sameText(a.country, b.country) && sameTexts(a.labels, b.labels) &&
           sameTexts(a.catalogNumbers, b.catalogNumbers) && a.discNumber == b.discNumber && a.discCount == b.discCount;
}

QList<QUrl> AudioCDMetadata::covers() const { return covers(Services::current().coverArtBase); }

QList<QUrl> AudioCDMetadata::covers(const QUrl &coverArtBase) const {
    QString base = coverArtBase.toString(QUrl::FullyEncoded);
    // The root is meant to end in a slash; without one the paths would run into the host name.
    if (!base.isEmpty() && !base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    QList<QUrl> result;
    appendCover(result, base + QStringLiteral("release/") + lowerUuid(releaseID) + QStringLiteral("/front-500"));
    if (releaseGroupID)
        appendCover(result, base + QStringLiteral("release-group/") + lowerUuid(*releaseGroupID) +
                                QStringLiteral("/front-500"));
    return result;
}

} // namespace tavro
