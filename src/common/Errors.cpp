/*
 * Builds the error types and turns any caught error into a yes/no on cancellation or a line of
 * text. The exception_ptr overloads rethrow inside a try block, the only portable way to see the
 * type, and return the answer without letting the error escape.
 */
#include "common/Errors.h"

#include <cerrno>
#include <cstring>

namespace tavro {

// Converted once and stored, so the pointer what() returns stays valid as long as the object; it
// reads message_, since the parameter has been moved from.
UserFacingError::UserFacingError(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}

// For example, 0 or -22 becomes EIO, while 22 stays 22.
static int sanitize(int code) { return code > 0 ? code : EIO; }

PosixError::PosixError(int code) : std::system_error(sanitize(code), std::generic_category()) {}
PosixError::PosixError(int code, const std::string &context)
    : std::system_error(sanitize(code), std::generic_category(), context) {}

long PosixError::check(long result) {
    // Only -1 means failure; other negative results are returned.
    if (result == -1)
        throw PosixError(errno);
    return result;
}

long PosixError::check(long result, const std::string &context) {
    if (result == -1)
        throw PosixError(errno, context);
    return result;
}

bool isCancellation(const std::exception_ptr &error) noexcept {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception &error) noexcept {
    return dynamic_cast<const CancellationError *>(&error) != nullptr;
}

QString describe(const std::exception &error) {
    if (auto user = dynamic_cast<const UserFacingError *>(&error))
        return user->message();
    // Uses the bare errno text, because what() would also include the context string.
    if (auto posix = dynamic_cast<const PosixError *>(&error))
        return QString::fromLocal8Bit(std::strerror(posix->code())) + QLatin1Char('.');
    return QString::fromUtf8(error.what());
}

QString describe(const std::exception_ptr &error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return describe(e);
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

} // namespace tavro
