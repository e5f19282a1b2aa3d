/*
 * Turns each case of the two self-updater error types into the fixed sentence a user reads. The
 * constructors pass that sentence to the UserFacingError base and keep the case beside it, so text
 * and code come from the same argument. The switches have no default label, so compilers that warn
 * about unhandled enumerators can point out a new case without a sentence.
 */
#include "self-updater/TavroSelfUpdaterError.h"

namespace tavro {

QString TavroSelfUpdaterError::message(Code code) {
    switch (code) {
    case download: return QStringLiteral("The update could not be downloaded.");
    case checksum: return QStringLiteral("The downloaded update did not match its published checksum.");
    case unpack: return QStringLiteral("The downloaded update could not be opened.");
    case notFound: return QStringLiteral("The downloaded package did not contain the app.");
    case badSignature: return QStringLiteral("The update was not signed by Tavro Digital.");
    case wrongApp: return QStringLiteral("The downloaded update is for a different app or version.");
    case readOnlyLocation: return QStringLiteral("Move the app to Applications before updating.");
    }
    // Reached only by a value that names no case, such as an integer cast to Code; the text is
    // then empty.
    return {};
}

// The base is built before code_, so the sentence has to come from the parameter; message() is
// static and needs no finished object.
TavroSelfUpdaterError::TavroSelfUpdaterError(Code code) : UserFacingError(message(code)), code_(code) {}

QString TavroManagedInstallError::message(Code code) {
    switch (code) {
    case invalidRelease: return QStringLiteral("The release URL or checksum is not valid.");
    case unsafeArchive: return QStringLiteral("The download does not contain a safe app archive.");
    case appRunning: return QStringLiteral("Close the app before updating. Your work will not be interrupted.");
    case appStore: return QStringLiteral("This copy is managed by a package manager. Update it there.");
    case destinationChanged: return QStringLiteral("The installed app changed. Refresh and try again.");
    case backupExists:
        return QStringLiteral("A recovery backup already exists beside the app. Restore or move it before retrying.");
    case busy: return QStringLiteral("Another installation is already in progress.");
    case unsupportedSystem: return QStringLiteral("This release requires a newer version of the GNU C Library.");
    }
    return {};
}

TavroManagedInstallError::TavroManagedInstallError(Code code) : UserFacingError(message(code)), code_(code) {}

} // namespace tavro
