#include "common/XmlMarkup.h"

#include <algorithm>

namespace tavro::XmlMarkup {

bool withinLimits(QByteArrayView xml, const Limits &limits) {
    const qsizetype size = xml.size();
    const auto startsWith = [&](qsizetype at, QByteArrayView text) { return xml.sliced(at).startsWith(text); };
    // The position just past `end`, searched from `from`; -1 when it never comes.
    const auto after = [&](qsizetype from, QByteArrayView end) -> qsizetype {
        const qsizetype found = xml.indexOf(end, from);
        return found < 0 ? -1 : found + end.size();
    };
    // The position just past the ">" that ends a tag or declaration begun at `from`; -1 when it
    // never comes, a "<" (anywhere) or a "[" (outside quotes) comes first, or it holds more
    // attributes than allowed.
    const auto tagEnd = [&](qsizetype from, bool *selfClosing) -> qsizetype {
        char quote = 0;
        char last = 0;
        qsizetype attributes = 0;
        for (qsizetype i = from; i < size; ++i) {
            const char c = xml[i];
            // XML allows no "<" in an attribute value either.
            if (c == '<')
                return -1;
            if (quote) {
                if (c == quote)
                    quote = 0;
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                return -1;
            } else if (c == '=') {
                if (++attributes > limits.mostAttributes)
                    return -1;
            } else if (c == '>') {
                if (selfClosing)
                    *selfClosing = last == '/';
                return i + 1;
            }
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                last = c;
        }
        return -1;
    };

    qsizetype depth = 0;
    qsizetype elements = 0;
    qsizetype at = 0;
    while (at < size) {
        const qsizetype open = xml.indexOf('<', at);
        if (open < 0)
            return true;
        if (startsWith(open, "<!--")) {
            at = after(open + 4, "-->");
        } else if (startsWith(open, "<![CDATA[")) {
            at = after(open + 9, "]]>");
        } else if (startsWith(open, "<?")) {
            at = after(open + 2, "?>");
        } else if (limits.documentType && startsWith(open, "<!DOCTYPE")) {
            at = tagEnd(open + 9, nullptr);
        } else if (startsWith(open, "<!")) {
            return false;
        } else if (startsWith(open, "</")) {
            at = tagEnd(open + 2, nullptr);
            depth = std::max<qsizetype>(depth - 1, 0);
        } else {
            bool selfClosing = false;
            at = tagEnd(open + 1, &selfClosing);
            if (++elements > limits.mostElements || (!selfClosing && ++depth > limits.deepest))
                return false;
        }
        if (at < 0)
            return false;
    }
    return true;
}

} // namespace tavro::XmlMarkup
