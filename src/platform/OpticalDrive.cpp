/*
 * Answers questions about a drive from its sysfs attributes and its device node. Attributes are
 * read through one helper, under the sysfs root in use at that moment. Probing goes through the
 * installed device access and repeats the whole question while the disc spins up.
 */
#include "platform/OpticalDrive.h"

#include "platform/CDTransport.h"

#include <QFile>
#include <QRegularExpression>

namespace tavro::platform::OpticalDrive {

namespace {

// A sysfs attribute without its closing line break; none when unreadable.
std::optional<QString> attribute(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.read(4096);
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

// None when the attribute is missing or no number, which leaves a probed medium valid but without
// an identity.
std::optional<quint64> diskSequence(const QString &name) {
    const auto text = attribute(system().sys + QStringLiteral("/block/") + name + QStringLiteral("/diskseq"));
    if (!text)
        return std::nullopt;
    bool ok = false;
    const quint64 value = text->trimmed().toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

} // namespace

std::optional<QString> wholeDiscName(const QString &source) {
    // \z matches only at the very end, whereas $ would also accept a closing line break.
    static const QRegularExpression pattern(QStringLiteral("\\A/dev/(sr[0-9]+)\\z"));
    const auto match = pattern.match(source);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

QString devicePath(const QString &name) { return QStringLiteral("/dev/") + name; }

std::optional<Inquiry> inquiry(const QString &name) {
    const QString device = system().sys + QStringLiteral("/block/") + name + QStringLiteral("/device/");
    auto vendor = attribute(device + QStringLiteral("vendor"));
    auto product = attribute(device + QStringLiteral("model"));
    // Both are needed: one unreadable attribute gives none, while an empty one still counts as an
    // answer.
    if (!vendor || !product)
        return std::nullopt;
    return Inquiry{*vendor, *product};
}

std::optional<Medium> probe(const QString &name) {
    // Each round opens the device again and starts with a fresh Medium, so status and sequence
    // number come from the same opening.
    auto ask = [&name]() -> std::optional<Medium> {
        Medium medium;
        const bool answered = deviceAccess()->withDrive(devicePath(name), [&](OpticalDeviceAccess::DriveStatus status) {
            medium.status = status;
            medium.diskSequence = diskSequence(name);
        });
        if (!answered)
            return std::nullopt;
        return medium;
    };
    // A disc spinning up is not a missing disc.
    return askUntilReady(system().readyWait, ask, [](const std::optional<Medium> &medium) {
        // Only "not ready" asks for another round; a device that gave no answer ends the wait at
        // once.
        return medium && medium->status == OpticalDeviceAccess::DriveStatus::notReady;
    });
}

} // namespace tavro::platform::OpticalDrive
