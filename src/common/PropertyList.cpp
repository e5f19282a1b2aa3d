#include "common/PropertyList.h"

#include "common/XmlMarkup.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace tavro::PropertyList {

namespace {

constexpr char binaryMagic[] = "bplist00";
constexpr qsizetype binaryMagicSize = 8;
constexpr qsizetype trailerSize = 32;
// Bytes that libplist may move while it replaces references in XML text.
constexpr qint64 mostEntityWork = qint64(64) * 1024 * 1024;

quint64 bigEndian(const uchar *bytes, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The binary form: a header, the objects, a table of object offsets and a trailer. An array,
// set or dictionary object holds references (indexes into the offset table) to its members.
class BinaryList {
public:
    explicit BinaryList(const QByteArray &bytes)
        : data_(reinterpret_cast<const uchar *>(bytes.constData())), size_(quint64(bytes.size())) {}

    bool withinLimits(int deepest) {
        if (!readTrailer())
            return false;
        state_.assign(count_, unvisited);
        depth_.assign(count_, 0);
        values_.assign(count_, 0);
        bytes_.assign(count_, 0);

        std::vector<Frame> path;
        Container root;
        if (!container(top_, root))
            return false;
        if (!root.isContainer)
            return single(top_).has_value();
        if (deepest < 1)
            return false;
        path.push_back(Frame{top_, root, 0, 0, 0, 0});
        state_[top_] = onPath;
        while (!path.empty()) {
            Frame &frame = path.back();
            if (frame.next < frame.container.members) {
                const quint64 member = reference(frame.container, frame.next++);
                if (member >= count_ || state_[member] == onPath)
                    return false;
                if (state_[member] == unvisited) {
                    Container inner;
                    if (!container(member, inner))
                        return false;
                    if (inner.isContainer) {
                        if (qsizetype(path.size()) >= deepest)
                            return false;
                        state_[member] = onPath;
                        path.push_back(Frame{member, inner, 0, 0, 0, 0});
                        continue;
                    }
                    const std::optional<qint64> bytes = single(member);
                    if (!bytes)
                        return false;
                    state_[member] = done;
                    values_[member] = 1;
                    bytes_[member] = *bytes;
                }
                if (!take(frame, member, qsizetype(path.size()), deepest))
                    return false;
                continue;
            }
            const quint64 object = frame.object;
            state_[object] = done;
            depth_[object] = frame.depth + 1;
            values_[object] = std::min<qint64>(frame.values + 1, mostValues + 1);
            bytes_[object] = frame.bytes;
            path.pop_back();
            if (path.empty())
                return values_[object] <= mostValues && bytes_[object] <= mostBytes;
            if (!take(path.back(), object, qsizetype(path.size()), deepest))
                return false;
        }
        return true;
    }

private:
    enum State : uchar { unvisited, onPath, done };
    struct Container {
        bool isContainer = false;
        quint64 references = 0; // where the member references begin
        quint64 members = 0;     // how many references
    };
    struct Frame {
        quint64 object;
        Container container;
        quint64 next;
        int depth;     // deepest member container so far
        qint64 values; // values below so far
        qint64 bytes;  // bytes of text and data below so far
    };

    // Adds a finished member to its container's frame; `pathLength` containers lead to it.
    bool take(Frame &frame, quint64 member, qsizetype pathLength, int deepest) {
        if (pathLength + depth_[member] > deepest)
            return false;
        frame.depth = std::max(frame.depth, depth_[member]);
        frame.values = std::min<qint64>(frame.values + values_[member], mostValues + 1);
        frame.bytes = std::min<qint64>(frame.bytes + bytes_[member], mostBytes + 1);
        return frame.values <= mostValues && frame.bytes <= mostBytes;
    }

    bool readTrailer() {
        if (size_ < quint64(binaryMagicSize + trailerSize))
            return false;
        const uchar *trailer = data_ + size_ - trailerSize;
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        count_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8)
            return false;
        const quint64 objectsEnd = size_ - trailerSize;
        if (table_ < quint64(binaryMagicSize) || table_ >= objectsEnd)
            return false;
        // The offset table lies between the objects and the trailer.
        if (count_ == 0 || count_ > (objectsEnd - table_) / quint64(offsetSize_) || top_ >= count_)
            return false;
        return true;
    }

    // A count of 15 or more follows the marker as an integer object of 1, 2, 4 or 8 bytes;
    // reads it at `position` and moves past it.
    bool extendedCount(quint64 &position, quint64 &count) const {
        if (position >= table_)
            return false;
        const uchar countMarker = data_[position];
        if ((countMarker >> 4) != 0x1 || (countMarker & 0x0F) > 3)
            return false;
        const int countSize = 1 << (countMarker & 0x0F);
        if (table_ - position - 1 < quint64(countSize))
            return false;
        count = bigEndian(data_ + position + 1, countSize);
        position += 1 + quint64(countSize);
        return true;
    }

    // Reads the object's marker; for an array, set or dictionary also where its references are.
    bool container(quint64 object, Container &result) const {
        const quint64 offset = bigEndian(data_ + table_ + object * quint64(offsetSize_), offsetSize_);
        if (offset < quint64(binaryMagicSize) || offset >= table_)
            return false;
        const uchar marker = data_[offset];
        const int type = marker >> 4;
        if (type != 0xA && type != 0xB && type != 0xC && type != 0xD)
            return true; // a single value
        quint64 position = offset + 1;
        quint64 count = marker & 0x0F;
        if (count == 0x0F && !extendedCount(position, count))
            return false;
        // A dictionary holds its keys' references, then its values'.
        const quint64 perMember = type == 0xD ? 2 : 1;
        const quint64 room = (table_ - position) / quint64(referenceSize_);
        if (count > room / perMember)
            return false;
        result.isContainer = true;
        result.references = position;
        result.members = count * perMember;
        return true;
    }

    // The bytes of text or data a single value expands to, or nothing when it runs past the
    // objects or is text holding a zero character: libplist hands such text out as a C string
    // shorter than its length and aborts on its own assertion when a key like that is read.
    std::optional<qint64> single(quint64 object) const {
        const quint64 offset = bigEndian(data_ + table_ + object * quint64(offsetSize_), offsetSize_);
        const uchar marker = data_[offset];
        const int type = marker >> 4;
        // Data, ASCII text, UTF-16 text and UTF-8 text; the others have a fixed size.
        if (type < 0x4 || type > 0x7)
            return qint64(0);
        quint64 position = offset + 1;
        quint64 length = marker & 0x0F;
        if (length == 0x0F && !extendedCount(position, length))
            return std::nullopt;
        const quint64 unitSize = type == 0x6 ? 2 : 1;
        if (length > (table_ - position) / unitSize)
            return std::nullopt;
        const uchar *payload = data_ + position;
        if (type == 0x6) {
            for (quint64 unit = 0; unit < length; ++unit)
                if (payload[2 * unit] == 0 && payload[2 * unit + 1] == 0)
                    return std::nullopt;
            return qint64(length) * 3; // each unit becomes at most three bytes of UTF-8
        }
        if (type != 0x4 && std::memchr(payload, 0, length))
            return std::nullopt;
        return qint64(length);
    }

    quint64 reference(const Container &container, quint64 index) const {
        return bigEndian(data_ + container.references + index * quint64(referenceSize_), referenceSize_);
    }

    const uchar *data_;
    quint64 size_;
    int offsetSize_ = 0;
    int referenceSize_ = 0;
    quint64 count_ = 0;
    quint64 top_ = 0;
    quint64 table_ = 0;
    std::vector<State> state_;
    std::vector<int> depth_;
    std::vector<qint64> values_;
    std::vector<qint64> bytes_;
};

// The XML form: elements nest as deep as the values do, with the "plist" element around them and
// one element per single value, so two more levels than the arrays and dictionaries. XmlMarkup
// delimits the markup the way libplist delimits it: comments end at "-->", CDATA sections at "]]>",
// processing instructions at "?>", a tag at the first ">" outside quotes. Where the two could still
// disagree (a "<" inside a tag, quoted or not, as libplist does not take single quotes for quotes; a
// document type with an internal subset) the document is refused, so no element can hide from the
// count.
bool xmlWithinLimits(const QByteArray &bytes, int deepest) {
    // libplist moves the rest of a text along for each entity or character reference it replaces:
    // 200,000 "&amp;" in one string of a megabyte take half a minute. Every "&" counts against the
    // whole list, which bounds that work to a few tens of milliseconds.
    if (qint64(bytes.count('&')) * bytes.size() > mostEntityWork)
        return false;
    // The "plist" element holds the values.
    return XmlMarkup::withinLimits(
        bytes, {.deepest = qsizetype(deepest) + 2, .mostElements = qsizetype(mostValues) + 1, .documentType = true});
}

} // namespace

bool withinLimits(const QByteArray &bytes, int deepest) {
    if (bytes.size() > mostBytes)
        return false;
    if (bytes.size() >= binaryMagicSize && std::memcmp(bytes.constData(), binaryMagic, binaryMagicSize) == 0)
        return BinaryList(bytes).withinLimits(deepest);
    return xmlWithinLimits(bytes, deepest);
}

void Free::operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }

Root parse(const QByteArray &bytes) {
    if (bytes.isEmpty() || quint64(bytes.size()) > std::numeric_limits<uint32_t>::max() || !withinLimits(bytes))
        return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    return Root(root);
}

void forEachEntry(const void *dictionary, const std::function<void(const char *key, void *value)> &visit) {
    const auto dict = static_cast<plist_t>(const_cast<void *>(dictionary));
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dict, &iterator);
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iterator, &key, &value);
        if (!key)
            break;
        const std::unique_ptr<char, decltype(&std::free)> owned(key, &std::free);
        visit(key, value);
    }
    std::free(iterator);
}

} // namespace tavro::PropertyList
