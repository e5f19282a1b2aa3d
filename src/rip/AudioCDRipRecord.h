#pragma once
// A verified rip as the history lists it, rebuilt from an album folder's "Rip Verification.txt".
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <vector>

namespace tavro {

struct AudioCDRipRecord {
    // One verified track: the unit in which the rip engine passes verified tracks around.
    struct VerifiedTrack {
        int number = 0;      // 1 to 99
        QString fileName;    // the FLAC file's name inside the album folder
        qint64 frames = 0;   // stereo sample frames
        QString pcmSHA256;   // 64 lowercase hexadecimal digits

        // Texts compare by canonical equivalence.
        bool operator==(const VerifiedTrack &other) const;

        // {"number", "fileName", "frames", "pcmSHA256"}, all four required when read.
        QJsonObject toJson() const;
        // Throws PosixError(EINVAL) when a key is missing, null or of the wrong type.
        static VerifiedTrack fromJson(const QJsonValue &value);
    };

    QString folder;                // the album folder: canonical absolute path; the record's identity
    QString title;                 // the report's second line
    QDateTime date;                // the report's modification time (UTC)
    int trackCount = 0;
    std::optional<QString> musicBrainzID;
    std::optional<QString> tocSHA256;   // 64 lowercase hexadecimal digits
    std::optional<QString> coverFile;   // "cover.jpg" or "cover.png"
    std::optional<QStringList> trackFiles;
    std::optional<QUuid> releaseID;
    std::optional<int> discNumber;      // 1 to 99
    std::optional<std::vector<VerifiedTrack>> verifiedTracks;

    // Over all fields; texts by canonical equivalence, the folder path exactly.
    bool operator==(const AudioCDRipRecord &other) const;

    // tocSHA256 as 32 bytes, to compare with a disc identity's table-of-contents digest.
    std::optional<QByteArray> tocDigest() const;
    // "12 tracks · Lossless FLAC".
    QString format() const;
    // Bytes as lowercase hexadecimal, two digits per byte, no separator.
    static QString tocHash(const QByteArray &bytes);

    // The record of one album folder, or none when its report is missing, linked, empty, too large,
    // malformed, or names a track file the folder does not hold as a non-empty regular file.
    // Blocking; never throws.
    static std::optional<AudioCDRipRecord> read(const QString &folder);
    // The records of the direct, non-hidden, non-linked subfolders of each folder, folder after
    // folder in listing order. Blocking; never throws.
    static std::vector<AudioCDRipRecord> scan(const QStringList &folders);

    // The JSON form of the history file: keys are the field names, absent optionals left out,
    // "folder" an absolute file URL string, "date" seconds since 2001-01-01 UTC, "releaseID" the
    // upper-case UUID text.
    QJsonObject toJson() const;
    // Throws PosixError(EINVAL) when "folder", "title", "date" or "trackCount" is missing or of the
    // wrong type, or a "verifiedTracks" entry is malformed. Other optionals that are missing, null
    // or unreadable are absent.
    static AudioCDRipRecord fromJson(const QJsonValue &value);
    // Reads the record whose JSON form starts at `start` in `text` straight from the text into
    // `record` (as default-constructed) when it has the shape toJson() gives it (keys in any order,
    // white space allowed), and sets `end` past it. False when it has any other shape or does not
    // decode, `record` then in no particular state: fromJson judges it. Where this reads a record,
    // fromJson of the parsed object reads the same.
    static bool fromJsonText(QByteArrayView text, qsizetype start, qsizetype &end, AudioCDRipRecord &record);
    // The keys of the JSON form; the object of a record begins with one of them.
    static const QList<QByteArray> &jsonKeys();
    // Whether an object has every key that fromJson needs, those of its verified tracks included,
    // none of them null.
    static bool hasRequiredJsonKeys(const QJsonObject &object);
    // Whether the verified tracks agree with each other and with the record, as in every record
    // that read() makes: numbers from 1 to 99 rising, no more of them than trackCount, each file
    // name beginning with its number as two digits and a blank, each digest 64 lowercase
    // hexadecimal digits, and trackFiles naming the same files in the same order (the two are
    // present together or not at all).
    bool tracksAgree() const;
    static QJsonArray toJson(const std::vector<AudioCDRipRecord> &records);
    // The compact JSON text of that array, formed record by record: the whole array as one document
    // takes several times the text's memory.
    static QByteArray toJsonText(const std::vector<AudioCDRipRecord> &records);
    // A JSON array of records; throws PosixError(EINVAL) when it is not an array or a record fails.
    static std::vector<AudioCDRipRecord> fromJsonArray(const QJsonValue &value);
};

} // namespace tavro
