#pragma once
// The drive's read offset from the AccurateRip drive-offset page: the number of stereo frames by
// which a drive model shifts the audio it delivers. The page is kept in the user's cache folder
// for 30 days and fetched again when the copy is missing or old; a failed fetch falls back to the
// copy, however old. A correction is given only when the page is unambiguous and confident about
// the drive; otherwise none, and the secure reader keeps the drive's own alignment.
#include "common/Async.h"
#include "common/Cancellation.h"

#include <QString>
#include <QStringView>
#include <QUrl>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace tavro::CDDriveOffset {

// https://<Services::driveOffsetHost>/driveoffsets.htm (scheme and host are settings).
QUrl tableURL();
// "<caches folder>/Tavro CD Ripper/Drive Offsets.html".
QString cacheFile();

// Vendor names as drives report them (normalised) and the name the page lists them under.
const std::map<QString, QString> &vendorAliases();

// Upper case, cut at every character that is neither a letter nor a number, the empty pieces
// dropped, the rest joined by single spaces: " Hl-Dt-St " gives "HL DT ST".
QString normalized(const QString &name);

inline constexpr qint64 maxCorrection = 5880;        // ten sectors either way
inline constexpr qint64 maxPageBytes = 4'000'000;    // the page, fetched or cached
inline constexpr std::chrono::seconds maxCacheAge{2'592'000}; // 30 days
inline constexpr std::chrono::seconds fetchTimeout{8};

// The drive's correction in stereo frames, or none. Uses the cached page while it is younger than
// 30 days (a modification date in the future counts as fresh), else fetches the page; writing the
// cache and every failure of the fetch are silent. Throws only CancellationError.
Task<std::optional<qint64>> correction(QString vendor, QString product, QString cache, CancellationToken token);

// The pure lookup in the page's text. None unless the rows naming the drive (directly or through
// its vendor alias) hold exactly one distinct offset and one of them has at least 3 submissions
// and an agreement of 95 % to 100 %; a row marked purged gives none outright.
std::optional<qint64> correction(const QString &vendor, const QString &product, QStringView table);

// ---- Page scanning (linear; exposed for tests) ----
// The contents of the elements <tag ...>…</tag> in order: the opening tag matched without regard
// to case and followed by a word boundary, any attributes, each element ending at the first
// closing tag after its opening tag (white space allowed before ">"); elements do not nest.
std::vector<QStringView> elements(QStringView text, QStringView tag);
// A cell's text: every tag removed, "&nbsp;" turned into a space and "&amp;" into "&", trimmed.
QString cellText(QStringView cell);

} // namespace tavro::CDDriveOffset
