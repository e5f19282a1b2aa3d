#pragma once
// Reads JSON values straight from the text, for the shape a stored file takes when this program
// wrote it, without building a document. Each step either reads what it expects or gives up
// (returns false); the caller then reads the element the general way. Giving up is always
// allowed: a step accepts only text that the general way (QJsonDocument) reads to the same value.
#include <QByteArrayView>
#include <QString>

namespace tavro::Json {

// The length of the UTF-8 sequence at p (of `left` bytes) when it is well formed (RFC 3629) and
// its character neither a non-character nor U+FEFF; 0 otherwise.
int plainUtf8Sequence(const unsigned char *p, qsizetype left);

// Past the JSON number -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? that starts at `at`; -1 when
// none does, with `ranOut` set when the text ends after its sign.
qsizetype numberEnd(QByteArrayView text, qsizetype at, bool &ranOut);

class Cursor {
public:
    Cursor(QByteArrayView text, qsizetype at) : p_(text.data()), n_(text.size()), i_(at) {}

    qsizetype position() const { return i_; }

    // Takes `c` after any white space.
    bool take(char c) {
        skipSpace();
        if (i_ >= n_ || p_[i_] != c)
            return false;
        ++i_;
        return true;
    }
    // Whether `c` comes next after any white space, without taking it.
    bool next(char c) {
        skipSpace();
        return i_ < n_ && p_[i_] == c;
    }

    // A string of printable ASCII without escapes, as it stands in the text (keys, URLs, digests).
    bool plainString(QByteArrayView &raw);
    // A string in well-formed UTF-8 whose escapes, if any, are the short ones (\" \\ \/ \b \f \n
    // \r \t). Gives up on \u, non-characters and the byte order mark, which the general reading
    // treats in its own ways.
    bool string(QString &out);
    // A whole number from 0 to 999,999,999,999,999 written as digits only.
    bool count(qint64 &out);
    // A number without an exponent, of at most 40 characters: always finite, and rounded as the
    // general reading rounds it.
    bool number(double &out);
    // The same number's text, to be converted later with toNumber.
    bool number(QByteArrayView &text);
    static double toNumber(QByteArrayView text);

private:
    void skipSpace() {
        while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t'))
            ++i_;
    }

    const char *p_;
    qsizetype n_;
    qsizetype i_;
};

} // namespace tavro::Json
