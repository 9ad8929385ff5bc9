#include "app/LocalBackend.h"

#include "foundation/AppLogger.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrova {

namespace {

const char* const kProgramName = "kestrova-devstack";
// The first line the backend prints once both ports listen.
const QByteArray kListeningLine = QByteArrayLiteral("kestrova-devstack: auth and backend on ");
constexpr int kProbeTimeoutMs = 2000;

QString withoutTrailingSlash(const QUrl& url)
{
    QString text = url.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

void logInfo(const QString& message) { AppLogger::info(AppLogger::Category::Lifecycle, message); }

} // namespace

std::optional<LocalBackendOptions> localBackendOptions(const AppConfiguration& configuration,
    const QString& applicationDirectory)
{
    if (withoutTrailingSlash(configuration.supabaseURL) != QLatin1String("http://127.0.0.1:54321")
        || withoutTrailingSlash(configuration.backendBaseURL) != QLatin1String("http://127.0.0.1:54321/functions/v1"))
        return std::nullopt;
    LocalBackendOptions options;
    const QDir here(applicationDirectory);
    options.searchedPrograms = {
        QDir::cleanPath(here.filePath(QStringLiteral("../lib/kestrova/")) + QLatin1Char('/') + QLatin1String(kProgramName)),
        QDir::cleanPath(here.filePath(QStringLiteral("../../tools/devstack/")) + QLatin1Char('/') + QLatin1String(kProgramName)),
    };
    for (const QString& candidate : options.searchedPrograms) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) {
            options.program = candidate;
            break;
        }
    }
    options.dataDirectory = QDir(configuration.appSupportDirectory()).filePath(QStringLiteral("local-backend"));
    options.extraArguments = {QStringLiteral("--anon-key"), configuration.supabaseAnonKey, QStringLiteral("--callback-url"),
        configuration.authCallbackURL.toString(QUrl::FullyEncoded), QStringLiteral("--quiet"),
        QStringLiteral("--no-admin")};
    // Flags a developer adds for a run (shorter token lifetimes, a published update).
    const QString developerFlags = qEnvironmentVariable("KESTROVA_DEVSTACK_FLAGS").trimmed();
    if (!developerFlags.isEmpty())
        options.extraArguments += developerFlags.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return options;
}

LocalBackend::LocalBackend(LocalBackendOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

LocalBackend::~LocalBackend()
{
    stop();
}

qint64 LocalBackend::processId() const
{
    return m_process && m_process->state() == QProcess::Running ? m_process->processId() : 0;
}

QString LocalBackend::address(quint16 port) const
{
    return QStringLiteral("http://%1:%2").arg(m_options.host).arg(port);
}

QCoro::Task<std::optional<QString>> LocalBackend::ensureAnswering()
{
    if (m_state == State::idle || m_state == State::failed)
        beginStart();
    QPointer<LocalBackend> self(this);
    while (self && m_state == State::starting)
        co_await qCoro(this, &LocalBackend::settled);
    if (!self)
        co_return QStringLiteral("the application is quitting");
    if (m_state == State::answering)
        co_return std::nullopt;
    co_return QString(m_failure);
}

void LocalBackend::beginStart()
{
    m_state = State::starting;
    m_failure.clear();
    // Whatever already answers there is used as it is: another session's
    // backend, or a developer's own stack.
    auto* probe = new QTcpSocket(this);
    m_probe = probe;
    auto* probeTimer = new QTimer(probe);
    probeTimer->setSingleShot(true);
    connect(probe, &QTcpSocket::connected, this, [this, probe, probeTimer] {
        probeTimer->stop();
        probe->deleteLater();
        succeed(QStringLiteral("Using the Kestrova service already answering at %1.").arg(address(m_options.port)));
    });
    connect(probe, &QTcpSocket::errorOccurred, this, [this, probe, probeTimer] {
        probeTimer->stop();
        probe->disconnect(this);
        probe->deleteLater();
        launch();
    });
    connect(probeTimer, &QTimer::timeout, this, [this, probe] {
        probe->disconnect(this);
        probe->deleteLater();
        launch();
    });
    probeTimer->start(kProbeTimeoutMs);
    probe->connectToHost(m_options.host, m_options.port);
}

void LocalBackend::launch()
{
    if (m_options.program.isEmpty()) {
        fail(QStringLiteral("%1 is not installed (looked for %2)")
                 .arg(QLatin1String(kProgramName), m_options.searchedPrograms.join(QStringLiteral(", "))));
        return;
    }
    // The user's own folder: accounts, recordings and transcripts of the local service.
    if (!QDir().mkpath(m_options.dataDirectory)) {
        fail(QStringLiteral("cannot create folder %1").arg(m_options.dataDirectory));
        return;
    }
    QFile::setPermissions(m_options.dataDirectory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    auto* process = new QProcess(this);
    m_process = process;
    m_output.clear();
    process->setProgram(m_options.program);
    process->setArguments(QStringList{QStringLiteral("--data-dir"), m_options.dataDirectory, QStringLiteral("--host"),
                              m_options.host, QStringLiteral("--port"), QString::number(m_options.port),
                              QStringLiteral("--web-port"), QString::number(m_options.webPort)}
        + m_options.extraArguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QDir(m_options.dataDirectory).filePath(QStringLiteral("backend.log")));
    // The child ends with this process, even when this one is killed.
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
    });
    connect(process, &QProcess::readyReadStandardOutput, this, &LocalBackend::handleOutput);
    connect(process, &QProcess::finished, this, &LocalBackend::handleFinished);
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && m_state == State::starting)
            fail(process->errorString());
    });

    if (!m_deadline) {
        m_deadline = new QTimer(this);
        m_deadline->setSingleShot(true);
        connect(m_deadline, &QTimer::timeout, this, [this] {
            if (m_state != State::starting)
                return;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_options.startTimeout).count();
            stop();
            fail(QStringLiteral("no answer at %1 after %2 s").arg(address(m_options.port)).arg(seconds));
        });
    }
    m_deadline->start(m_options.startTimeout);

    logInfo(QStringLiteral("Starting the local Kestrova service: %1 on %2 and %3, data in %4.")
                .arg(m_options.program, address(m_options.port), address(m_options.webPort), m_options.dataDirectory));
    if (onProgress)
        onProgress(Progress::starting, QString());
    process->start();
}

