#pragma once
// The MusicBrainz reply model: the parts of the web service's JSON that editions are built from.
// Decoding is strict: a missing required key, a null in a required place, a value of the wrong
// JSON type or an identifier that is not a 36-character hyphenated UUID makes the whole reply
// undecodable. Optional keys may be missing or null. Unknown keys are ignored.
#include "metadata/AudioCDMetadata.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <stdexcept>
#include <vector>

namespace tavro {

// A disc-ID reply, and a release-search reply.
struct AudioCDMetadata::DiscLookup {
    // Why a reply could not be read, with the path of the offending value ("releases[0].id: ...").
    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // One entry of an artist credit. `name` is the entry's "name", or its artist's "name" when the
    // entry has none (search replies).
    struct Credit {
        QString name;
        std::optional<QString> joinphrase;
    };

    // One track of a medium.
    struct Song {
        qint64 position = 0;
        QString title;
        std::optional<std::vector<Credit>> artistCredit;
    };

    struct Medium {
        // One disc ID attached to a medium.
        struct Disc {
            QString id;
        };
        std::optional<qint64> position;
        std::optional<QString> format;
        std::optional<qint64> trackCount;
        std::optional<std::vector<Disc>> discs;
        std::optional<std::vector<Song>> tracks;
    };

    struct Release {
        struct Group {
            QUuid id;
            std::optional<QString> date; // "first-release-date"
        };
        struct LabelInfo {
            struct Label {
                QString name;
            };
            std::optional<Label> label;
            std::optional<QString> catalogNumber;
        };

        QUuid id;
        QString title;
        std::optional<QString> barcode;
        std::optional<QString> date;
        std::optional<QString> country;
        std::optional<QString> disambiguation;
        std::optional<std::vector<LabelInfo>> labelInfo;
        std::vector<Credit> artistCredit;
        std::vector<Medium> media;
        std::optional<Group> group;

        // Each credit's name followed by its join phrase, concatenated, not trimmed.
        QString artist() const;
        // Label names (catalogue numbers) of labelInfo: trimmed, blanks dropped, each once, sorted.
        QStringList labels() const;
        QStringList catalogNumbers() const;

        // This release's editions for the disc: with a disc ID, the media that list it; without,
        // the media whose format is absent or contains "CD". Either way only media whose track
        // positions, sorted, equal positions exactly. Media order is kept.
        std::vector<AudioCDMetadata> editions(const std::vector<int> &positions,
                                              const std::optional<QString> &discID) const;

        // A release-lookup reply: one release object at the top level. Throws DecodingError.
        static Release decode(const QByteArray &json);
        static Release decode(const QJsonObject &object, const QString &path = {});
    };

    std::vector<Release> releases;

    // Throws DecodingError.
    static DiscLookup decode(const QByteArray &json);
};

// Credits joined: each name followed by its join phrase (absent counts as empty).
QString joinedCredit(const std::vector<AudioCDMetadata::DiscLookup::Credit> &credits);

} // namespace tavro
