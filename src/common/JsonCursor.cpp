/*
 * Reads JSON strings and numbers straight from UTF-8 bytes, without building a document. The
 * Cursor methods accept a narrow, common form and return false for the rest, so that a general
 * reading can decide. A failed call may already have moved the position i_, so a caller that falls
 * back must restart from a place it kept itself. The two free functions hold the byte-level rules
 * for multi-byte characters and number syntax that the methods rely on.
 */
#include "common/JsonCursor.h"

#include <QByteArray>

#include <charconv>

namespace tavro::Json {

// Returns the length in bytes of the character at p, or 0 if it is malformed, cut off or left to
// the general reading. Reads p[0] unchecked, so left must be at least 1.
int plainUtf8Sequence(const unsigned char *p, qsizetype left) {
    const unsigned char lead = p[0];
    int length;
    char32_t c;
    char32_t least;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (int k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[k] & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80, which decodes to 0 where three bytes need at least
    // 0x800, and also surrogates.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        return 0;
    // Non-characters and the byte order mark: the general reading may drop or replace them.
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c == 0xFEFF)
        return 0;
    return length;
}

// Returns the index just past the number, or -1. ranOut is set when the text ends before the first
// digit, as with a lone "-".
qsizetype numberEnd(QByteArrayView text, qsizetype at, bool &ranOut) {
    const char *p = text.data();
    const qsizetype n = text.size();
    const auto digits = [&](qsizetype j) {
        const qsizetype from = j;
        while (j < n && p[j] >= '0' && p[j] <= '9')
            ++j;
        return j == from ? -1 : j;
    };
    ranOut = false;
    qsizetype i = at;
    if (i < n && p[i] == '-')
        ++i;
    if (i >= n) {
        ranOut = true;
        return -1;
    }
    // A leading zero ends the integer part: for "012" the end lies after the 0, and the caller
    // meets the "1" where a separator belongs.
    if (p[i] == '0')
        ++i;
    else if ((i = digits(i)) < 0)
        return -1;
    if (i < n && p[i] == '.' && (i = digits(i + 1)) < 0)
        return -1;
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-'))
            ++i;
        if ((i = digits(i)) < 0)
            return -1;
    }
    return i;
}

// On success raw points into the text itself, so it is valid only as long as that buffer.
bool Cursor::plainString(QByteArrayView &raw) {
    if (!take('"'))
        return false;
    const qsizetype start = i_;
    for (; i_ < n_; ++i_) {
        const unsigned char c = static_cast<unsigned char>(p_[i_]);
        if (c == '"') {
            raw = QByteArrayView(p_ + start, i_ - start);
            ++i_;
            return true;
        }
        if (c < 0x20 || c >= 0x7F || c == '\\')
            return false;
    }
    return false;
}

bool Cursor::string(QString &out) {
    if (!take('"'))
        return false;
    const qsizetype start = i_;
    bool ascii = true;
    QByteArray unescaped; // only once an escape is met
    // Start of the run not yet copied. For a\nb the escape appends "a" and a newline, and the "b"
    // is added after the loop.
    qsizetype copied = start;
    for (;;) {
        if (i_ >= n_)
            return false;
        const unsigned char c = static_cast<unsigned char>(p_[i_]);
        if (c == '"')
            break;
        if (c < 0x20)
            return false;
        if (c < 0x80 && c != '\\') {
            ++i_;
            continue;
        }
        if (c >= 0x80) {
            const int length = plainUtf8Sequence(reinterpret_cast<const unsigned char *>(p_ + i_), n_ - i_);
            if (length == 0)
                return false;
            ascii = false;
            i_ += length;
            continue;
        }
        if (i_ + 1 >= n_)
            return false;
        char e;
        switch (p_[i_ + 1]) {
        case '"': e = '"'; break;
        case '\\': e = '\\'; break;
        case '/': e = '/'; break;
        case 'b': e = '\b'; break;
        case 'f': e = '\f'; break;
        case 'n': e = '\n'; break;
        case 'r': e = '\r'; break;
        case 't': e = '\t'; break;
        default: return false;
        }
        unescaped.append(p_ + copied, i_ - copied).append(e);
        i_ += 2;
        copied = i_;
    }
    const char *text = p_ + start;
    qsizetype size = i_ - start;
    if (copied != start) {
        unescaped.append(p_ + copied, i_ - copied);
        text = unescaped.constData();
        size = unescaped.size();
    }
    ++i_;
    // Every accepted escape yields ASCII, so the flag holds for the unescaped text too.
    out = ascii ? QString::fromLatin1(text, size) : QString::fromUtf8(text, size);
    return true;
}

bool Cursor::count(qint64 &out) {
    skipSpace();
    const qsizetype start = i_;
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9')
        ++i_;
    const qsizetype digits = i_ - start;
    // Fifteen digits can't overflow qint64 and stay below 2^53, so a double holds the same value
    // exactly.
    if (digits == 0 || digits > 15 || (digits > 1 && p_[start] == '0'))
        return false;
    // What follows a number is a separator; anything else (".5", "e3") is left to the general way.
    if (i_ < n_ && (p_[i_] == '.' || p_[i_] == 'e' || p_[i_] == 'E'))
        return false;
    qint64 value = 0;
    for (qsizetype k = start; k < i_; ++k)
        value = value * 10 + (p_[k] - '0');
    out = value;
    return true;
}

bool Cursor::number(QByteArrayView &text) {
    skipSpace();
    bool ranOut = false;
    const qsizetype end = numberEnd(QByteArrayView(p_, n_), i_, ranOut);
    if (end < 0 || end - i_ > 40)
        return false;
    text = QByteArrayView(p_ + i_, end - i_);
    // Exponents are left to the general reading, which also refuses what overflows.
    if (text.contains('e') || text.contains('E'))
        return false;
    i_ = end;
    return true;
}

// Expects text accepted by number(): with at most 40 characters and no exponent, the value can't
// leave the range of a double.
double Cursor::toNumber(QByteArrayView text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

bool Cursor::number(double &out) {
    QByteArrayView text;
    if (!number(text))
        return false;
    out = toNumber(text);
    return true;
}

} // namespace tavro::Json
