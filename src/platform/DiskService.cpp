/*
 * Unmounts what is mounted from a drive and ejects its disc by asking UDisks2 over D-Bus. One
 * listing of the service's objects serves both steps: it is searched for the drive behind the
 * device path, then for the mounted file systems on that drive. Eject is sent only after each of
 * those unmounts succeeded. Each call blocks the calling thread until a reply or its time-out, and
 * every failure ends in a plain false.
 */
#include "platform/DiskService.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QVariantMap>

namespace tavro::platform::DiskService {

namespace {

const QString service = QStringLiteral("org.freedesktop.UDisks2");
const QString blockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString filesystemInterface = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString driveInterface = QStringLiteral("org.freedesktop.UDisks2.Drive");

// Listing answers at once; an unmount (writing back a file system) or an authorisation the
// user is asked for takes longer.
constexpr int listTimeoutMilliseconds = 10000;
constexpr int actionTimeoutMilliseconds = 120000;

using Interfaces = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, Interfaces>;

// A byte-string property ("ay", closed by a zero byte).
QByteArray bytesOf(const QVariant &value) {
    // The zero has to go before comparing: "/dev/sr0" with its closing byte is nine bytes long and
    // would never equal the eight of the encoded device path.
    QByteArray bytes = value.toByteArray();
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return bytes;
}

QDBusMessage call(const QDBusConnection &bus, const QString &path, const QString &interface, const QString &member,
                  const QVariantList &arguments, int timeout) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, member);
    message.setArguments(arguments);
    message.setInteractiveAuthorizationAllowed(true);
    // Errors and time-outs come back as a message of another type, so callers test for
    // ReplyMessage before they trust the content.
    return bus.call(message, QDBus::Block, timeout);
}

} // namespace

bool unmountAndEject(QDBusConnection bus, const QString &devicePath) {
    if (!bus.isConnected())
        return false;
    const QDBusMessage listing = call(bus, QStringLiteral("/org/freedesktop/UDisks2"),
                                      QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                      QStringLiteral("GetManagedObjects"), {}, listTimeoutMilliseconds);
    if (listing.type() != QDBusMessage::ReplyMessage || listing.arguments().isEmpty())
        return false;
    // Object path to interface name to properties. This is a snapshot: mounts made after the
    // listing are not seen below.
    const auto objects = qdbus_cast<ManagedObjects>(listing.arguments().constFirst());

    // The drive: that of the block device with our device path.
    const QByteArray device = QFile::encodeName(devicePath);
    QString drive;
    // Stops at the first block device that names a drive. Objects without the Block interface,
    // such as the drives themselves, give an empty map and are passed over.
    for (auto object = objects.cbegin(); object != objects.cend() && drive.isEmpty(); ++object) {
        const QVariantMap block = object->value(blockInterface);
        if (block.isEmpty())
            continue;
        if (bytesOf(block.value(QStringLiteral("Device"))) == device ||
            bytesOf(block.value(QStringLiteral("PreferredDevice"))) == device)
            drive = qdbus_cast<QDBusObjectPath>(block.value(QStringLiteral("Drive"))).path();
    }
    // UDisks2 gives "/" for a block device that belongs to no drive, so there is nothing to eject.
    if (drive.isEmpty() || drive == QLatin1String("/"))
        return false;

    // Interaction allowed: the service may ask the user to authorise what the user asked for.
    const QVariantList options = {QVariantMap{{QStringLiteral("auth.no_user_interaction"), false}}};
    // Looks at the whole drive and not just the device asked for, since a file system still
    // mounted from another of its block devices would keep the disc busy.
    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        const QVariantMap block = object->value(blockInterface);
        if (block.isEmpty() || !object->contains(filesystemInterface) ||
            qdbus_cast<QDBusObjectPath>(block.value(QStringLiteral("Drive"))).path() != drive)
            continue;
        const auto mountPoints =
            qdbus_cast<QList<QByteArray>>(object->value(filesystemInterface).value(QStringLiteral("MountPoints")));
        // Unmount on a file system that is not mounted answers with an error, which would end the
        // whole operation before the eject.
        if (mountPoints.isEmpty())
            continue;
        const QDBusMessage unmounted = call(bus, object.key().path(), filesystemInterface, QStringLiteral("Unmount"),
                                            options, actionTimeoutMilliseconds);
        // Gives up at the first refusal, for example a file system in use. The disc stays in, and
        // file systems unmounted before this one are not mounted again.
        if (unmounted.type() != QDBusMessage::ReplyMessage)
            return false;
    }
    // Eject belongs to the drive object, so it goes to the path found above and not to the block
    // device.
    const QDBusMessage ejected =
        call(bus, drive, driveInterface, QStringLiteral("Eject"), options, actionTimeoutMilliseconds);
    return ejected.type() == QDBusMessage::ReplyMessage;
}

} // namespace tavro::platform::DiskService
