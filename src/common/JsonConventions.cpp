#include "common/JsonConventions.h"

#include "common/JsonCursor.h"
#include "common/SafeFile.h"
#include "common/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimeZone>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::Json {

QDateTime referenceDate() {
    // Read once per record of a history: built once.
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

QJsonValue fromDate(const QDateTime &date) {
    return static_cast<double>(referenceDate().msecsTo(date)) / 1000.0;
}

std::optional<QDateTime> toDate(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    return dateFromSeconds(value.toDouble());
}

std::optional<QDateTime> dateFromSeconds(double seconds) {
    if (!std::isfinite(seconds))
        return std::nullopt;
    return referenceDate().addMSecs(static_cast<qint64>(std::llround(seconds * 1000.0)));
}

QString fileUrlString(const QString &path) {
    return QString::fromUtf8(QUrl::fromLocalFile(SafeFile::canonicalPath(path)).toEncoded(QUrl::FullyEncoded));
}

namespace {

bool isPathCharacter(unsigned char c) {
    // The characters a fully encoded path holds as they are: unreserved, sub-delimiters, ":", "@", "/".
    static const auto table = [] {
        std::array<bool, 128> t{};
        for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/"))
            t[size_t(c)] = true;
        return t;
    }();
    return c < 128 && table[c];
}

// Whether a path needs no cleaning: absolute, and no empty, "." or ".." segment.
bool isCleanPath(QStringView path) {
    if (path.isEmpty() || path.front() != QLatin1Char('/'))
        return false;
    if (path.size() == 1)
        return true;
    qsizetype segment = 1;
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != QLatin1Char('/'))
            continue;
        const QStringView name = path.sliced(segment, i - segment);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return false;
        segment = i + 1;
    }
    return true;
}

// The path of a plain "file:///" URL: pchar characters and percent escapes of printable ASCII or
// of well-formed UTF-8. False when the URL is anything else, for QUrl to decide; where this
// decides, QUrl decides the same.
bool plainFileUrlPath(QByteArrayView url, QString &path) {
    constexpr QByteArrayView scheme("file://");
    if (!url.startsWith(scheme) || url.size() == scheme.size() || url[scheme.size()] != '/')
        return false;
    const QByteArrayView encoded = url.sliced(scheme.size());
    if (std::all_of(encoded.begin(), encoded.end(), [](char c) { return isPathCharacter(static_cast<unsigned char>(c)); })) {
        path = QString::fromLatin1(encoded);
        if (!isCleanPath(path))
            path = SafeFile::canonicalPath(path);
        return true;
    }
    QVarLengthArray<char, 512> decoded;
    bool ascii = true;
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (c == '%') {
            if (i + 2 >= encoded.size())
                return false;
            const int high = Text::hexDigitValue(encoded[i + 1]);
            const int low = Text::hexDigitValue(encoded[i + 2]);
            if (high < 0 || low < 0)
                return false;
            const int byte = high * 16 + low;
            if (byte < 0x20 || byte == 0x7F)
                return false;
            ascii = ascii && byte < 0x80;
            decoded.push_back(char(byte));
            i += 2;
        } else if (isPathCharacter(c)) {
            decoded.push_back(char(c));
        } else {
            return false;
        }
    }
    if (!ascii) {
        const auto *data = reinterpret_cast<const unsigned char *>(decoded.constData());
        for (qsizetype i = 0; i < decoded.size();) {
            const int length = plainUtf8Sequence(data + i, decoded.size() - i);
            if (length == 0)
                return false;
            i += length;
        }
    }
    const QByteArrayView bytes(decoded.constData(), decoded.size());
    path = ascii ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes);
    if (!isCleanPath(path))
        path = SafeFile::canonicalPath(path);
    return true;
}

} // namespace

std::optional<QString> pathFromFileUrl(QByteArrayView urlText) {
    QString path;
    if (plainFileUrlPath(urlText, path))
        return path;
    return pathFromFileUrl(QString::fromUtf8(urlText));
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
    if (!value.isString())
        return std::nullopt;
    return uuidFromText(value.toString());
}

