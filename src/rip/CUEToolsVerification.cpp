#include "rip/CUEToolsVerification.h"

#include "common/HttpClient.h"
#include "common/PropertyList.h"
#include "common/Services.h"
#include "common/XmlMarkup.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <algorithm>

namespace tavro::CUEToolsVerification {

namespace {

// Logical sector addresses count 150 fewer than the ".TOC.plist" block values.
constexpr qint64 leadInBlocks = 150;
constexpr qint64 highestLeadOut = 450'000;
constexpr qint64 framesPerSector = 588;
constexpr qint64 largestReply = 2'000'000;
constexpr std::chrono::seconds lookupTimeout{12};
// Bounds on the shape of a reply, far above what the database sends (an "entry" carries about ten
// attributes, nothing nests deeper than three). The XML reader's cost grows with the square of the
// attributes of one element and of the namespaces in scope; within these bounds a reply of the
// largest size parses in a fraction of a second.
constexpr int mostAttributes = 32;
constexpr int deepestNesting = 32;

std::optional<plist_t> child(plist_t dict, const char *key, plist_type type) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return std::nullopt;
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != type)
        return std::nullopt;
    return node;
}

std::optional<qint64> integer(plist_t dict, const char *key) {
    auto node = child(dict, key, PLIST_UINT);
    if (!node)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(*node, &value);
    // Negative integers arrive in two's complement.
    return qint64(value);
}

std::optional<bool> boolean(plist_t dict, const char *key) {
    auto node = child(dict, key, PLIST_BOOLEAN);
    if (!node)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(*node, &value);
    return value != 0;
}

struct TocTrack {
    qint64 number = 0;
    qint64 start = 0;
    bool isData = false;
};

struct TocSession {
    qint64 leadout = 0;
    std::vector<TocTrack> tracks;
};

// The part of ".TOC.plist" the layout reads; any missing or mistyped key fails the whole file.
std::optional<std::vector<TocSession>> decodeTableOfContents(const QByteArray &bytes) {
    const PropertyList::Root root = PropertyList::parse(bytes);
    auto sessions = child(root.get(), "Sessions", PLIST_ARRAY);
    if (!sessions)
        return std::nullopt;

    std::vector<TocSession> result;
    for (uint32_t i = 0, count = plist_array_get_size(*sessions); i < count; ++i) {
        plist_t sessionNode = plist_array_get_item(*sessions, i);
        auto leadout = integer(sessionNode, "Leadout Block");
        auto tracks = child(sessionNode, "Track Array", PLIST_ARRAY);
        if (!leadout || !tracks)
            return std::nullopt;
        TocSession session{*leadout, {}};
        for (uint32_t j = 0, trackCount = plist_array_get_size(*tracks); j < trackCount; ++j) {
            plist_t trackNode = plist_array_get_item(*tracks, j);
            auto number = integer(trackNode, "Point");
            auto start = integer(trackNode, "Start Block");
            auto isData = boolean(trackNode, "Data");
            if (!number || !start || !isData)
                return std::nullopt;
            session.tracks.push_back(TocTrack{*number, *start, *isData});
        }
        result.push_back(std::move(session));
    }
    return result;
}

bool isHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Exactly eight hexadecimal digits (no sign, no prefix, no spaces).
std::optional<quint32> checksumText(QStringView text) {
    if (text.size() != 8 || !std::all_of(text.begin(), text.end(), isHexDigit))
        return std::nullopt;
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    return quint32(value);
}

// A decimal integer above 0, digits only.
std::optional<qint64> confidenceText(QStringView text) {
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok || value <= 0)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<Layout> Layout::fromTOC(const QByteArray &tocPlist) {
    auto sessions = decodeTableOfContents(tocPlist);
    if (!sessions || sessions->size() != 1)
        return std::nullopt;
    TocSession session = std::move(sessions->front());
    const qint64 n = qint64(session.tracks.size());
    if (n < 1 || n > 99 || session.leadout > highestLeadOut)
        return std::nullopt;
    std::stable_sort(session.tracks.begin(), session.tracks.end(),
                     [](const TocTrack &a, const TocTrack &b) { return a.number < b.number; });
    for (qint64 k = 0; k < n; ++k) {
        const TocTrack &track = session.tracks[size_t(k)];
        if (track.number != k + 1 || track.isData)
            return std::nullopt;
    }
    if (session.tracks.front().start < leadInBlocks)
        return std::nullopt;

    std::vector<qint64> values;
    for (const TocTrack &track : session.tracks)
        values.push_back(track.start);
    values.push_back(session.leadout);
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] <= values[i - 1])
            return std::nullopt;

    Layout layout;
    QStringList parts;
    for (qint64 value : values)
        parts << QString::number(value - leadInBlocks);
    layout.toc = parts.join(QLatin1Char(':'));
    for (size_t i = 0; i + 1 < values.size(); ++i)
        layout.trackFrames.push_back((values[i + 1] - values[i]) * framesPerSector);
    return layout;
}

