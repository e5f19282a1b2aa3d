#pragma once
// Property lists (XML or binary) read with libplist, made safe for bytes from anywhere: libplist
// parses nested arrays and dictionaries recursively, so a small file of deeply nested arrays
// overflows the stack, and a binary list whose objects share children expands exponentially.
// The bytes are scanned first, without recursion, and such documents are refused.
#include <QByteArray>

#include <functional>
#include <memory>

namespace tavro::PropertyList {

// The deepest nesting of arrays and dictionaries that is parsed: far beyond a table of contents
// (a dictionary of arrays of dictionaries) or an application's Info.plist.
constexpr int deepestNesting = 32;
// The most values a binary property list may expand to when its shared objects are counted
// wherever they are referenced.
constexpr qint64 mostValues = 4'000'000;
// The most bytes of text and data a binary property list may expand to, shared strings counted
// wherever they are referenced (libplist copies them for each reference). Every reader takes at
// most a megabyte of list, which shares nothing expands to at most three times that (UTF-16
// text turns into UTF-8); a table of contents or an Info.plist is a few kilobytes.
constexpr qint64 mostBytes = 8 * 1024 * 1024;

// Whether libplist may parse `bytes`: the arrays and dictionaries nest at most `deepest` deep
// and a binary list expands to at most mostValues values and mostBytes bytes. Bytes that look
// like neither form are judged as XML (which has no references: it expands to no more than its
// own size). A binary list whose structure cannot be followed (an object reference out of range,
// a cycle, a truncated table or string) fails the test, and so does one with text holding a zero
// character (libplist cannot give it out whole), and XML markup that cannot be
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

// Calls `visit` with each key (UTF-8) and value node of the dictionary node `dictionary`, in
// libplist's order; nothing when the node is not a dictionary.
void forEachEntry(const void *dictionary, const std::function<void(const char *key, void *value)> &visit);

} // namespace tavro::PropertyList
