#pragma once
// The self-updater's two error enumerations. Each case has one fixed message, which is what the
// user sees (describe() and errorDescription() give it). Both are UserFacingErrors, so code that
// shows errors needs nothing special; code that decides by case catches the type and reads code().
//
//   throw TavroSelfUpdaterError(TavroSelfUpdaterError::checksum);
//   catch (const TavroSelfUpdaterError &e) { if (e.code() == TavroSelfUpdaterError::download) ... }
#include "common/Errors.h"

#include <QString>

namespace tavro {

class TavroSelfUpdaterError : public UserFacingError {
public:
    enum Code {
        download,
        checksum,
        unpack,
        notFound,
        badSignature,
        wrongApp,
        readOnlyLocation,
    };

    explicit TavroSelfUpdaterError(Code code);
    Code code() const noexcept { return code_; }
    static QString message(Code code);

    bool operator==(const TavroSelfUpdaterError &other) const { return code_ == other.code_; }

private:
    Code code_;
};

class TavroManagedInstallError : public UserFacingError {
public:
    enum Code {
        invalidRelease,
        unsafeArchive,
        appRunning,
        appStore,
        destinationChanged,
        backupExists,
        busy,
        unsupportedSystem,
    };

    explicit TavroManagedInstallError(Code code);
    Code code() const noexcept { return code_; }
    static QString message(Code code);

    bool operator==(const TavroManagedInstallError &other) const { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace tavro
