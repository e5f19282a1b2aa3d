#pragma once
// The newest published release of an application, as the maker's release feed announces it: one
// JSON object per product at <feed host>/<product>/latest.json with "version", "url", "notes" and
// "sha256". Nothing reaches the update checker unvalidated: a release whose version can't be
// compared, whose archive lies outside the download host's folder for that product and version, or
// whose checksum is malformed is refused as a whole.
#include "common/Async.h"
#include "common/Cancellation.h"
#include "common/Errors.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

namespace tavro {

struct PublicAppRelease {
    QString version;              // 1 to 4 decimal numbers separated by "."
    QUrl url;                     // the update archive, a zip file on the download host
    std::optional<QString> notes; // release notes for the offer; absent or null means none
    QString sha256;               // 64 hexadecimal digits, in the case they were published in

    // A failure to read the feed document as a release: not JSON, not an object, a required key
    // missing or null, a value of the wrong type, or a "url" that is no URL.
    class DecodingError : public UserFacingError {
    public:
        enum class Kind { dataCorrupted, keyNotFound, valueNotFound, typeMismatch };
        DecodingError(Kind kind, QString key);
        Kind kind() const noexcept { return kind_; }
        // The member at fault ("version", ...); empty for the document as a whole.
        const QString &key() const noexcept { return key_; }

    private:
        Kind kind_;
        QString key_;
    };

    using VersionParts = std::array<qint64, 4>;

    // Asks the release feed for the product's newest release and validates it.
    // Transport failures (URLError, CancellationError) pass unchanged; a status other than 200, a
    // redirected answer or a body of 64,000 bytes or more gives TavroSelfUpdaterError::download;
    // decode's errors pass unchanged.
    static Task<PublicAppRelease> fetch(QString product, CancellationToken token);

    // Reads a feed document. Throws DecodingError when it isn't a release description and
    // TavroManagedInstallError::invalidRelease when the release fails validation.
    static PublicAppRelease decode(const QByteArray &body, const QString &product);

    // A version text as exactly four non-negative numbers ("1.2" gives 1, 2, 0, 0), or nothing when
    // it isn't 1 to 4 pieces of ASCII digits separated by "." that each fit in 64 bits. For the
    // update checker's use only.
    static std::optional<VersionParts> versionParts(const QString &text);

    // True when `release` is a newer version than `installed`: the first differing number decides.
    static bool isNewer(const VersionParts &release, const VersionParts &installed) { return installed < release; }

    bool operator==(const PublicAppRelease &) const = default;
};

} // namespace tavro
