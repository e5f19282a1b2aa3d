#include "common/JsonConventions.h"

#include "common/SafeFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>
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
    Scanner(QByteArrayView text, const QList<QByteArray> &firstKeys) : p_(text.data()), n_(text.size()), firstKeys_(firstKeys) {}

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

    // The value that starts at i; with checkKeys, an object in it with a key twice fails it.
    Value scan(qsizetype i, bool checkKeys) {
        // An object met inside an earlier scan is scanned no more: text with many objects nested
        // in one that fails would otherwise be scanned again from each of them.
        if (const auto known = memo_.find(i); known != memo_.end())
            return known->second;
        Value result = scanAfresh(i, checkKeys);
        if (result.end < 0) {
            // The objects still open failed where this scan failed, for the same reason.
            for (const Frame &frame : stack_)
                if (frame.objectStart)
                    memo_[frame.at] = result;
        }
        return result;
    }

private:
    Value scanAfresh(qsizetype i, bool checkKeys) {
        enum State { value, valueOrClose, key, keyOrClose, colon, commaOrClose };
        Value result;
        stack_.clear();
        keys_.clear();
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
                    stack_.push_back({'{', qsizetype(keys_.size()), i, !stack_.empty() && startsObject(i)});
                    state = keyOrClose;
                    ++i;
                } else if (c == '[') {
                    stack_.push_back({'[', 0, i, false});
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
        while (j < n_ && j - keyStart <= 64 && p_[j] != '"' && p_[j] != '\\')
            ++j;
        if (j >= n_ || p_[j] != '"')
            return false;
        const QByteArrayView key(p_ + keyStart, j - keyStart);
        if (!std::any_of(firstKeys_.cbegin(), firstKeys_.cend(), [&](const QByteArray &k) { return key == k; }))
            return false;
        j = skipSpace(j + 1);
        return j < n_ && p_[j] == ':';
    }

    // The next place after `from` where such an object starts; -1 when there is none.
    qsizetype nextObjectStart(qsizetype from) const {
        if (firstKeys_.isEmpty())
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
        char type;
        qsizetype firstKey; // into keys_, for an object
        qsizetype at;
        bool objectStart;   // an object that begins with a first key, inside the scanned value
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
    qsizetype number(qsizetype i) {
        ranOut_ = false;
        const auto digits = [&](qsizetype j) {
            const qsizetype from = j;
            while (j < n_ && isDigit(p_[j]))
                ++j;
            return j == from ? -1 : j;
        };
        if (p_[i] == '-')
            ++i;
        if (i >= n_) {
            ranOut_ = true;
            return -1;
        }
        if (p_[i] == '0')
            ++i;
        else if ((i = digits(i)) < 0)
            return -1;
        if (i < n_ && p_[i] == '.') {
            if ((i = digits(i + 1)) < 0) {
                return -1;
            }
        }
        if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
            ++i;
            if (i < n_ && (p_[i] == '+' || p_[i] == '-'))
                ++i;
            if ((i = digits(i)) < 0)
                return -1;
        }
        return i;
    }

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
        std::sort(first, keys_.end());
        const bool twice = std::adjacent_find(first, keys_.end()) != keys_.end();
        keys_.erase(first, keys_.end());
        if (frame.objectStart) {
            Value value;
            value.end = twice ? -1 : end;
            memo_[frame.at] = value;
        }
        return !twice;
    }

    const char *p_;
    qsizetype n_;
    const QList<QByteArray> &firstKeys_;
    bool ranOut_ = false;
    std::vector<Frame> stack_;
    std::vector<QByteArrayView> keys_;
    std::deque<QByteArray> decoded_;
    std::unordered_map<qsizetype, Value> memo_;
};

} // namespace

ArrayElements forEachArrayElement(QByteArrayView json, const QList<QByteArray> &firstKeys,
                                  const std::function<ElementVerdict(QByteArrayView element)> &element) {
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
    const auto damage = [&](qsizetype from, bool ranOut, bool elementFailed) -> qsizetype {
        const qsizetype next = text.nextObjectStart(elementFailed ? from + 1 : from);
        if (next >= 0) {
            // Two objects with nothing between them have lost at least their separator.
            found.damagedBytes += std::max<qsizetype>(next - from, 1);
            return next;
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
        const bool candidate = text.startsObject(start);
        const Scanner::Value value = text.scan(start, candidate);
        if (value.end < 0) {
            // Not well formed, or a key twice: parts of one element or of several, which cannot
            // be told apart.
            i = damage(start, value.ranOut, true);
            continue;
        }
        const QByteArrayView elementText = json.sliced(start, value.end - start);
        const ElementVerdict verdict = candidate ? element(elementText) : ElementVerdict::unreadable;
        if (verdict == ElementVerdict::unreadable)
            ++found.unreadable;
        else if (verdict == ElementVerdict::damaged)
            found.damagedBytes += elementText.size();
        i = text.skipSpace(value.end);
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
