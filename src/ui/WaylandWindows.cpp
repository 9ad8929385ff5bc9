/*
 * Helpers for running on Wayland and under sway. They choose the Qt platform, pin a window to a
 * fixed size so tiling compositors float it, and keep a QML window's height equal to its content.
 * They also ask sway, through its IPC socket, not to focus windows with a given title. The sway
 * exchange is a blocking single request, with a one-second limit on each of its steps.
 */
#include "ui/WaylandWindows.h"

#include "foundation/AppLogger.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWindow>
#include <cmath>

namespace kestrova {

namespace {
// Qt's own bound for a window that sets no maximum size.
constexpr int kNoSizeLimit = (1 << 24) - 1;
} // namespace

QByteArray preferredPlatform(const QByteArray& forced, const QByteArray& waylandDisplay, const QByteArray& sessionType)
{
    // A platform the user forced wins; the empty result leaves the choice to Qt.
    if (!forced.isEmpty())
        return {};
    // Either a Wayland display or a session type of "wayland" is enough to prefer Wayland.
    if (waylandDisplay.isEmpty() && sessionType != "wayland")
        return {};
    return QByteArrayLiteral("wayland;xcb");
}

bool isWaylandPlatform()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void setFixedSize(QWindow* window, const QSize& size)
{
    if (!window || size.isEmpty())
        return;
    // Unbounded first: the Wayland window clamps a new size to the old bounds.
    window->setMinimumSize(QSize(0, 0));
    window->setMaximumSize(QSize(kNoSizeLimit, kNoSizeLimit));
    window->resize(size);
    // Equal minimum and maximum are what mark the window as fixed-size.
    window->setMinimumSize(size);
    window->setMaximumSize(size);
}

void holdFixedSizeOfContent(QQuickWindow* window)
{
    QQuickItem* content = window ? window->contentItem()->childItems().value(0) : nullptr;
    if (!content)
        return;
    auto hold = [window, content] {
        // The width stays as it is and the height rounds up, so an implicit height of 120.3 holds
        // the window at 121.
        const QSize size(window->width(), int(std::ceil(content->implicitHeight())));
        // Only a real difference triggers a resize, so repeated signals with the same height cost
        // nothing.
        if (window->minimumSize() != size || window->maximumSize() != size || window->size() != size)
            setFixedSize(window, size);
    };
    // The window is the connection's context, so the connection ends when the window is destroyed.
    QObject::connect(content, &QQuickItem::implicitHeightChanged, window, hold);
    hold();
}

namespace {

// One request over sway's IPC: "i3-ipc", payload length and type (native byte
// order), the payload; the reply has the same header.
QByteArray swayRequest(const QByteArray& socketPath, quint32 type, const QByteArray& payload)
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromLocal8Bit(socketPath));
    if (!socket.waitForConnected(1000))
        return {};
    QByteArray message("i3-ipc");
    // The two header fields follow the 6-byte magic in native byte order. Type 0 here runs a
    // command.
    const quint32 header[2] = {quint32(payload.size()), type};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message.append(payload);
    socket.write(message);
    if (!socket.waitForBytesWritten(1000))
        return {};
    QByteArray reply;
    constexpr int headerSize = 6 + 8;
    // The loop reads until the 14-byte header is in, then until the payload length it states has
    // arrived. The length field is read only once 14 bytes are present.
    while (reply.size() < headerSize
        || reply.size() < headerSize + int(*reinterpret_cast<const quint32*>(reply.constData() + 6))) {
        if (!socket.waitForReadyRead(1000))
            return {};
        reply.append(socket.readAll());
    }
    return reply.mid(headerSize);
}

} // namespace

bool askSwayNotToFocus(const QString& title)
{
    const QByteArray socketPath = qgetenv("SWAYSOCK");
    if (socketPath.isEmpty() || !isWaylandPlatform())
        return false;
    // Criteria take regular expressions in double quotes.
    QString pattern;
    for (const QChar c : title) {
        // Double quotes are dropped, since they would end the quoted criterion.
        if (c == QLatin1Char('"'))
            continue;
        // Regular-expression metacharacters are escaped, so the title Note (1) becomes Note \(1\).
        if (QStringLiteral("\\^$.|?*+()[]{}").contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    // The anchors and the pid restrict the rule to this process's windows with exactly this title.
    const QString command = QStringLiteral("no_focus [pid=%1 title=\"^%2$\"]")
                                .arg(QCoreApplication::applicationPid())
                                .arg(pattern);
    const QByteArray reply = swayRequest(socketPath, 0, command.toUtf8());
    const QJsonArray results = QJsonDocument::fromJson(reply).array();
    // Sway replies with an array of results, and the first one's success field decides. An empty
    // or unreadable reply counts as refused.
    const bool accepted = !results.isEmpty() && results.first().toObject().value(QStringLiteral("success")).toBool();
    AppLogger::info(AppLogger::Category::Ui,
        QStringLiteral("Asked sway not to focus windows titled '%1': %2.")
            .arg(title, accepted ? QStringLiteral("accepted") : QStringLiteral("refused")));
    return accepted;
}

} // namespace kestrova
