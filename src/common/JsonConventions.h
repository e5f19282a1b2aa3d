#pragma once
// The JSON conventions of stored files: dates as seconds since 2001-01-01 00:00:00 UTC, URLs as
// absolute URL strings (file URLs fully encoded), UUIDs in upper-case canonical text, bytes as
// Base64; absent optionals are left out, and a missing member or null reads as absent.
#include <QByteArray>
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

// A local path as an absolute, fully encoded file URL string, and back to the canonical path.
QString fileUrlString(const QString &path);
std::optional<QString> pathFromFileUrl(const QString &urlString);
QJsonValue fromUrl(const QUrl &url);
std::optional<QUrl> toUrl(const QJsonValue &value);

QString uuidString(const QUuid &uuid); // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
std::optional<QUuid> toUuid(const QJsonValue &value);

QJsonValue fromBytes(const QByteArray &bytes);
std::optional<QByteArray> toBytes(const QJsonValue &value);

// Member access where a missing member or null is absent; a member of the wrong type is an error
// (std::nullopt with ok set to false).
std::optional<QString> optionalString(const QJsonObject &object, const QString &key, bool *ok = nullptr);
std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key, bool *ok = nullptr);
std::optional<double> optionalDouble(const QJsonObject &object, const QString &key, bool *ok = nullptr);
std::optional<bool> optionalBool(const QJsonObject &object, const QString &key, bool *ok = nullptr);

// What forEachArrayElement found in a text: whether its top level opens an array, and how many
// parts of it could not be read (an element that does not parse, a cut-off last element, an
// empty place between commas, anything but white space after the closing bracket).
struct ArrayElements {
    bool isArray = false;
    qsizetype unreadable = 0;
    // A valid JSON array, every element read.
    bool clean() const { return isArray && unreadable == 0; }
};

// Calls `element` with each element of a JSON text whose top level is an array, parsing one element
// at a time, so that a long array never stands in memory as one document. The elements are found
// by the text's structure alone (strings and brackets), so an element that does not parse costs
// only itself; a text cut short yields the elements before the cut.
ArrayElements forEachArrayElement(const QByteArray &json, const std::function<void(const QJsonValue &)> &element);

// Sets key only when the value is present.
template <typename T, typename Convert>
void setOptional(QJsonObject &object, const QString &key, const std::optional<T> &value, Convert convert) {
    if (value)
        object.insert(key, convert(*value));
}

} // namespace tavro::Json
