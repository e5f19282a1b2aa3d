#pragma once
// An application folder's Info.plist: the few text values the self-updater reads from it.
#include <QHash>
#include <QString>

#include <optional>

namespace tavro {

class InfoPlist {
public:
    // The property list "Info.plist" at the top of the application folder (XML or binary), read
    // only when it is a regular file (not a link) of at most 1 MiB holding a dictionary.
    static std::optional<InfoPlist> read(const QString &app);
    // Parses property-list bytes; nothing when they do not hold a dictionary.
    static std::optional<InfoPlist> parse(const QByteArray &bytes);

    // The value under key when it is text.
    std::optional<QString> text(const QString &key) const;
    bool contains(const QString &key) const { return values_.contains(key); }

private:
    // Text values as they are; other values are present with no text.
    QHash<QString, std::optional<QString>> values_;
};

} // namespace tavro
