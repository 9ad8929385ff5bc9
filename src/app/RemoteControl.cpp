/*
 * Exposes the running application on the session bus and sends command-line requests to it.
 * RemoteControlServer answers method calls on one object at names derived from the bundle
 * identifier, moves each call onto its own thread, and either replies at once or starts a
 * coroutine that replies after the model finishes the work. runRemoteCommand is the client side:
 * it checks that the name is registered, maps a request kind to a method name and a timeout,
 * blocks on the call and prints the reply. Most replies are a success flag and a text; Status
 * returns only a report and ShowPanel nothing.
 */
#include "app/RemoteControl.h"
#include "app/AppDelegate.h"
#include "app/UploadsRemoteControl.h"

#include "foundation/AppLogger.h"
#include "model/AppModel.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QRegularExpression>
#include <QThread>

namespace kestrova {

namespace {

constexpr int kStartTimeoutMs = 10 * 60 * 1000;   // the consent notice may wait for the user
constexpr int kStopTimeoutMs = 60 * 60 * 1000;    // finalising hours of audio takes a while
// The timeout for every command not given a longer one below.
constexpr int kQuickTimeoutMs = 25 * 1000;
constexpr int kSignInTimeoutMs = 60 * 1000;       // the local backend may be starting first

// Splits on dots, dropping empty parts, turns anything outside letters, digits and underscores
// into an underscore and prefixes elements that start with a digit: "org.kestrova.2nd-build" gives
// org, kestrova, _2nd_build. With no parts left the name is kestrova.
QStringList sanitizedElements(const QString& bundleIdentifier)
{
    static const QRegularExpression invalid(QStringLiteral("[^A-Za-z0-9_]"));
    QStringList elements;
    for (QString element : bundleIdentifier.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        element.replace(invalid, QStringLiteral("_"));
        if (element.at(0).isDigit())
            element.prepend(QLatin1Char('_'));
        elements << element;
    }
    if (elements.isEmpty())
        elements << QStringLiteral("kestrova");
    return elements;
}

// signedOut breaks out of the switch and ends on the signed-out text below.
QString accountStatusText(const AccountSession& account)
{
    switch (account.authState()) {
    case AuthState::signedIn:
        return account.signedInEmail().isEmpty() ? QStringLiteral("signed in")
                                                 : QStringLiteral("signed in as ") + account.signedInEmail();
    case AuthState::reauthRequired:
        return QStringLiteral("re-authentication required (run: kestrova sign-in)");
    case AuthState::authPending:
        return QStringLiteral("signing in (finish in the browser)");
    case AuthState::signedOut:
        break;
    }
    return QStringLiteral("signed out (run: kestrova sign-in)");
}

// Checked in this order, so a model both recording and processing reports recording.
QString stateName(const AppModel& model)
{
    if (model.isRecording())
        return QStringLiteral("recording");
    if (model.isProcessing())
        return QStringLiteral("processing");
    if (model.isStartingRecording())
        return QStringLiteral("starting");
    return QStringLiteral("idle");
}

// The model may be destroyed while a recording call is awaited, so each outcome is read through
// the QPointer, and a gone model reports false with a quitting text.
QCoro::Task<> replyWhenDone(QPointer<AppModel> model, QDBusConnection bus, QDBusMessage message, QString member)
{
    bool success = false;
    // Stopping when not recording answers false at once, without calling the model.
    if (member == QLatin1String("StopRecording") && model && !model->isRecording()) {
        bus.send(message.createReply(QVariantList{false, QStringLiteral("Kestrova is not recording.")}));
        co_return;
    }
    if (model) {
        if (member == QLatin1String("ToggleRecording")) {
            const bool wasRecording = model->isRecording();
            co_await model->toggleRecording();
            // Toggling succeeds when the recording state flipped: from recording it must have
            // stopped, from idle it must have started.
            success = model && (wasRecording ? !model->isRecording() : model->isRecording());
        } else if (member == QLatin1String("StartRecording")) {
            if (model->isRecording()) {
                // Already recording counts as success and does not start again.
                bus.send(message.createReply(QVariantList{true, model->statusLine()}));
                co_return;
            }
            co_await model->startRecording();
            success = model && model->isRecording();
        } else {
            co_await model->stopRecording(RecordingStopReason::manual);
            // Stopping is judged by the status line: one starting "Recording stopped with error"
            // means false.
            success = model && !model->statusLine().startsWith(QStringLiteral("Recording stopped with error"));
        }
    }
    const QString text = model ? model->statusLine() : QStringLiteral("Kestrova is quitting.");
    bus.send(message.createReply(QVariantList{success, text}));
}

// CheckForUpdates answers with the check's outcome; ContactSupport with the status line.
QCoro::Task<> replyAfterUpdateOrSupport(QPointer<AppModel> model, QDBusConnection bus, QDBusMessage message, QString member)
{
    // After contacting support, success only says whether the model still exists.
    if (member == QLatin1String("ContactSupport")) {
        QPointer<SupportFlow> support(model->support());
        co_await support->contactSupport(QStringLiteral("command-line"));
        bus.send(message.createReply(
            QVariantList{bool(model), model ? model->statusLine() : QStringLiteral("Kestrova is quitting.")}));
        co_return;
    }
    QPointer<UpdateFlow> updates(model->updates());
    // A check already running answers false rather than starting a second; after the check the
    // update message wins over the availability text, and success means the check did not fail.
    if (updates->isCheckingForUpdates()) {
        bus.send(message.createReply(QVariantList{false, QStringLiteral("An update check is already running.")}));
        co_return;
    }
    co_await updates->performUpdateCheck(true);
    if (!updates) {
        bus.send(message.createReply(QVariantList{false, QStringLiteral("Kestrova is quitting.")}));
        co_return;
    }
    const QString text = updates->appUpdateMessage().isEmpty() ? updates->appUpdateAvailabilityText()
                                                                : updates->appUpdateMessage();
    bus.send(message.createReply(QVariantList{!updates->lastCheckFailed(), text}));
}

// Replies once the sign-in page is open, or with the status line saying why it is not.
QCoro::Task<> replyAfterSignInStarted(QPointer<AppModel> model, QDBusConnection bus, QDBusMessage message)
{
    QPointer<AccountSession> account(model->account());
    const QUrl opened = co_await account->continueInBrowserWhenServiceAnswers();
    if (!model) {
        bus.send(message.createReply(QVariantList{false, QStringLiteral("Kestrova is quitting.")}));
        co_return;
    }
    // An empty URL means the page was not opened; the status line then gives the reason.
    bus.send(message.createReply(opened.isEmpty()
            ? QVariantList{false, model->statusLine()}
            : QVariantList{true, QStringLiteral("Opened the sign-in page in the browser: ") + opened.toString(QUrl::FullyEncoded)}));
}

} // namespace

// For "org.kestrova.app": service org.kestrova.app, path /org/kestrova/app, interface
// org.kestrova.app.RemoteControl.
RemoteControlNames RemoteControlNames::forBundleIdentifier(const QString& bundleIdentifier)
{
    const QStringList elements = sanitizedElements(bundleIdentifier);
    RemoteControlNames names;
    names.service = elements.join(QLatin1Char('.'));
    names.path = QLatin1Char('/') + elements.join(QLatin1Char('/'));
    names.interface = names.service + QStringLiteral(".RemoteControl");
    return names;
}

// Builds the Status report one line per item; the Prompt and Recording for lines appear only when
// the model has a prompt or an elapsed time, and the upload queue report follows the pending
// count.
QString remoteStatusReport(const AppModel& model)
{
    QString report;
    QTextStream out(&report);
    out << "State: " << stateName(model) << '\n';
    out << "Status: " << model.statusLine() << '\n';
    if (const auto prompt = model.actionOverlayPrompt())
        out << "Prompt: " << prompt->title() << " - " << prompt->detail() << " [" << prompt->primaryActionTitle() << " / "
            << prompt->secondaryActionTitle() << "]\n";
    if (const auto elapsed = model.recordingElapsedSeconds())
        out << "Recording for: " << qint64(*elapsed) << " s\n";
    out << "Account: " << accountStatusText(*model.account()) << '\n';
    out << "Pending uploads: " << model.pendingUploadCount();
    const QString summary = model.pendingUploadsStatusSummary();
    if (!summary.isEmpty())
        out << " (" << summary << ')';
    out << '\n';
    out << uploadQueueReport(*model.uploads());
    return report;
}

RemoteControlServer::RemoteControlServer(AppModel* model, RemoteControlNames names, QObject* parent)
    : QDBusVirtualObject(parent)
    , m_model(model)
    , m_names(std::move(names))
{
}

RemoteControlServer::~RemoteControlServer()
{
    // m_bus is set only by a successful registerOn, so a server never registered removes nothing.
    if (m_bus) {
        m_bus->unregisterService(m_names.service);
        m_bus->unregisterObject(m_names.path);
    }
}

// error must point to a string; it is written on each failure. The object is registered before the
// name and unregistered again when the name is taken, so a failure leaves nothing behind; m_bus is
// kept only on success, for the destructor.
bool RemoteControlServer::registerOn(QDBusConnection bus, QString* error)
{
    if (!bus.isConnected()) {
        *error = QStringLiteral("No session bus: ") + bus.lastError().message();
        return false;
    }
    if (!bus.registerVirtualObject(m_names.path, this, QDBusConnection::SingleNode)) {
        *error = QStringLiteral("Cannot register ") + m_names.path + QStringLiteral(": ") + bus.lastError().message();
        return false;
    }
    if (!bus.registerService(m_names.service)) {
        *error = QStringLiteral("The name ") + m_names.service + QStringLiteral(" is taken: ") + bus.lastError().message();
        bus.unregisterObject(m_names.path);
        return false;
    }
    m_bus = bus;
    return true;
}

bool RemoteControlServer::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    // Signals and other messages go to other handlers; calls with no interface are taken as this
    // one's.
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    if (!message.interface().isEmpty() && message.interface() != m_names.interface)
        return false;
    // The model lives on the main thread; never touch it from the bus's thread.
    if (QThread::currentThread() != thread()) {
        // Copies of the message and connection are run again on this object's thread; returning
        // true now claims the call, and the queued run sends the reply.
        QMetaObject::invokeMethod(this, [this, message, connection] { handleMessage(message, connection); },
            Qt::QueuedConnection);
        return true;
    }
    const QString member = message.member();
    QDBusConnection bus = connection;
    if (!m_model) {
        bus.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("Kestrova is quitting.")));
        return true;
    }
    // Each member is matched only with the argument list it expects; a known name with other
    // arguments falls through to the unknown-method error.
    if (member == QLatin1String("Status") && message.arguments().isEmpty()) {
        bus.send(message.createReply(remoteStatusReport(*m_model)));
        return true;
    }
    if (member == QLatin1String("ShowPanel") && message.arguments().isEmpty()) {
        if (onShowPanel)
            onShowPanel();
        bus.send(message.createReply());
        return true;
    }
    if (member == QLatin1String("OpenURL") && message.arguments().size() == 1
        && message.arguments().first().userType() == QMetaType::QString) {
        // Every address goes the way an opened one goes; the model says what it made of it.
        const AuthCallbackOutcome outcome = AppDelegate::openURL(message.arguments().first().toString());
        bus.send(message.createReply(QVariantList{outcome.accepted,
            (outcome.accepted ? QStringLiteral("Address taken: ") : QStringLiteral("Address refused: ")) + outcome.message}));
        return true;
    }
    if (member == QLatin1String("SignIn") && message.arguments().isEmpty()) {
        // The coroutines are started and not awaited: handleMessage returns while they run, and
        // each sends its own reply.
        replyAfterSignInStarted(m_model, bus, message);
        return true;
    }
    if (member == QLatin1String("SignOut") && message.arguments().isEmpty()) {
        // SignOut replies true at once with whatever status line follows.
        m_model->account()->signOut();
        bus.send(message.createReply(QVariantList{true, m_model->statusLine()}));
        return true;
    }
    if (member == QLatin1String("RetryUploads") && message.arguments().isEmpty()) {
        replyAfterUploadRetry(m_model->uploads(), bus, message);
        return true;
    }
    if ((member == QLatin1String("ToggleRecording") || member == QLatin1String("StartRecording")
            || member == QLatin1String("StopRecording"))
        && message.arguments().isEmpty()) {
        replyWhenDone(m_model, bus, message, member);
        return true;
    }
    if ((member == QLatin1String("CheckForUpdates") || member == QLatin1String("ContactSupport"))
        && message.arguments().isEmpty()) {
        replyAfterUpdateOrSupport(m_model, bus, message, member);
        return true;
    }
    bus.send(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No method ") + member));
    return true;
}