std::optional<QUuid> uuidFromText(QStringView text) {
    if (text.size() != 36)
        return std::nullopt;
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000"))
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

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void appendUtf8(QByteArray &out, char32_t c) {
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6))).append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12))).append(char(0x80 | ((c >> 6) & 0x3F))).append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18))).append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F))).append(char(0x80 | (c & 0x3F)));
    }
}

// The content of a string already checked, its escapes resolved: a key spelled with escapes is the
// same key as the plain one.
QByteArray unescaped(QByteArrayView raw) {
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.append(raw[i]);
            continue;
        }
        const char e = raw[++i];
        switch (e) {
        case 'b': out.append('\b'); break;
        case 'f': out.append('\f'); break;
        case 'n': out.append('\n'); break;
        case 'r': out.append('\r'); break;
        case 't': out.append('\t'); break;
        case 'u': {
            char32_t c = char32_t(raw.sliced(i + 1, 4).toByteArray().toUInt(nullptr, 16));
            i += 4;
            if (c >= 0xD800 && c < 0xDC00 && i + 6 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
                const char32_t low = char32_t(raw.sliced(i + 3, 4).toByteArray().toUInt(nullptr, 16));
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            appendUtf8(out, c);
            break;
        }
        default: out.append(e); break; // " \ /
        }
    }
    return out;
}

// Checks JSON values against RFC 8259 without building them, and finds where they end.
class Scanner {
public:
    Scanner(QByteArrayView text, const QList<QByteArray> &firstKeys) : p_(text.data()), n_(text.size()) {
        for (const QByteArray &key : firstKeys) {
            firstKeys_.push_back(key);
            longestKey_ = std::max(longestKey_, key.size());
        }
    }

    qsizetype size() const { return n_; }
    char at(qsizetype i) const { return p_[i]; }
    qsizetype skipSpace(qsizetype i) const {
        while (i < n_ && isSpace(p_[i]))
            ++i;
        return i;
    }

    struct Value {
        qsizetype end = -1;       // past the value; -1 when it is not well formed
        bool ranOut = false;      // not well formed because the text ended
    };

    // The value that starts at i when it is neither an object nor an array.
    Value scalar(qsizetype i) {
        const char c = p_[i];
        Value result;
        result.end = c == '"' ? string(i) : (c == '-' || isDigit(c)) ? number(i)
                   : c == 't' ? literal(i, "true")
                   : c == 'f' ? literal(i, "false")
                   : c == 'n' ? literal(i, "null") : (ranOut_ = false, -1);
        result.ranOut = result.end < 0 && ranOut_;
        return result;
    }

    // What an earlier scan found of the object that starts at i, when one met it. Asked, like
    // scan, only at places that move forward.
    const Value *known(qsizetype i) {
        const Value *found = nullptr;
        for (Failed &failed : failed_) {
            while (failed.nextClosed < failed.closed.size() && failed.closed[failed.nextClosed].first < i)
                ++failed.nextClosed;
            while (failed.nextOpen < failed.open.size() && failed.open[failed.nextOpen] < i)
                ++failed.nextOpen;
            if (found)
                continue;
            if (failed.nextClosed < failed.closed.size() && failed.closed[failed.nextClosed].first == i)
                found = &failed.closed[failed.nextClosed].second;
            else if (failed.nextOpen < failed.open.size() && failed.open[failed.nextOpen] == i)
                found = &failed.value;
        }
        if (!found && !failed_.empty())
            std::erase_if(failed_, [](const Failed &failed) {
                return failed.nextClosed == failed.closed.size() && failed.nextOpen == failed.open.size();
            });
        return found;
    }

