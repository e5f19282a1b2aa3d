#pragma once
// The three kinds of failure every subsystem throws.
//  - UserFacingError: one complete English sentence, shown to the user unchanged.
//  - PosixError: a device or file failure carrying an errno (EINVAL, EIO, ENODEV, ENXIO, ...).
//  - CancellationError: the standard cancellation; never shown to the user.
#include <QString>
#include <exception>
#include <string>
#include <system_error>

namespace tavro {

class UserFacingError : public std::exception {
public:
    explicit UserFacingError(QString message);
    const QString &message() const noexcept { return message_; }
    // The text for display: the message itself, nothing added.
    QString errorDescription() const { return message_; }
    const char *what() const noexcept override { return utf8_.c_str(); }
    bool operator==(const UserFacingError &other) const { return message_ == other.message_; }

private:
    QString message_;
    std::string utf8_;
};

class PosixError : public std::system_error {
public:
    // A code that is not a positive errno becomes EIO.
    explicit PosixError(int code);
    PosixError(int code, const std::string &context);
    int code() const noexcept { return std::system_error::code().value(); }
    // Throws PosixError(errno) when result is -1; returns result otherwise.
    static long check(long result);
    static long check(long result, const std::string &context);
};

class CancellationError : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled"; }
};

// True when the exception is the standard cancellation.
bool isCancellation(const std::exception_ptr &error) noexcept;
bool isCancellation(const std::exception &error) noexcept;

// A short English description of any error, for status lines:
// UserFacingError -> its message; PosixError -> strerror text; others -> what().
QString describe(const std::exception_ptr &error);
QString describe(const std::exception &error);

} // namespace tavro