// The description is written by hand and lists the members handleMessage serves, with the (b, s)
// replies of most and ShowPanel's empty one.
QString RemoteControlServer::introspect(const QString&) const
{
    return QStringLiteral(
        "<interface name=\"%1\">"
        "<method name=\"ToggleRecording\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"StartRecording\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"StopRecording\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"Status\"><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"SignIn\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"SignOut\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"RetryUploads\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"CheckForUpdates\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"ContactSupport\"><arg type=\"b\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"ShowPanel\"/>"
        "<method name=\"OpenURL\"><arg name=\"url\" type=\"s\" direction=\"in\"/><arg type=\"b\" direction=\"out\"/>"
        "<arg type=\"s\" direction=\"out\"/></method>"
        "</interface>")
        .arg(m_names.interface);
}

bool isRemoteInstanceRunning(const QDBusConnection& bus, const RemoteControlNames& names)
{
    // Running means the session bus is connected and reports the service name as registered.
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(names.service).value();
}

// Exit status 0 on success; 1 when the application does not run, the call brings no reply message,
// or the reply says false; kUsageExitCode for a request kind with no method.
int runRemoteCommand(const CommandLineRequest& request, const QDBusConnection& bus, const RemoteControlNames& names,
    QTextStream& out, QTextStream& err)
{
    if (!isRemoteInstanceRunning(bus, names)) {
        err << "Kestrova is not running. Start it first (for example: kestrova --headless)." << Qt::endl;
        return 1;
    }
    QString member;
    // Each kind picks its timeout: recording stops and upload retries may take an hour, starts and
    // update checks ten minutes, sign-in a minute, the rest 25 seconds.
    int timeout = kQuickTimeoutMs;
    QVariantList arguments;
    switch (request.kind) {
    case CommandLineRequest::Kind::ToggleRecording:
        member = QStringLiteral("ToggleRecording");
        timeout = kStopTimeoutMs;
        break;
    case CommandLineRequest::Kind::StartRecording:
        member = QStringLiteral("StartRecording");
        timeout = kStartTimeoutMs;
        break;
    case CommandLineRequest::Kind::StopRecording:
        member = QStringLiteral("StopRecording");
        timeout = kStopTimeoutMs;
        break;
    case CommandLineRequest::Kind::Status:
        member = QStringLiteral("Status");
        break;
    case CommandLineRequest::Kind::SignIn:
        member = QStringLiteral("SignIn");
        timeout = kSignInTimeoutMs;
        break;
    case CommandLineRequest::Kind::SignOut:
        member = QStringLiteral("SignOut");
        break;
    case CommandLineRequest::Kind::RetryUploads:
        member = QStringLiteral("RetryUploads");
        timeout = kStopTimeoutMs; // a pass uploads whole recordings
        break;
    case CommandLineRequest::Kind::CheckForUpdates:
        member = QStringLiteral("CheckForUpdates");
        timeout = kStartTimeoutMs; // the alert may wait for the user, then the download
        break;
    case CommandLineRequest::Kind::ContactSupport:
        member = QStringLiteral("ContactSupport");
        break;
    case CommandLineRequest::Kind::OpenURL:
        member = QStringLiteral("OpenURL");
        arguments << request.address;
        break;
    default:
        err << "Nothing to send." << Qt::endl;
        return kUsageExitCode;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(names.service, names.path, names.interface, member);
    call.setArguments(arguments);
    // Blocks for at most the timeout; an error reply or a timeout gives a message that is not
    // ReplyMessage.
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeout);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        err << "Kestrova did not answer: " << reply.errorMessage() << Qt::endl;
        return 1;
    }
    const QVariantList values = reply.arguments();
    if (member == QLatin1String("Status")) {
        // The report is written without an added newline and flushed.
        out << values.value(0).toString();
        out.flush();
        return 0;
    }
    const bool success = values.value(0).toBool();
    (success ? out : err) << values.value(1).toString() << Qt::endl;
    return success ? 0 : 1;
}

} // namespace kestrova