void LocalBackend::handleOutput()
{
    if (!m_process)
        return;
    const QByteArray output = m_process->readAllStandardOutput();
    if (m_state != State::starting)
        return;
    m_output += output;
    if (!m_output.contains(kListeningLine))
        return;
    m_output.clear();
    if (m_deadline)
        m_deadline->stop();
    const qint64 pid = m_process->processId();
    succeed(QStringLiteral("The local Kestrova service answers at %1 and %2 (process %3).")
                .arg(address(m_options.port), address(m_options.webPort))
                .arg(pid));
    if (onProgress)
        onProgress(Progress::started, QString());
}

void LocalBackend::handleFinished(int exitCode, QProcess::ExitStatus status)
{
    if (m_deadline)
        m_deadline->stop();
    const QString how = status == QProcess::CrashExit ? QStringLiteral("it crashed")
                                                      : QStringLiteral("it stopped with exit code %1").arg(exitCode);
    const QString last = lastLogLine();
    if (m_state == State::starting) {
        fail(last.isEmpty() ? how : how + QStringLiteral(": ") + last);
    } else if (m_state == State::answering) {
        // The next call that needs it starts it again.
        m_state = State::idle;
        AppLogger::warn(AppLogger::Category::Lifecycle,
            QStringLiteral("The local Kestrova service stopped: %1%2").arg(how, last.isEmpty() ? QString() : QStringLiteral(": ") + last));
    }
    if (m_process)
        m_process->deleteLater();
}

void LocalBackend::succeed(const QString& logLine)
{
    m_state = State::answering;
    logInfo(logLine);
    emit settled();
}

void LocalBackend::fail(const QString& reason)
{
    m_state = State::failed;
    m_failure = reason;
    AppLogger::error(AppLogger::Category::Lifecycle, QStringLiteral("The local Kestrova service could not start: ") + reason);
    if (onProgress)
        onProgress(Progress::failed, reason);
    emit settled();
}

QString LocalBackend::lastLogLine() const
{
    QFile log(QDir(m_options.dataDirectory).filePath(QStringLiteral("backend.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).trimmed();
}

void LocalBackend::stop()
{
    if (!m_process)
        return;
    QProcess* process = m_process;
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(int(m_options.stopTimeout.count()))) {
            process->kill();
            process->waitForFinished();
        }
        logInfo(QStringLiteral("Stopped the local Kestrova service."));
    }
    process->deleteLater();
    m_process = nullptr;
    if (m_state == State::answering)
        m_state = State::idle;
}

} // namespace kestrova