ReferenceParser::ReferenceParser(QString toc) : toc_(std::move(toc)) {}

void ReferenceParser::didStartElement(QStringView name, const QXmlStreamAttributes &attributes) {
    if (name == u"ctdb")
        validRoot_ = true;
    if (name != u"entry" || attributes.isEmpty())
        return;

    if (!attributes.hasAttribute(QStringLiteral("toc")) || attributes.value(QStringLiteral("toc")) != toc_)
        return;
    if (!attributes.hasAttribute(QStringLiteral("stride")) || attributes.value(QStringLiteral("stride")) != u"5880")
        return;
    if (!attributes.hasAttribute(QStringLiteral("crc32")))
        return;
    auto crc = checksumText(attributes.value(QStringLiteral("crc32")));
    if (!crc)
        return;
    if (!attributes.hasAttribute(QStringLiteral("confidence")))
        return;
    auto confidence = confidenceText(attributes.value(QStringLiteral("confidence")));
    if (!confidence)
        return;

    // The track list counts only when it holds one valid checksum per track of the toc.
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    const QStringList pieces =
        attributes.value(QStringLiteral("trackcrcs")).toString().split(whitespace, Qt::SkipEmptyParts);
    std::vector<quint32> kept;
    for (const QString &piece : pieces)
        if (auto value = checksumText(piece))
            kept.push_back(*value);
    const qint64 m = toc_.split(QLatin1Char(':'), Qt::SkipEmptyParts).size();
    std::optional<std::vector<quint32>> trackCRCs;
    if (m >= 2 && m <= 100 && qint64(kept.size()) == m - 1 && qint64(pieces.size()) == m - 1)
        trackCRCs = std::move(kept);

    references_.push_back(Reference{*crc, *confidence, std::move(trackCRCs)});
}

std::vector<Reference> parse(const QByteArray &reply, const QString &expectedTOC) {
    // The reply is read as UTF-8 whatever it declares, so that the shape check and the XML reader
    // see the same markup: in text that decodes, every "<", ">", "=" and quote is its own byte.
    QStringDecoder decoder(QStringConverter::Utf8);
    const QString text = decoder(reply);
    // The database sends no document type declaration; a declared attribute list would add
    // attributes of its own. Text that the XML reader would refuse anyway may be refused here.
    if (decoder.hasError() ||
        !XmlMarkup::withinLimits(reply, {.deepest = deepestNesting, .mostAttributes = mostAttributes}))
        throw URLError(URLError::Kind::cannotParseResponse);

    ReferenceParser parser(expectedTOC);
    // No entity resolver is installed, so external entities are never fetched or read.
    QXmlStreamReader reader(text);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            parser.didStartElement(reader.name(), reader.attributes());
    }
    if (reader.hasError() || !parser.validRoot())
        throw URLError(URLError::Kind::cannotParseResponse);
    return parser.references();
}

Task<std::vector<Reference>> entries(Layout layout, CancellationToken token) {
    const Services services = Services::current();
    QUrl url;
    url.setScheme(services.cueToolsScheme);
    url.setAuthority(services.cueToolsHost, QUrl::StrictMode);
    url.setPath(QStringLiteral("/lookup2.php"));
    QUrlQuery query;
    query.setQueryItems({{QStringLiteral("version"), QStringLiteral("3")},
                         {QStringLiteral("ctdb"), QStringLiteral("1")},
                         {QStringLiteral("fuzzy"), QStringLiteral("0")},
                         {QStringLiteral("metadata"), QStringLiteral("none")},
                         {QStringLiteral("toc"), layout.toc}});
    url.setQuery(query);
    if (!url.isValid() || url.host().isEmpty())
        throw URLError(URLError::Kind::badURL);

    HttpRequest request(url);
    request.setHeader("User-Agent", "Tavro-CD-Ripper (" + services.productPage.toUtf8() + ")");
    request.timeout = lookupTimeout;
    request.maxBodySize = largestReply;

    HttpResponse response;
    try {
        response = co_await HttpClient::shared()->send(request, token);
    } catch (const URLError &error) {
        // A reply that grows past the limit is refused like an over-size body.
        if (error.kind() == URLError::Kind::dataLengthExceedsMaximum)
            throw URLError(URLError::Kind::badServerResponse);
        throw;
    }

    if (response.status == 404)
        co_return std::vector<Reference>{};
    if (response.status != 200 || response.body.size() > largestReply)
        throw URLError(URLError::Kind::badServerResponse);
    // Parsing up to 2,000,000 bytes is blocking work: never on the GUI thread.
    auto parseReply = [body = response.body, toc = layout.toc] { return parse(body, toc); };
    Task<std::vector<Reference>> parsing = onWorker(parseReply);
    const std::vector<Reference> references = co_await parsing;
    token.check();
    co_return references;
}

} // namespace tavro::CUEToolsVerification
