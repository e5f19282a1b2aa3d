/*
 * Answers D-Bus calls as a disk service whose whole object tree is one virtual object at the root
 * path. serve() puts it on a connection; from then on handleMessage picks an answer by path,
 * interface and member. Object listings are built from blocks on each request, so an unmount that
 * clears a block's mount points shows in the next listing. While hold is set, unmounts and ejects
 * are parked in held_ under heldMutex_, and release() feeds them through handleMessage again.
 */
#include "support/FakeDiskService.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include <set>
#include <utility>

namespace tavro::test {

namespace {

const QString root = QStringLiteral("/org/freedesktop/UDisks2");
const QString prefix = QStringLiteral("org.freedesktop.UDisks2.");

using Interfaces = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, Interfaces>;

// UDisks2 sends paths as byte arrays with a closing zero. The terminator QByteArray keeps
// internally is not part of its size, so it must be appended: "/dev/sr0" goes out as 9 bytes, not
// 8.
QByteArray zeroTerminated(QByteArray bytes) {
    bytes.append('\0');
    return bytes;
}

} // namespace

const QString FakeDiskService::name = QStringLiteral("org.freedesktop.UDisks2");

QString FakeDiskService::blockPath(const QString &id) { return root + QStringLiteral("/block_devices/") + id; }
QString FakeDiskService::drivePath(const QString &id) { return root + QStringLiteral("/drives/") + id; }

bool FakeDiskService::serve(QDBusConnection connection) {
    // QtDBus can only marshal these nested containers inside a QVariant once their types are
    // registered, so this comes before the first reply can be built.
    qDBusRegisterMetaType<QList<QByteArray>>();
    qDBusRegisterMetaType<Interfaces>();
    qDBusRegisterMetaType<ManagedObjects>();
    // SubPath routes calls for paths below the root here too, so blocks and drives need no objects
    // of their own. The name is claimed last: a client that sees it finds the tree already there,
    // and it is not claimed if the tree could not be registered.
    return connection.registerVirtualObject(root, this, QDBusConnection::SubPath) &&
           connection.registerService(name);
}

QString FakeDiskService::introspect(const QString &) const { return {}; }

int FakeDiskService::heldCalls() const {
    std::lock_guard lock(heldMutex_);
    return int(held_.size());
}

void FakeDiskService::release() {
    // Cleared before the replay, or handleMessage would park the same messages again.
    hold = false;
    std::vector<std::pair<QDBusMessage, QDBusConnection>> held;
    {
        std::lock_guard lock(heldMutex_);
        // The queue is emptied under the lock but replayed after it is released, because
        // handleMessage takes the same non-recursive mutex if hold has been set again meanwhile.
        held = std::exchange(held_, {});
    }
    for (const auto &[message, connection] : held)
        handleMessage(message, connection);
}

// Each path returns true, which tells Qt the message was dealt with, even when the answer is an
// error or is still held back.
bool FakeDiskService::handleMessage(const QDBusMessage &message, const QDBusConnection &connection) {
    QDBusConnection bus = connection;
    const QString path = message.path();
    auto reply = [&](QDBusMessage answer) {
        bus.send(answer);
        return true;
    };
    auto refuse = [&](const QString &error, const QString &text) {
        return reply(message.createErrorReply(prefix + QStringLiteral("Error.") + error, text));
    };

    if (path == root && message.interface() == QLatin1String("org.freedesktop.DBus.ObjectManager") &&
        message.member() == QLatin1String("GetManagedObjects")) {
        ManagedObjects objects;
        // A set, so that two blocks on one drive still yield a single drive object.
        std::set<QString> drives;
        for (const Block &block : blocks) {
            Interfaces interfaces;
            const QByteArray preferred = block.preferredDevice.isEmpty() ? block.device : block.preferredDevice;
            interfaces[prefix + QStringLiteral("Block")] = QVariantMap{
                {QStringLiteral("Device"), zeroTerminated(block.device)},
                {QStringLiteral("PreferredDevice"), zeroTerminated(preferred)},
                {QStringLiteral("Drive"),
                 QVariant::fromValue(QDBusObjectPath(block.drive.isEmpty() ? QStringLiteral("/") : drivePath(block.drive)))},
                {QStringLiteral("Size"), QVariant::fromValue(quint64(0))}};
            // An absent list and an empty one differ: without a value the block has no Filesystem
            // interface, while an empty list means a file system that is not mounted.
            if (block.mountPoints) {
                QList<QByteArray> mounts;
                for (const QByteArray &mount : *block.mountPoints)
                    mounts.push_back(zeroTerminated(mount));
                interfaces[prefix + QStringLiteral("Filesystem")] =
                    QVariantMap{{QStringLiteral("MountPoints"), QVariant::fromValue(mounts)}};
            }
            objects[QDBusObjectPath(blockPath(block.id))] = interfaces;
            if (!block.drive.isEmpty())
                drives.insert(block.drive);
        }
        for (const QString &drive : drives)
            objects[QDBusObjectPath(drivePath(drive))] =
                Interfaces{{prefix + QStringLiteral("Drive"), QVariantMap{{QStringLiteral("Ejectable"), true}}}};
        return reply(message.createReply(QVariant::fromValue(objects)));
    }

    // Judged without looking at the path, so a call on an unknown object is held too and gets its
    // error on release.
    const bool action = (message.interface() == prefix + QStringLiteral("Filesystem") &&
                         message.member() == QLatin1String("Unmount")) ||
                        (message.interface() == prefix + QStringLiteral("Drive") && message.member() == QLatin1String("Eject"));
    // A held call shows in heldCalls() but enters calls only when it is replayed. No reply is sent
    // here, so the caller keeps waiting.
    if (hold && action) {
        std::lock_guard lock(heldMutex_);
        held_.emplace_back(message, connection);
        return true;
    }
    // Both methods take the options map as their first argument. It arrives in marshalled form,
    // which qdbus_cast unpacks; a call without arguments is recorded with an empty map.
    const QVariantMap options =
        message.arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(message.arguments().constFirst());
    if (message.interface() == prefix + QStringLiteral("Filesystem") && message.member() == QLatin1String("Unmount")) {
        for (Block &block : blocks) {
            if (blockPath(block.id) != path || !block.mountPoints)
                continue;
            // Recorded before the refusals below, so a refused attempt counts as a call. A path
            // that matches no block with a file system is not recorded.
            calls.push_back({message.member(), path, options});
            if (refuseUnmount)
                return refuse(QStringLiteral("DeviceBusy"), QStringLiteral("target is busy"));
            if (block.mountPoints->isEmpty())
                return refuse(QStringLiteral("NotMounted"), QStringLiteral("not mounted"));
            // Empties the list but keeps the optional set: the Filesystem interface stays, and a
            // second unmount of this block gets NotMounted.
            block.mountPoints->clear();
            return reply(message.createReply());
        }
    }
    if (message.interface() == prefix + QStringLiteral("Drive") && message.member() == QLatin1String("Eject")) {
        // The first block on the drive settles the request and returns, so one eject makes one
        // entry in calls however many blocks share the drive.
        for (const Block &block : blocks) {
            if (block.drive.isEmpty() || drivePath(block.drive) != path)
                continue;
            calls.push_back({message.member(), path, options});
            if (refuseEject)
                return refuse(QStringLiteral("Failed"), QStringLiteral("Error ejecting"));
            // One mounted block is enough to refuse, even if it is not the block that matched the
            // path.
            for (const Block &other : blocks)
                if (other.drive == block.drive && other.mountPoints && !other.mountPoints->isEmpty())
                    return refuse(QStringLiteral("Failed"), QStringLiteral("Cannot eject drive in use"));
            // Runs before the reply is sent, so whatever the callback changes is in place when the
            // caller learns of the success.
            if (onEject)
                onEject(block.drive);
            return reply(message.createReply());
        }
    }
    return reply(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such method here")));
}

} // namespace tavro::test