    // The value that starts at i; with checkKeys, an object in it with a key twice fails it.
    Value scan(qsizetype i, bool checkKeys) {
        // An object met inside an earlier scan that failed is scanned no more: text with many
        // objects nested in one that fails would otherwise be scanned again from each of them.
        // After a scan that succeeds, reading goes on past its end, so what it met is not kept.
        // What is known was found with keys checked; an object that is not a record's is not.
        if (checkKeys)
            if (const Value *value = known(i))
                return *value;
        closedInScan_.clear();
        Value result = scanAfresh(i, checkKeys);
        if (result.end < 0) {
            // The objects still open failed where this scan failed, for the same reason.
            Failed failed;
            failed.value = result;
            for (const Frame &frame : stack_)
                if (frame.type == '{' && frame.at != i)
                    failed.open.push_back(frame.at);
            failed.closed = std::move(closedInScan_);
            closedInScan_ = {};
            std::sort(failed.closed.begin(), failed.closed.end(),
                      [](const auto &a, const auto &b) { return a.first < b.first; });
            if (!failed.open.empty() || !failed.closed.empty())
                failed_.push_back(std::move(failed));
        }
        if (stack_.capacity() > 4096)
            std::vector<Frame>().swap(stack_);
        return result;
    }

private:
    Value scanAfresh(qsizetype i, bool checkKeys) {
        enum State { value, valueOrClose, key, keyOrClose, colon, commaOrClose };
        Value result;
        stack_.clear();
        keys_.clear();
        if (!decoded_.empty())
            decoded_.clear();
        State state = value;
        for (;;) {
            i = skipSpace(i);
            if (i >= n_) {
                result.ranOut = true;
                return result;
            }
            const char c = p_[i];
            ranOut_ = false;
            bool ended = false; // a value ended at i
            switch (state) {
            case valueOrClose:
                if (c == ']') {
                    stack_.pop_back();
                    ++i;
                    ended = true;
                    break;
                }
                [[fallthrough]];
            case value:
                if (c == '{') {
                    stack_.push_back({i, quint32(keys_.size()), '{'});
                    state = keyOrClose;
                    ++i;
                } else if (c == '[') {
                    stack_.push_back({i, 0, '['});
                    state = valueOrClose;
                    ++i;
                } else {
                    const qsizetype end = c == '"' ? string(i) : (c == '-' || isDigit(c)) ? number(i)
                                                   : c == 't' ? literal(i, "true")
                                                   : c == 'f' ? literal(i, "false")
                                                   : c == 'n' ? literal(i, "null") : -1;
                    if (end < 0) {
                        result.ranOut = ranOut_;
                        return result;
                    }
                    i = end;
                    ended = true;
                }
                break;
            case keyOrClose:
                if (c == '}') {
                    if (!closeObject(checkKeys, i + 1))
                        return result; // a key twice
                    ++i;
                    ended = true;
                    break;
                }
                [[fallthrough]];
            case key: {
                const qsizetype end = c == '"' ? string(i) : -1;
                if (end < 0) {
                    result.ranOut = ranOut_;
                    return result;
                }
                if (checkKeys) {
                    const QByteArrayView raw(p_ + i + 1, end - i - 2);
                    if (raw.contains('\\')) {
                        decoded_.push_back(unescaped(raw));
                        keys_.push_back(decoded_.back());
                    } else {
                        keys_.push_back(raw);
                    }
                }
                i = end;
                state = colon;
                break;
            }
            case colon:
                if (c != ':')
                    return result;
                ++i;
                state = value;
                break;
            case commaOrClose:
                if (c == ',') {
                    state = stack_.back().type == '{' ? key : value;
                    ++i;
                } else if (c == '}' && stack_.back().type == '{') {
                    if (!closeObject(checkKeys, i + 1))
                        return result; // a key twice
                    ++i;
                    ended = true;
                } else if (c == ']' && stack_.back().type == '[') {
                    stack_.pop_back();
                    ++i;
                    ended = true;
                } else {
                    return result;
                }
                break;
            }
            if (ended) {
                if (stack_.empty()) {
                    result.end = i;
                    return result;
                }
                state = commaOrClose;
            }
        }
    }

public:
    // Whether an object that starts at i begins with one of the first keys: "{", the key, ":".
    bool startsObject(qsizetype i) const {
        if (i >= n_ || p_[i] != '{')
            return false;
        qsizetype j = skipSpace(i + 1);
        if (j >= n_ || p_[j] != '"')
            return false;
        const qsizetype keyStart = ++j;
        const qsizetype keyEnd = std::min(n_, keyStart + longestKey_ + 1);
        while (j < keyEnd && p_[j] != '"' && p_[j] != '\\')
            ++j;
        if (j >= keyEnd || p_[j] != '"')
            return false;
        const size_t length = size_t(j - keyStart);
        if (!std::any_of(firstKeys_.cbegin(), firstKeys_.cend(), [&](QByteArrayView k) {
                return size_t(k.size()) == length && std::memcmp(k.data(), p_ + keyStart, length) == 0;
            }))
            return false;
        j = skipSpace(j + 1);
        return j < n_ && p_[j] == ':';
    }

