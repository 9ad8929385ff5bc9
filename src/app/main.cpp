/*
 * Entry point: dispatches the finalize verb first, then parses the command line into help, a usage
 * error, a run of the application, an address to open, or a command sent to a running instance.
 * runApplication keeps a single instance per session bus: a second launch forwards its request or
 * asks the first for its panel, then exits. Otherwise it builds the model, the optional desktop
 * interface and the remote control server, queues the launch callbacks for the event loop, and
 * tears things down in a fixed order once the loop ends.
 */
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/DefaultDependencies.h"
#include "app/RemoteControl.h"
#include "foundation/AppConfiguration.h"
#include "foundation/AppLogger.h"
#include "foundation/StartupTrace.h"
#include "model/AppModel.h"
#include "platform/linux/SchemeHandlerRegistration.h"
#include "recording/FinalizeCommand.h"
#include "ui/DesktopInterface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrova;

namespace {

// A connected socket pair: the signal handler writes to the first end and a notifier watches the
// second, so quitting happens in the event loop rather than inside the handler.
int quitSignalFds[2] = {-1, -1};

void onQuitSignal(int)
{
    const char byte = 1;
    // Only write() is used here, as it is async-signal-safe; its result is not checked.
    [[maybe_unused]] const auto written = ::write(quitSignalFds[0], &byte, 1);
}

// SIGTERM and SIGINT end the event loop cleanly, so the log is flushed and the
// bus name released.
void installQuitSignals(QCoreApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quitSignalFds) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitSignalFds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] const auto got = ::read(quitSignalFds[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool hasDisplay()
{
    // The offscreen platform counts as a display, so the graphical interface can run without X11
    // or Wayland.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen");
}

// `openURL`: an address to hand over; it is forwarded to a running instance,
// or handled by this one once start-up is done.
int runApplication(int& argc, char** argv, const AppConfiguration& configuration, bool headless,
    const std::optional<CommandLineRequest>& openURL = std::nullopt)
{
    std::unique_ptr<QCoreApplication> app;
    if (headless) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        // Both choices are made before the QApplication is constructed.
        DesktopInterface::choosePlatform();
        DesktopInterface::chooseRenderer();
        auto gui = std::make_unique<QApplication>(argc, argv);
        // Closing the last window leaves the application running; it ends only through
        // QCoreApplication::quit.
        gui->setQuitOnLastWindowClosed(false);
        app = std::move(gui);
    }
    StartupTrace::mark("application object created");
    app->setApplicationName(configuration.appDisplayName);
    installQuitSignals(*app);

    QTextStream out(stdout);
    const RemoteControlNames names = RemoteControlNames::forBundleIdentifier(configuration.bundleIdentifier);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (isRemoteInstanceRunning(bus, names)) {
        if (openURL) {
            QTextStream err(stderr);
            // The address goes to the running instance, and its exit code becomes this process's.
            return runRemoteCommand(*openURL, bus, names, out, err);
        }
        // Starting it again brings up its panel (the only way in without a tray).
        bus.call(QDBusMessage::createMethodCall(names.service, names.path, names.interface, QStringLiteral("ShowPanel")),
            QDBus::Block, 2000);
        out << configuration.appDisplayName << " is already running." << Qt::endl;
        return 0;
    }

    StartupTrace::mark("session bus checked");
    AppLogger::setConfiguration(configuration);
    AppModelDependencies dependencies = makeDefaultAppModelDependencies(configuration, !headless);
    StartupTrace::mark("collaborators created");
    std::unique_ptr<DesktopInterface> desktop;
    if (!headless) {
        desktop = std::make_unique<DesktopInterface>(configuration);
        desktop->installInto(dependencies);
    }
    StartupTrace::mark("desktop interface created");
    auto model = std::make_unique<AppModel>(configuration, std::move(dependencies));
    StartupTrace::mark("model started");

    RemoteControlServer server(model.get(), names);
    QString error;
    if (!server.registerOn(bus, &error)) {
        // Registration can lose a race with an instance started after the check above; when the
        // name now has an owner, this process leaves as a second launch would. Any other failure
        // only disables remote control.
        if (isRemoteInstanceRunning(bus, names)) {
            out << configuration.appDisplayName << " is already running." << Qt::endl;
            return 0;
        }
        AppLogger::warn(AppLogger::Category::Lifecycle,
            QStringLiteral("Remote control is unavailable: ") + error);
    }
    StartupTrace::mark("remote control registered");

    // Sign-in callbacks reach this executable through the desktop's handler for the scheme.
    SchemeHandlerRegistration(configuration.bundleIdentifier, configuration.authCallbackURL.scheme(),
        QCoreApplication::applicationFilePath(), configuration.appDisplayName)
        .ensureRegistered();
    StartupTrace::mark("scheme handler registered");
    // Both run once the event loop does, in this order.
    QTimer::singleShot(0, model.get(), [] { AppDelegate::applicationDidFinishLaunching(); });
    if (openURL)
        QTimer::singleShot(0, model.get(), [address = openURL->address] { AppDelegate::openURL(address); });

    if (desktop) {
        const bool hasTray = QSystemTrayIcon::isSystemTrayAvailable();
        desktop->attach(model.get(), hasTray);
        server.onShowPanel = [&desktop] { desktop->showPanel(); };
        if (!hasTray)
            desktop->showPanel();
        StartupTrace::mark("interface attached");
    }
    QTimer::singleShot(0, [] { StartupTrace::mark("event loop running"); });

    const int status = app->exec();
    // onShowPanel captures `desktop` by reference, so it is cleared first; the desktop is then
    // destroyed before the model it was attached to, and the log is flushed last.
    server.onShowPanel = nullptr;
    desktop.reset();
    model.reset();
    AppLogger::flush();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    StartupTrace::mark("main");
    // Verbs of other subsystems that work without the application model are
    // dispatched here, before anything else starts.
    if (argc > 1 && qstrcmp(argv[1], "finalize") == 0) {
        QCoreApplication app(argc, argv);
        // Only the arguments after the program name and the verb are passed on.
        return runFinalizeCommand(QCoreApplication::arguments().mid(2));
    }

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString program = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();

    const AppConfiguration configuration = AppConfiguration::load();
    const CommandLineRequest request = parseCommandLine(arguments);
    QTextStream out(stdout);
    QTextStream err(stderr);

    switch (request.kind) {
    case CommandLineRequest::Kind::Invalid:
        err << request.error << "\n\n" << usageText(program);
        err.flush();
        return kUsageExitCode;
    case CommandLineRequest::Kind::Help:
        out << usageText(program);
        out.flush();
        return 0;
    case CommandLineRequest::Kind::Run:
        // A plain run is headless when asked for or when no display is found.
        return runApplication(argc, argv, configuration, request.headless || !hasDisplay());
    case CommandLineRequest::Kind::OpenURL:
        // An address to open ignores the headless flag and depends on the display alone.
        return runApplication(argc, argv, configuration, !hasDisplay(), request);
    default: {
        // Every other request is a remote command; it needs only a core application and the
        // session bus.
        QCoreApplication app(argc, argv);
        return runRemoteCommand(request, QDBusConnection::sessionBus(),
            RemoteControlNames::forBundleIdentifier(configuration.bundleIdentifier), out, err);
    }
    }
}
