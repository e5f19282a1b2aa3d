#include "common/JsonConventions.h"

#include "common/SafeFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimeZone>

#include <cmath>

namespace tavro::Json {

QDateTime referenceDate() { return QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC); }

QJsonValue fromDate(const QDateTime &date) {
    return static_cast<double>(referenceDate().msecsTo(date)) / 1000.0;
}

std::optional<QDateTime> toDate(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    const double seconds = value.toDouble();
    if (!std::isfinite(seconds))
        return std::nullopt;
    return referenceDate().addMSecs(static_cast<qint64>(std::llround(seconds * 1000.0)));
}

QString fileUrlString(const QString &path) {
    return QString::fromUtf8(QUrl::fromLocalFile(SafeFile::canonicalPath(path)).toEncoded(QUrl::FullyEncoded));
}

std::optional<QString> pathFromFileUrl(const QString &urlString) {
    const QUrl url = QUrl::fromEncoded(urlString.toUtf8(), QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile())
        return std::nullopt;
    const QString path = url.toLocalFile();
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    return SafeFile::canonicalPath(path);
}

QJsonValue fromUrl(const QUrl &url) {
    if (url.isLocalFile())
        return fileUrlString(url.toLocalFile());
    return QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
}

std::optional<QUrl> toUrl(const QJsonValue &value) {
    if (!value.isString())
        return std::nullopt;
    const QUrl url = QUrl::fromEncoded(value.toString().toUtf8(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

QString uuidString(const QUuid &uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

std::optional<QUuid> toUuid(const QJsonValue &value) {
    if (!value.isString() || value.toString().size() != 36)
        return std::nullopt;
    const QUuid uuid = QUuid::fromString(value.toString());
    if (uuid.isNull() && value.toString() != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return uuid;
}

QJsonValue fromBytes(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

std::optional<QByteArray> toBytes(const QJsonValue &value) {
    if (!value.isString())
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

template <typename T, typename Test, typename Get>
static std::optional<T> member(const QJsonObject &object, const QString &key, bool *ok, Test test, Get get) {
    if (ok)
        *ok = true;
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!test(value)) {
        if (ok)
            *ok = false;
        return std::nullopt;
    }
    return get(value);
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &key, bool *ok) {
    return member<QString>(object, key, ok, [](const QJsonValue &v) { return v.isString(); },
                           [](const QJsonValue &v) { return v.toString(); });
}

std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key, bool *ok) {
    return member<qint64>(
        object, key, ok,
        [](const QJsonValue &v) {
            if (!v.isDouble())
                return false;
            const double d = v.toDouble();
            return std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= 9007199254740992.0;
        },
        [](const QJsonValue &v) { return static_cast<qint64>(v.toDouble()); });
}

std::optional<double> optionalDouble(const QJsonObject &object, const QString &key, bool *ok) {
    return member<double>(object, key, ok, [](const QJsonValue &v) { return v.isDouble(); },
                          [](const QJsonValue &v) { return v.toDouble(); });
}

std::optional<bool> optionalBool(const QJsonObject &object, const QString &key, bool *ok) {
    return member<bool>(object, key, ok, [](const QJsonValue &v) { return v.isBool(); },
                        [](const QJsonValue &v) { return v.toBool(); });
}

ArrayElements forEachArrayElement(const QByteArray &json, const std::function<void(const QJsonValue &)> &element) {
    ArrayElements found;
    const qsizetype size = json.size();
    qsizetype i = json.startsWith("\xef\xbb\xbf") ? 3 : 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto skipSpace = [&] {
        while (i < size && isSpace(json[i]))
            ++i;
    };
    skipSpace();
    if (i == size || json[i] != '[')
        return found;
    found.isArray = true;
    ++i;
    skipSpace();
    if (i < size && json[i] == ']') {
        ++i;
    } else {
        for (;;) {
            // The element runs to the next comma or closing bracket outside strings and brackets.
            // Depth is only counted, never matched: a stray closer inside an element makes that
            // element fail to parse, and the parser judges every element on its own.
            const qsizetype start = i;
            qsizetype depth = 0;
            bool inString = false, escaped = false;
            for (; i < size; ++i) {
                const char c = json[i];
                if (inString) {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == '"')
                        inString = false;
                } else if (c == '"') {
                    inString = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (depth > 0)
                        --depth;
                    else if (c == ']')
                        break;
                } else if (c == ',' && depth == 0) {
                    break;
                }
            }
            if (i == size) {
                // Cut short: whatever stood after the last complete element is lost.
                ++found.unreadable;
                return found;
            }
            // Wrapped in an array, so that a scalar element parses too.
            QByteArray wrapped;
            wrapped.reserve(i - start + 2);
            wrapped.append('[').append(json.constData() + start, i - start).append(']');
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
            if (error.error != QJsonParseError::NoError || document.array().size() != 1)
                ++found.unreadable;
            else
                element(document.array().at(0));
            if (json[i++] == ']')
                break;
        }
    }
    skipSpace();
    if (i != size)
        ++found.unreadable; // something after the array, which may have held records too
    return found;
}

} // namespace tavro::Json
