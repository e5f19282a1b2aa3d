/*
 * Finds a drive's sample offset in an HTML table, which comes from a cache file or over HTTP. The
 * asynchronous correction() chooses the source, leaves file work to workers and hands the text to
 * the pure overload of the same name. That one cuts the page with elements(), cleans cells with
 * cellText() and compares names in the form normalized() gives them. Cell numbers must match a
 * strict grammar before they are converted, so text with stray characters does not count as a
 * number. The age of the cache is the file's modification time, hence rewriting the file renews
 * it.
 */
#include "reader/CDDriveOffset.h"

#include "common/AppPaths.h"
#include "common/Errors.h"
#include "common/HttpClient.h"
#include "common/SafeFile.h"
#include "common/Services.h"
#include "common/Text.h"

#include <QChar>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

namespace tavro::CDDriveOffset {

namespace {

// The index must lie inside the text. A surrogate without its partner is returned as it stands.
char32_t codePointAt(QStringView text, qsizetype at) {
    const char16_t unit = text[at].unicode();
    if (QChar::isHighSurrogate(unit) && at + 1 < text.size() && QChar::isLowSurrogate(text[at + 1].unicode()))
        return QChar::surrogateToUcs4(unit, text[at + 1].unicode());
    return unit;
}

// A word character as the page's patterns see it at a "\b".
bool isWordCharacter(char32_t c) {
    // The zero-width non-joiner and joiner are format characters, a category the switch below
    // turns down, so they are named here.
    if (c == 0x200C || c == 0x200D || Text::isAlphabetic(c))
        return true;
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Punctuation_Connector:
        return true;
    default:
        return false;
    }
}

// White space as "\s" sees it: tab, line feed, form feed, carriage return and the separators.
bool isPatternSpace(QChar c) {
    // These four are control characters by category, so the switch below would miss them.
    if (c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r')
        return true;
    switch (c.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// The length is tested first because sliced() requires a range inside the text.
bool namesTag(QStringView text, qsizetype at, QStringView tag) {
    return at + tag.size() <= text.size() && text.sliced(at, tag.size()).compare(tag, Qt::CaseInsensitive) == 0;
}

// Start and end of the first "</tag\s*>" at or after `from`.
std::optional<std::pair<qsizetype, qsizetype>> closingTag(QStringView text, qsizetype from, QStringView tag) {
    // A "</" that does not fit is passed over and the search resumes one character later. For the
    // tag "td", "</tdx>" matches the name but has an "x" where ">" is due, so a following "</td>"
    // is found instead.
    for (qsizetype at = text.indexOf(u"</", from); at >= 0; at = text.indexOf(u"</", at + 1)) {
        if (!namesTag(text, at + 2, tag))
            continue;
        qsizetype end = at + 2 + tag.size();
        while (end < text.size() && isPatternSpace(text[end]))
            ++end;
        if (end < text.size() && text[end] == u'>')
            return std::pair{at, end + 1};
    }
    return std::nullopt;
}

// A whole decimal number with an optional sign and nothing else; none when it does not fit.
std::optional<qint64> wholeNumber(const QString &text) {
    qsizetype at = 0;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-'))
        ++at;
    if (at == text.size())
        return std::nullopt;
    // toLongLong() would ignore white space around the number, so the characters are checked
    // beforehand: "+667" gives 667, "667 " gives none. Overflow shows only in its ok flag.
    for (qsizetype i = at; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional(value) : std::nullopt;
}

// A plain decimal number ("98.5", "100", ".5", "1e2"), nothing else.
std::optional<double> decimalNumber(const QString &text) {
    qsizetype at = 0;
    const auto digits = [&] {
        const qsizetype start = at;
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
            ++at;
        return at - start;
    };
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-'))
        ++at;
    qsizetype mantissa = digits();
    if (at < text.size() && text[at] == u'.') {
        ++at;
        mantissa += digits();
    }
    // Digits on both sides of the point count together, so "98." and ".5" pass while "." alone
    // does not.
    if (mantissa == 0)
        return std::nullopt;
    if (at < text.size() && (text[at] == u'e' || text[at] == u'E')) {
        ++at;
        if (at < text.size() && (text[at] == u'+' || text[at] == u'-'))
            ++at;
        if (digits() == 0)
            return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// The two fields are filled separately: a file that could be opened but not read within the limit
// has a date and no text. Freshness needs both, the fallback after a failed fetch only the text.
struct CachedPage {
    std::optional<QString> text;
    std::optional<timespec> modified;
};

// The cache file as Latin-1 text with its modification date; nothing that is not a regular file
// within the page limit (a link, a pipe, an oversized file) is read.
CachedPage readCache(const QString &path) {
    CachedPage page;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a pipe without a writer from
    // holding up the worker.
    FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.isValid())
        return page;
    struct stat status {};
    // The date is taken from the open descriptor, so it belongs to the very file that is read
    // next, even if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0)
        return page;
    page.modified = status.st_mtim;
    try {
        page.text = QString::fromLatin1(SafeFile::readBoundedFrom(file.get(), maxPageBytes));
    } catch (const std::exception &) {
    }
    return page;
}

// The comparison is strict, so a page exactly maxCacheAge old is already stale.
bool isFresh(const timespec &modified) {
    using namespace std::chrono;
    const auto date = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(modified.tv_sec) + nanoseconds(modified.tv_nsec)));
    // A date in the future counts as fresh.
    return system_clock::now() - date < maxCacheAge;
}

void writeCache(const QString &path, const QByteArray &body) {
    try {
        QDir().mkpath(QFileInfo(path).absolutePath());
        SafeFile::writeAtomically(path, body);
    } catch (const std::exception &) {
        // The fetched page is used all the same; the next rip fetches it again.
    }
}

} // namespace

QUrl tableURL() {
    const Services &services = Services::current();
    QUrl url;
    url.setScheme(services.driveOffsetScheme);
    url.setAuthority(services.driveOffsetHost, QUrl::StrictMode);
    url.setPath(QStringLiteral("/driveoffsets.htm"));
    return url;
}

QString cacheFile() {
    return AppPaths::cachesFolder() + QStringLiteral("/Tavro CD Ripper/Drive Offsets.html");
}

// Keys and values must be written as normalized() would give them: the key is looked up with a
// normalized vendor, and the value becomes part of a name compared with a normalized cell.
const std::map<QString, QString> &vendorAliases() {
    static const std::map<QString, QString> aliases = {
        {QStringLiteral("HL DT ST"), QStringLiteral("LG ELECTRONICS")},
        {QStringLiteral("MATSHITA"), QStringLiteral("PANASONIC")},
        {QStringLiteral("JLMS"), QStringLiteral("LITE ON")},
    };
    return aliases;
}

QString normalized(const QString &name) {
    QStringList pieces;
    QString piece;
    // Going by code points keeps a letter outside the basic plane whole; its two surrogates taken
    // singly would count as separators.
    for (const char32_t c : Text::codePoints(name.toUpper())) {
        if (QChar::isLetterOrNumber(c)) {
            piece += QString::fromUcs4(&c, 1);
        } else if (!piece.isEmpty()) {
            // Only the first separator of a run finds a piece to close, so "DVD--RW" gives two
            // pieces and no empty one.
            pieces << piece;
            piece.clear();
        }
    }
    if (!piece.isEmpty())
        pieces << piece;
    return pieces.join(QLatin1Char(' '));
}

// The views point into the caller's text, which must outlive them.
std::vector<QStringView> elements(QStringView text, QStringView tag) {
    std::vector<QStringView> found;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(u'<', at);
        if (open < 0)
            break;
        const qsizetype name = open + 1;
        const qsizetype afterName = name + tag.size();
        // The word boundary keeps longer names apart: for the tag "tr", "<tr>" and "<tr class"
        // match, but "<track" is followed by a word character and is passed over.
        if (!namesTag(text, name, tag) || (afterName < text.size() && isWordCharacter(codePointAt(text, afterName)))) {
            at = open + 1;
            continue;
        }
        // Without a ">" or a closing tag after this opening tag, no later one has them either.
        const qsizetype openEnd = text.indexOf(u'>', afterName);
        if (openEnd < 0)
            break;
        const auto close = closingTag(text, openEnd + 1, tag);
        if (!close)
            break;
        // In "<td>a</td>" the opening tag ends at 3 and the closing one starts at 5, so one
        // character is taken from 4. The scan goes on at 10, behind the closing tag.
        found.push_back(text.sliced(openEnd + 1, close->first - openEnd - 1));
        at = close->second;
    }
    return found;
}

QString cellText(QStringView cell) {
    QString text;
    text.reserve(cell.size());
    qsizetype at = 0;
    while (at < cell.size()) {
        const qsizetype open = cell.indexOf(u'<', at);
        // A "<" that no ">" follows is not a tag; the rest of the cell is then kept as text.
        const qsizetype close = open < 0 ? -1 : cell.indexOf(u'>', open + 1);
        if (close < 0) {
            text += cell.sliced(at);
            break;
        }
        text += cell.sliced(at, open - at);
        at = close + 1;
    }
    // "&amp;" must come last: "&amp;nbsp;" then ends as the literal text "&nbsp;" rather than as a
    // space.
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return Text::trimmed(text);
}

std::optional<qint64> correction(const QString &vendor, const QString &product, QStringView table) {
    const QString vendorName = normalized(vendor);
    const QString productName = normalized(product);
    // A name without a letter or number normalizes to nothing and could not identify a drive.
    if (vendorName.isEmpty() || productName.isEmpty())
        return std::nullopt;
    // Punctuation between vendor and product in the page's cell vanishes in normalized(), so one
    // space is the right joint here.
    std::set<QString> candidates = {vendorName + QLatin1Char(' ') + productName};
    if (const auto alias = vendorAliases().find(vendorName); alias != vendorAliases().end())
        candidates.insert(alias->second + QLatin1Char(' ') + productName);

    std::set<qint64> offsets;
    bool confident = false;
    for (const QStringView row : elements(table, u"tr")) {
        const auto cells = elements(row, u"td");
        // The cells are used as name, offset, submissions and agreement; rows with another number
        // of cells are passed over.
        if (cells.size() != 4 || !candidates.contains(normalized(cellText(cells[0]))))
            continue;
        const QString offsetCell = cellText(cells[1]);
        // This ends the lookup at once, even when earlier rows already agreed on an offset.
        if (offsetCell.contains(QStringLiteral("purged"), Qt::CaseInsensitive))
            return std::nullopt;
        const auto offset = wholeNumber(offsetCell);
        // Text that is not a number and offsets out of range are dropped before they reach the
        // set, so they do not make the drive ambiguous.
        if (!offset || *offset < -maxCorrection || *offset > maxCorrection)
            continue;
        // Seen even when the row is too weak to trust: a second offset makes the drive ambiguous.
        offsets.insert(*offset);
        const auto submissions = wholeNumber(cellText(cells[2]));
        if (!submissions || *submissions < 3)
            continue;
        const QString agreementCell = cellText(cells[3]);
        // The last character is cut off unseen and must prove to be "%" below. "98.5%" gives 98.5
        // and counts; "98.5" gives 98 but lacks the sign. An empty cell stays empty and yields no
        // number.
        const auto agreement = decimalNumber(agreementCell.left(agreementCell.size() - 1));
        if (!agreement)
            continue;
        if (agreementCell.endsWith(QLatin1Char('%')) && *agreement >= 95 && *agreement <= 100)
            confident = true;
    }
    // Two rows with offset 6, one of them confident, give 6. Rows with 6 and 12 give none, however
    // confident either is.
    if (confident && offsets.size() == 1)
        return *offsets.begin();
    return std::nullopt;
}

// The strings are taken by value because the coroutine still needs them after it has been
// suspended.
Task<std::optional<qint64>> correction(QString vendor, QString product, QString cache, CancellationToken token) {
    token.check();
    auto reading = [cache] { return readCache(cache); };
    auto readTask = onWorker(std::move(reading));
    const CachedPage cached = co_await readTask;
    // A fresh copy settles the matter even when it yields no correction; the page is not fetched
    // in that case.
    if (cached.text && cached.modified && isFresh(*cached.modified))
        co_return correction(vendor, product, *cached.text);

    HttpRequest request(tableURL());
    request.timeout = fetchTimeout;
    request.maxBodySize = maxPageBytes;
    request.setHeader("User-Agent", QStringLiteral("Tavro-CD-Ripper (%1)").arg(Services::current().productPage).toUtf8());
    std::optional<HttpResponse> response;
    try {
        auto client = HttpClient::shared();
        auto sending = client->send(std::move(request), token);
        response = co_await sending;
    } catch (...) {
        // Transport errors and time-outs fall back to the cached copy below.
    }
    // The handler above also swallows a cancellation thrown while sending, so the token is asked
    // again before any fallback is used.
    token.check();

    if (response && response->status == 200 && response->body.size() <= maxPageBytes) {
        QString text = QString::fromLatin1(response->body);
        // Status 200 alone may come with some other page. Without this phrase the body is neither
        // used nor written, so it cannot replace a good cached copy.
        if (text.contains(QStringLiteral("Correction Offset"), Qt::CaseInsensitive)) {
            // The raw bytes are stored, not the decoded text, so a later readCache() decodes them
            // to the same string.
            auto writing = [cache, body = response->body] { writeCache(cache, body); };
            auto writeTask = onWorker(std::move(writing));
            co_await writeTask;
            co_return correction(vendor, product, text);
        }
    }
    // The age no longer matters here: a stale table is preferred to none.
    if (cached.text)
        co_return correction(vendor, product, *cached.text);
    co_return std::nullopt;
}

} // namespace tavro::CDDriveOffset
