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
// The most values a list may hold, in a binary list its shared objects counted wherever they are
// referenced (libplist copies them into each place). Each value libplist builds costs about 100 to
// 130 bytes, so a list at this bound costs some 13 MB; the lists this program reads (a table of
// contents of 99 tracks, an application's Info.plist) hold a few hundred to a few thousand.
constexpr qint64 mostValues = 100'000;
// The most bytes of text and data a list may expand to, shared strings counted wherever they are
// referenced (libplist copies them for each reference); also the most bytes a list may have. Every
// reader takes at most a megabyte of list, which shares nothing expands to at most three times that
// (UTF-16 text turns into UTF-8); a table of contents or an Info.plist is a few kilobytes. With the
// values, a list within the limits costs at most about 25 MB once parsed.
constexpr qint64 mostBytes = 8 * 1024 * 1024;

// Whether libplist may parse `bytes`: at most mostBytes long, arrays and dictionaries nested at most
// `deepest` deep, at most mostValues values (in XML: elements) and, in a binary list, at most
// mostBytes bytes of text and data once expanded. Bytes that look like neither form are judged as
// XML (which has no references: its text is no longer than the list). A binary list whose structure
// cannot be followed (an object reference out of range, a cycle, a truncated table or string) fails
// the test, and so does one with text holding a zero character (libplist cannot give it out whole),
// and XML markup that cannot be delimited (an unterminated comment, a "<" inside a tag). Linear in
// the size of the bytes.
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