    // The next place after `from` where such an object starts; -1 when there is none.
    qsizetype nextObjectStart(qsizetype from) const {
        if (firstKeys_.empty())
            return -1;
        for (qsizetype i = from; i < n_; ++i) {
            const void *brace = std::memchr(p_ + i, '{', size_t(n_ - i));
            if (!brace)
                return -1;
            i = static_cast<const char *>(brace) - p_;
            if (startsObject(i))
                return i;
        }
        return -1;
    }

private:
    struct Frame {
        qsizetype at;
        quint32 firstKey; // into keys_, for an object
        char type;
    };
    // The objects a failed scan met, by where they start (rising): those it closed, with what
    // was found of each, and those still open where it failed, which failed with it.
    struct Failed {
        std::vector<std::pair<qsizetype, Value>> closed;
        std::vector<qsizetype> open;
        Value value;
        size_t nextClosed = 0; // those before were asked about already
        size_t nextOpen = 0;
    };

    // Past the string that opens at i; -1 when it is not well formed.
    qsizetype string(qsizetype i) {
        ranOut_ = false;
        for (++i; i < n_; ++i) {
            const unsigned char c = static_cast<unsigned char>(p_[i]);
            if (c == '"')
                return i + 1;
            if (c < 0x20)
                return -1; // RFC 8259: control characters are escaped
            if (c == '\\') {
                if (++i >= n_)
                    break;
                const char e = p_[i];
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k) {
                        if (i + k >= n_) {
                            ranOut_ = true;
                            return -1;
                        }
                        if (!isHex(p_[i + k]))
                            return -1;
                    }
                    i += 4;
                } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                    return -1;
                }
            }
        }
        ranOut_ = true;
        return -1;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    qsizetype number(qsizetype i) { return numberEnd(QByteArrayView(p_, n_), i, ranOut_); }

    qsizetype literal(qsizetype i, const char *word) {
        ranOut_ = false;
        for (; *word; ++word, ++i) {
            if (i >= n_) {
                ranOut_ = true;
                return -1;
            }
            if (p_[i] != *word)
                return -1;
        }
        return i;
    }

    // Ends the innermost object at `end`; false when it holds a key twice.
    bool closeObject(bool checkKeys, qsizetype end) {
        const Frame frame = stack_.back();
        stack_.pop_back();
        if (!checkKeys)
            return true;
        const auto first = keys_.begin() + frame.firstKey;
        std::sort(first, keys_.end(), [](QByteArrayView a, QByteArrayView b) {
            const int order = std::memcmp(a.data(), b.data(), size_t(std::min(a.size(), b.size())));
            return order < 0 || (order == 0 && a.size() < b.size());
        });
        const bool twice = std::adjacent_find(first, keys_.end(), [](QByteArrayView a, QByteArrayView b) {
                               return a.size() == b.size() && std::memcmp(a.data(), b.data(), size_t(a.size())) == 0;
                           }) != keys_.end();
        keys_.erase(first, keys_.end());
        // Kept in case the scan fails: reading goes on inside it then, and may meet this object.
        if (!stack_.empty())
            closedInScan_.emplace_back(frame.at, Value{twice ? -1 : end, false});
        return !twice;
    }

    const char *p_;
    qsizetype n_;
    std::vector<QByteArrayView> firstKeys_; // into the caller's list
    qsizetype longestKey_ = 0;
    bool ranOut_ = false;
    std::vector<Frame> stack_;
    std::vector<QByteArrayView> keys_;
    std::deque<QByteArray> decoded_;
    std::vector<std::pair<qsizetype, Value>> closedInScan_; // objects closed in this scan, key-checked
    std::vector<Failed> failed_;                            // scans that failed, while asked about
};

} // namespace

