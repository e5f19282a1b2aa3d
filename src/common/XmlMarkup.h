#pragma once
// A linear look at XML markup before a parser sees it, for parsers whose cost grows faster than the
// text (recursion as deep as the elements nest, work that grows with the square of one element's
// attributes). Comments, CDATA sections and processing instructions are skipped, quoted attribute
// values are not looked into, and whatever could be delimited in more than one way is refused (a
// "<" inside a tag, a "[" in a tag outside quotes, markup that never ends), so that no element can
// hide from the count. Bytes in UTF-8 or any other encoding that keeps ASCII as it is.
#include <QByteArrayView>

#include <limits>

namespace tavro::XmlMarkup {

struct Limits {
    // Elements nested at most this deep (an empty-element tag counts as none).
    qsizetype deepest = 0;
    // At most this many elements (start and empty-element tags).
    qsizetype mostElements = std::numeric_limits<qsizetype>::max();
    // At most this many attributes ("=" outside quotes) in one start tag.
    qsizetype mostAttributes = std::numeric_limits<qsizetype>::max();
    // Whether a document type declaration without an internal subset may stand; any other "<!"
    // markup is refused.
    bool documentType = false;
};

bool withinLimits(QByteArrayView xml, const Limits &limits);

} // namespace tavro::XmlMarkup
