// A stand-in NetworkManager for tests: owns org.freedesktop.NetworkManager on
// the bus DBUS_SYSTEM_BUS_ADDRESS names, serves the manager's State and
// Connectivity properties, and changes them on command. Reads lines from
// standard input: "online", "offline"; prints "ready" once the name is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

namespace {

// Values the manager reports for State and Connectivity, in NetworkManager's own enumerations:
// online maps to connected-global with full connectivity, and offline maps to disconnected with no
// connectivity.
constexpr uint kConnectedGlobal = 70;
constexpr uint kDisconnected = 20;
constexpr uint kConnectivityFull = 4;
constexpr uint kConnectivityNone = 1;

// Exported with its Q_PROPERTYs as D-Bus properties and its public slots as methods. Every getter
// derives its answer from m_online alone.
class FakeManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint State READ state)
    Q_PROPERTY(uint Connectivity READ connectivity)
    Q_PROPERTY(QDBusObjectPath PrimaryConnection READ primaryConnection)
    Q_PROPERTY(QString PrimaryConnectionType READ primaryConnectionType)
    Q_PROPERTY(uint Metered READ metered)
public:
    uint state() const { return m_online ? kConnectedGlobal : kDisconnected; }
    uint connectivity() const { return m_online ? kConnectivityFull : kConnectivityNone; }
    QDBusObjectPath primaryConnection() const { return QDBusObjectPath(QStringLiteral("/")); }
    QString primaryConnectionType() const { return m_online ? QStringLiteral("802-3-ethernet") : QString(); }
    uint metered() const { return 0; }

    void setOnline(bool online)
    {
        // A repeated command changes nothing and emits no signal, so a client sees one
        // PropertiesChanged per real change.
        if (online == m_online)
            return;
        m_online = online;
        // Uses the standard PropertiesChanged shape: the interface name, a map of the changed
        // values and an empty list of invalidated names.
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/NetworkManager"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.NetworkManager")
               << QVariantMap{{QStringLiteral("State"), state()}, {QStringLiteral("Connectivity"), connectivity()}}
               << QStringList();
        QDBusConnection::systemBus().send(signal);
    }

public slots:
    // Exported through ExportAllSlots; it answers the current connectivity without probing
    // anything.
    uint CheckConnectivity() { return connectivity(); }

private:
    bool m_online = true;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FakeManager manager;
    // Set before registration so the first property read already sees offline.
    if (argc > 1 && qstrcmp(argv[1], "offline") == 0)
        manager.setOnline(false);
    QDBusConnection bus = QDBusConnection::systemBus();
    // The object is registered before the name is claimed, so properties are readable as soon as
    // the name appears. Any failure exits with status 1.
    if (!bus.isConnected()
        || !bus.registerObject(QStringLiteral("/org/freedesktop/NetworkManager"), &manager,
            QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.NetworkManager"))) {
        std::fprintf(stderr, "cannot serve NetworkManager on the bus\n");
        return 1;
    }
    // Flushed at once because stdout is a pipe to the test, which waits for this line before going
    // on.
    std::printf("ready\n");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64];
        // fgets fails at end of input, when the test closes its write channel, and that ends the
        // event loop. A line longer than the buffer is read in pieces, each taken as its own
        // command.
        if (!std::fgets(line, sizeof line, stdin)) {
            QCoreApplication::quit();
            return;
        }
        const QByteArray command = QByteArray(line).trimmed();
        if (command == "online")
            manager.setOnline(true);
        else if (command == "offline")
            manager.setOnline(false);
        // Every line is echoed, known or not, as an acknowledgement.
        std::printf("%s\n", command.constData());
        std::fflush(stdout);
    });
    return app.exec();
}

#include "FakeNetworkManager.moc"
