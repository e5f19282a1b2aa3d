#pragma once
// A stand-in for the desktop's disk service (UDisks2) on a private bus: drives and block devices
// under /org/freedesktop/UDisks2, listed by the object manager; it records the unmounts and
// ejects it is asked for and can refuse them.
//
//   test::PrivateBus bus(dir);
//   test::FakeDiskService service;
//   service.blocks.push_back({QStringLiteral("sr0"), "/dev/sr0", QStringLiteral("CDROM"), {{"/media/u/DATA"}}});
//   ASSERT_TRUE(service.serve(bus.connect(QStringLiteral("udisks"))));
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro::test {

class FakeDiskService : public QDBusVirtualObject {
    Q_OBJECT
public:
    static const QString name; // "org.freedesktop.UDisks2"

    struct Block {
        QString id;       // object "/org/freedesktop/UDisks2/block_devices/<id>" (letters, digits, _)
        QByteArray device; // Block.Device, without the closing zero byte
        QString drive;    // object "/org/freedesktop/UDisks2/drives/<drive>"; empty: none ("/")
        // With a value, the object has the Filesystem interface with these mount points.
        std::optional<QList<QByteArray>> mountPoints;
        QByteArray preferredDevice; // Block.PreferredDevice; empty: the device
    };
    struct Call {
        QString member;     // "Unmount" or "Eject"
        QString object;     // the object's path
        QVariantMap options;
    };

    std::vector<Block> blocks;
    std::vector<Call> calls;
    bool refuseUnmount = false;
    bool refuseEject = false;
    // Runs when an eject is granted, with the drive's id.
    std::function<void(const QString &drive)> onEject;
    // While set, unmounts and ejects wait unanswered, as while the service asks the user for
    // authorisation; release() answers them.
    std::atomic<bool> hold{false};
    int heldCalls() const;
    void release();

    static QString blockPath(const QString &id);
    static QString drivePath(const QString &id);

    // Registers the objects and the service's name on `connection`.
    bool serve(QDBusConnection connection);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    mutable std::mutex heldMutex_;
    std::vector<std::pair<QDBusMessage, QDBusConnection>> held_;
};

} // namespace tavro::test
