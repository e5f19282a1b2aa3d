#pragma once
// The JSON conventions of stored files: dates as seconds since 2001-01-01 00:00:00 UTC, URLs as
// absolute URL strings (file URLs fully encoded), UUIDs in upper-case canonical text, bytes as
// Base64; absent optionals are left out, and a missing member or null reads as absent.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

namespace tavro::Json {

// 2001-01-01 00:00:00 UTC.
QDateTime referenceDate();
QJsonValue fromDate(const QDateTime &date);
std::optional<QDateTime> toDate(const QJsonValue &value);
std::optional<QDateTime> dateFromSeconds(double seconds);

// A local path as an absolute, fully encoded file URL string, and back to the canonical path.
QString fileUrlString(const QString &path);
std::optional<QString> pathFromFileUrl(const QString &urlString);
std::optional<QString> pathFromFileUrl(QByteArrayView urlText); // UTF-8
QJsonValue fromUrl(const QUrl &url);
std::optional<QUrl> toUrl(const QJsonValue &value);

QString uuidString(const QUuid &uuid); // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
std::optional<QUuid> toUuid(const QJsonValue &value);
std::optional<QUuid> uuidFromText(QStringView text);

QJsonValue fromBytes(const QByteArray &bytes);
std::optional<QByteArray> toBytes(const QJsonValue &value);

// Member access where a missing member or null is absent; a member of the wrong type is an error
// (std::nullopt with ok set to false).
std::optional<QString> optionalString(const QJsonObject &object, const QString &key, bool *ok = nullptr);
std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key, bool *ok = nullptr);
std::optional<double> optionalDouble(const QJsonObject &object, const QString &key, bool *ok = nullptr);
std::optional<bool> optionalBool(const QJsonObject &object, const QString &key, bool *ok = nullptr);

// What forEachArrayElement found in a text: whether its top level opens an array, and what of it
// could not be read.
struct ArrayElements {
    bool isArray = false;
    // Elements told apart from their neighbours that could not be read, one each.
    qsizetype unreadable = 0;
    // Bytes of the parts where elements could not be told apart: damaged text, an element judged a
    // mixture of several, anything after the closing bracket.
    qint64 damagedBytes = 0;
    // The text ends before its array does: whatever followed is lost.
    bool cutShort = false;
    // Nothing was lost, and how much was lost is known by count.
    bool complete() const { return unreadable == 0 && damagedBytes == 0 && !cutShort; }
    bool counted() const { return damagedBytes == 0 && !cutShort; }
    // A valid JSON array, every element read.
    bool clean() const { return isArray && complete(); }
};

// What the caller made of one element.
enum class ElementVerdict {
    read,
    unreadable, // one element that could not be read
    damaged,    // not one element but parts of several: counted in bytes
};

// Reads a JSON text whose top level is an array, element by element, so that a long array never
// stands in memory as one document. The text is held to RFC 8259 (no control characters inside
// strings, nothing but white space between tokens). An element is handed to `element` (as its
// text) only when it is an object whose first key is one of `firstKeys`, no object in it has a
// key twice, and it is well formed; any other whole element is counted unreadable unseen. After
// text that does not parse, reading goes on at the next "{" followed by one of `firstKeys` and a
// colon, the start of the next such object; the bytes skipped are counted as damaged.
//
// `direct`, when given, is offered each such object first, at its start in `json`: it may read the
// object straight from the text (see JsonCursor.h) and say where it ended and what it made of it, or
// leave it (end -1) to be checked and handed to `element`. It may take only an object that is well
// formed and has no key twice, and must judge it as `element` would.
struct DirectElement {
    qsizetype end = -1;
    ElementVerdict verdict = ElementVerdict::read;
};
using DirectReader = std::function<DirectElement(QByteArrayView json, qsizetype start)>;
ArrayElements forEachArrayElement(QByteArrayView json, const QList<QByteArray> &firstKeys,
                                  const std::function<ElementVerdict(QByteArrayView element)> &element,
                                  const DirectReader &direct = {});

// Sets key only when the value is present.
template <typename T, typename Convert>
void setOptional(QJsonObject &object, const QString &key, const std::optional<T> &value, Convert convert) {
    if (value)
        object.insert(key, convert(*value));
}

} // namespace tavro::Json
