/*
 * Turns an application folder's property list into a table of texts that no longer needs the
 * parsed tree: reading fetches a bounded number of bytes, parsing copies the dictionary's entries
 * out, and lookups use the copies.
 */
#include "self-updater/InfoPlist.h"

#include "common/Errors.h"
#include "common/PropertyList.h"
#include "common/SafeFile.h"

#include <plist/plist.h>

#include <cstdlib>

namespace tavro {

std::optional<InfoPlist> InfoPlist::parse(const QByteArray &bytes) {
    const PropertyList::Root root = PropertyList::parse(bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return std::nullopt;
    InfoPlist info;
    PropertyList::forEachEntry(root.get(), [&info](const char *key, void *value) {
        std::optional<QString> text;
        if (value && plist_get_node_type(value) == PLIST_STRING) {
            char *chars = nullptr;
            plist_get_string_val(value, &chars);
            text = QString::fromUtf8(chars ? chars : "");
            // libplist hands over a newly allocated C string, so it is freed once QString has its
            // own copy.
            std::free(chars);
        }
        info.values_.insert(QString::fromUtf8(key), text);
    });
    return info;
}

std::optional<InfoPlist> InfoPlist::read(const QString &app) {
    QByteArray bytes;
    try {
        bytes = SafeFile::readBounded(app + QStringLiteral("/Info.plist"), 1024 * 1024);
    } catch (const PosixError &) {
        return std::nullopt;
    }
    return parse(bytes);
}

std::optional<QString> InfoPlist::text(const QString &key) const {
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    // A value that is not text gives nothing here too; contains tells it apart from a missing key.
    return *it;
}

} // namespace tavro