ArrayElements forEachArrayElement(QByteArrayView json, const QList<QByteArray> &firstKeys,
                                  const std::function<ElementVerdict(QByteArrayView element)> &element,
                                  const DirectReader &direct) {
    ArrayElements found;
    Scanner text(json, firstKeys);
    const qsizetype size = text.size();
    qsizetype i = text.skipSpace(json.startsWith("\xef\xbb\xbf") ? 3 : 0);
    if (i == size || text.at(i) != '[')
        return found;
    found.isArray = true;
    i = text.skipSpace(i + 1);
    // Damage from `from`: reading goes on where the next object starts, or the rest is lost. A text
    // that was well formed to its end was cut short; one that was not is damaged to its end.
    // `from` is where an element failed, or text that cannot start one.
    qsizetype candidateAt = -1; // where damage found the next object that begins as a record
    const auto damage = [&](qsizetype from, bool ranOut, bool elementFailed) -> qsizetype {
        for (;;) {
            const qsizetype next = text.nextObjectStart(elementFailed ? from + 1 : from);
            if (next < 0)
                break;
            // Two objects with nothing between them have lost at least their separator.
            found.damagedBytes += std::max<qsizetype>(next - from, 1);
            // An object an earlier scan found broken is passed over here and now.
            const Scanner::Value *known = text.known(next);
            if (!known || known->end >= 0) {
                candidateAt = next;
                return next;
            }
            from = next;
            ranOut = known->ranOut;
            elementFailed = true;
        }
        if (ranOut)
            found.cutShort = true;
        else
            found.damagedBytes += size - from;
        return size;
    };
    bool closed = false; // the closing bracket was the last thing read
    if (i < size && text.at(i) == ']') {
        i = text.skipSpace(i + 1);
        closed = true;
    }
    while (i < size) {
        if (closed) {
            // More after the end of the array: an array closed early by damage may go on.
            i = damage(i, false, false);
            closed = false;
            continue;
        }
        const qsizetype start = i;
        DirectElement read;
        if (text.at(start) != '{' && text.at(start) != '[') {
            // Never a record; read without the work that objects need.
            const Scanner::Value value = text.scalar(start);
            if (value.end < 0) {
                i = damage(start, value.ranOut, true);
                continue;
            }
            read = {value.end, ElementVerdict::unreadable};
        } else {
            const bool candidate = start == candidateAt || text.startsObject(start);
            // An object an earlier scan found broken is not offered to `direct` again.
            const Scanner::Value *known = candidate ? text.known(start) : nullptr;
            if (candidate && direct && !(known && known->end < 0))
                read = direct(json, start);
            if (read.end < 0) {
                const Scanner::Value value = text.scan(start, candidate);
                if (value.end < 0) {
                    // Not well formed, or a key twice: parts of one element or of several, which
                    // cannot be told apart.
                    i = damage(start, value.ranOut, true);
                    continue;
                }
                read.end = value.end;
                read.verdict = candidate ? element(json.sliced(start, value.end - start)) : ElementVerdict::unreadable;
            }
        }
        if (read.verdict == ElementVerdict::unreadable)
            ++found.unreadable;
        else if (read.verdict == ElementVerdict::damaged)
            found.damagedBytes += read.end - start;
        i = text.skipSpace(read.end);
        if (i >= size) {
            found.cutShort = true;
        } else if (text.at(i) == ',') {
            i = text.skipSpace(i + 1);
            if (i >= size)
                found.cutShort = true;
        } else if (text.at(i) == ']') {
            i = text.skipSpace(i + 1);
            closed = true;
        } else {
            i = damage(i, false, false);
        }
    }
    if (!closed && found.complete())
        found.cutShort = true; // "[" and nothing more
    return found;
}

} // namespace tavro::Json
