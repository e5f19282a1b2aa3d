#pragma once
// Property lists (XML or binary) read with libplist, made safe for bytes from anywhere: libplist
// parses nested arrays and dictionaries recursively, so a small file of deeply nested arrays
// overflows the stack, and a binary list whose objects share children expands exponentially.
// The bytes are scanned first, without recursion, and such documents are refused.
#include <QByteArray>

#include <memory>

namespace tavro::PropertyList {

// The deepest nesting of arrays and dictionaries that is parsed: far beyond a table of contents
// (a dictionary of arrays of dictionaries) or an application's Info.plist.
constexpr int deepestNesting = 32;
// The most values a binary property list may expand to when its shared objects are counted
// wherever they are referenced.
constexpr qint64 mostValues = 4'000'000;

// Whether libplist may parse `bytes`: the arrays and dictionaries nest at most `deepest` deep
// and a binary list expands to at most mostValues values. Bytes that look like neither form
// are judged as XML. A binary list whose structure cannot be followed (an object reference out of
// range, a cycle, a truncated table) fails the test, and so does XML markup that cannot be
// delimited (an unterminated comment, a "<" inside a tag). Linear in the size of the bytes.
bool withinLimits(const QByteArray &bytes, int deepest = deepestNesting);

struct Free {
    void operator()(void *node) const;
};
// A parsed property list's root (a libplist plist_t), freed with it.
using Root = std::unique_ptr<void, Free>;

// The property list in `bytes`, parsed by libplist after withinLimits; null when the bytes are
// empty, fail the limits or do not parse.
Root parse(const QByteArray &bytes);

} // namespace tavro::PropertyList
