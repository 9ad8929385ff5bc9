/*
 * Decides whether the configuration names the loopback default service and, if so, makes sure a
 * backend of this user answers there, starting one as a child process when needed. ensureAnswering
 * drives a state of idle, starting, answering or failed. beginStart reuses a listener of this
 * user, found through the runtime record or on the configured ports; otherwise launch starts the
 * child. The child's listening line on standard output gives the ports in use, which are recorded
 * and handed to LocalServiceAddresses before succeed. A deadline, the child's exit or a failed
 * start ends the start through fail instead, and both endings emit settled, which waiting callers
 * resume on.
 */
#include "app/LocalBackend.h"

#include "foundation/AppLogger.h"
#include "foundation/AtomicFile.h"
#include "foundation/SocketOwner.h"
#include "services/LocalServiceAddresses.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Both the executable's file name searched for in localBackendOptions and the name shown when it
// is missing.
const char* const kProgramName = "kestrova-devstack";
// The first line the backend prints once both ports listen.
const QByteArray kListeningLine = QByteArrayLiteral("kestrova-devstack: auth and backend on ");
// Largest runtime record read, in bytes; a bigger file is treated as no record.
constexpr qint64 kRuntimeRecordLimit = 4096;

QString withoutTrailingSlash(const QUrl& url)
{
    QString text = url.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

void logInfo(const QString& message) { AppLogger::info(AppLogger::Category::Lifecycle, message); }

// Who listens on a port of the backend's address: nobody, this user, or
// another user (whose uid is then set).
enum class Holder { nobody, thisUser, otherUser };

// Checks owners in order and returns otherUser on the first that is not this process's effective
// uid, so a port held by both this user and another counts as the other's; `other` is written only
// then. A host that does not parse reports nobody.
Holder holderOf(const std::vector<TcpSocketEntry>& sockets, const QString& host, quint16 port, uid_t& other)
{
    const auto endpoint = TcpEndpoint::parse(host.toStdString(), port);
    if (!endpoint)
        return Holder::nobody;
    const std::vector<uid_t> owners = listenerOwners(sockets, *endpoint);
    for (const uid_t owner : owners) {
        if (owner != ::geteuid()) {
            other = owner;
            return Holder::otherUser;
        }
    }
    return owners.empty() ? Holder::nobody : Holder::thisUser;
}

// The runtime record: read without following links, only a small regular
// file of this user.
std::optional<QPair<quint16, quint16>> readRuntimeRecord(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    // O_NONBLOCK keeps the open of a FIFO at this path from waiting for a writer; fstat below then
    // rejects it as not a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    QByteArray text;
    // The checks run on the open descriptor, so the file inspected is the one read; failing any of
    // them leaves text empty.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
        && info.st_size <= kRuntimeRecordLimit) {
        text.resize(kRuntimeRecordLimit);
        const ssize_t n = ::read(fd, text.data(), text.size());
        text.resize(n > 0 ? n : 0);
    }
    ::close(fd);
    // Empty or invalid JSON gives an empty object, whose missing ports read as 0 and are rejected
    // below; {"port":70000,"webPort":3000} is rejected by the range test.
    const QJsonObject record = QJsonDocument::fromJson(text).object();
    const int port = record.value(QStringLiteral("port")).toInt();
    const int webPort = record.value(QStringLiteral("webPort")).toInt();
    if (port <= 0 || port > 65535 || webPort <= 0 || webPort > 65535)
        return std::nullopt;
    return QPair<quint16, quint16>(quint16(port), quint16(webPort));
}

// Its folder is made private to the user; a folder that is a link or
// another user's is not written into.
void writeRuntimeRecord(const QString& path, quint16 port, quint16 webPort)
{
    if (path.isEmpty())
        return;
    // mkdir's result is ignored: an existing folder is fine, and lstat below judges whatever is
    // there.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    ::mkdir(folder.constData(), 0700);
    struct stat info {};
    // lstat does not follow links, so a link in the folder's place fails the directory test.
    if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        AppLogger::warn(AppLogger::Category::Lifecycle,
            QStringLiteral("Cannot keep the local Kestrova service's ports in %1: the folder is not this user's own.").arg(path));
        return;
    }
    ::chmod(folder.constData(), 0700);
    QJsonObject record{{QStringLiteral("port"), int(port)}, {QStringLiteral("webPort"), int(webPort)}};
    try {
        // A failed write is only logged; the backend already answers and simply cannot be found
        // through the record by a later start.
        writeFileAtomically(path, QJsonDocument(record).toJson(QJsonDocument::Compact), 0600);
    } catch (const AppError& error) {
        AppLogger::warn(AppLogger::Category::Lifecycle,
            QStringLiteral("Cannot keep the local Kestrova service's ports in %1: %2").arg(path, error.description()));
    }
}

} // namespace

// Answers only for the exact loopback URLs, trailing slashes aside. The first executable candidate
// wins: for an application folder /usr/bin the first is /usr/lib/kestrova/kestrova-devstack.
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
    // Without XDG_RUNTIME_DIR the record path stays empty, and reading and writing the record both
    // do nothing.
    const QString runtimeDirectory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeDirectory.isEmpty())
        options.runtimeRecordPath = QDir(runtimeDirectory).filePath(QStringLiteral("kestrova/local-backend.json"));
    options.extraArguments = {QStringLiteral("--anon-key"), configuration.supabaseAnonKey, QStringLiteral("--callback-url"),
        configuration.authCallbackURL.toString(QUrl::FullyEncoded), QStringLiteral("--quiet"),
        QStringLiteral("--no-admin")};
    // Flags a developer adds for a run (shorter token lifetimes, a published update).
    const QString developerFlags = qEnvironmentVariable("KESTROVA_DEVSTACK_FLAGS").trimmed();
    // Split on spaces with no quoting: "--a  --b x" gives three arguments, and no argument can
    // contain a space.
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

// Starts only from idle or failed; a call made while a start runs just waits for the same settled
// signal. Returns nothing once answering, else the failure reason; the QPointer is checked after
// each wake so members of a destroyed object are never read.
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
    const std::vector<TcpSocketEntry> sockets = readTcpSockets();
    uid_t other = 0;
    // This user's backend of an earlier start, wherever it listens.
    if (const auto recorded = readRuntimeRecord(m_options.runtimeRecordPath)) {
        if (holderOf(sockets, m_options.host, recorded->first, other) == Holder::thisUser
            && holderOf(sockets, m_options.host, recorded->second, other) == Holder::thisUser) {
            useAddresses(recorded->first, recorded->second);
            succeed(QStringLiteral("Using the Kestrova service already answering at %1.").arg(address(m_port)));
            return;
        }
    }
    const Holder api = holderOf(sockets, m_options.host, m_options.port, other);
    const Holder web = holderOf(sockets, m_options.host, m_options.webPort, other);
    // Ports 0 ask the backend to choose free ones, which handleOutput learns from its listening
    // line.
    if (api == Holder::otherUser || web == Holder::otherUser) {
        // Another user's program gets nothing: this user's backend listens elsewhere.
        const quint16 held = api == Holder::otherUser ? m_options.port : m_options.webPort;
        AppLogger::warn(AppLogger::Category::Lifecycle,
            QStringLiteral("Another program holds %1:%2: it runs as another user (uid %3); the local Kestrova service starts on free ports instead.")
                .arg(m_options.host)
                .arg(held)
                .arg(other));
        launch(0, 0);
        return;
    }
    // This user's own stack on the configured ports (a developer's) is used as it is.
    if (api == Holder::thisUser) {
        useAddresses(m_options.port, m_options.webPort);
        succeed(QStringLiteral("Using the Kestrova service already answering at %1.").arg(address(m_options.port)));
        return;
    }
    // Reached when neither configured port is another user's and the API port is free; the child
    // gets the configured ports.
    launch(m_options.port, m_options.webPort);
}

void LocalBackend::useAddresses(quint16 port, quint16 webPort)
{
    m_port = port;
    m_webPort = webPort;
    LocalServiceAddresses::move(QUrl(address(m_options.port)), QUrl(address(port)));
    LocalServiceAddresses::move(QUrl(address(m_options.webPort)), QUrl(address(webPort)));
}

void LocalBackend::launch(quint16 port, quint16 webPort)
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

    // Parented to this object; m_process is a QPointer and reads null once the process object is
    // deleted.
    auto* process = new QProcess(this);
    m_process = process;
    m_output.clear();
    process->setProgram(m_options.program);
    process->setArguments(QStringList{QStringLiteral("--data-dir"), m_options.dataDirectory, QStringLiteral("--host"),
                              m_options.host, QStringLiteral("--port"), QString::number(port),
                              QStringLiteral("--web-port"), QString::number(webPort)}
        + m_options.extraArguments);
    process->setStandardInputFile(QProcess::nullDevice());
    // Standard error goes to backend.log, whose last line lastLogLine adds to failure messages;
    // standard output stays a pipe for the listening line.
    process->setStandardErrorFile(QDir(m_options.dataDirectory).filePath(QStringLiteral("backend.log")));
    // The child ends with this process, even when this one is killed.
    const pid_t parent = ::getpid();
    // Runs in the child before exec: PR_SET_PDEATHSIG sends it SIGTERM when its parent dies, and
    // the getppid test ends it at once if the parent died before prctl took effect.
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
    });
    connect(process, &QProcess::readyReadStandardOutput, this, &LocalBackend::handleOutput);
    connect(process, &QProcess::finished, this, &LocalBackend::handleFinished);
    // Only a failed start while starting fails here; a crash or an exit reaches handleFinished
    // instead.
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
            // stop comes first: it disconnects the child, so its exit cannot call fail a second
            // time; the state stays starting until fail sets failed.
            stop();
            fail(QStringLiteral("no answer at %1 after %2 s").arg(address(m_port)).arg(seconds));
        });
    }
    m_deadline->start(m_options.startTimeout);

    m_port = port;
    m_webPort = webPort;
    const auto shown = [this](quint16 p) { return p ? address(p) : QStringLiteral("http://%1 (a free port)").arg(m_options.host); };
    logInfo(QStringLiteral("Starting the local Kestrova service: %1 on %2 and %3, data in %4.")
                .arg(m_options.program, shown(port), shown(webPort), m_options.dataDirectory));
    if (onProgress)
        onProgress(Progress::starting, QString());
    process->start();
}

void LocalBackend::handleOutput()
{
    if (!m_process)
        return;
    // Output is read even outside a start so the pipe keeps draining; only a start looks at it.
    const QByteArray output = m_process->readAllStandardOutput();
    if (m_state != State::starting)
        return;
    m_output += output;
    // Bytes gather until the listening line and its newline have both arrived, as they may come in
    // several reads.
    const qsizetype at = m_output.indexOf(kListeningLine);
    const qsizetype lineEnd = at < 0 ? -1 : m_output.indexOf('\n', at);
    if (lineEnd < 0)
        return;
    // The ports it listens on, the free ones it chose included.
    static const QRegularExpression ports(QStringLiteral(":(\\d+), web site on http://.*:(\\d+), data in"));
    const QString line = QString::fromUtf8(m_output.mid(at, lineEnd - at));
    m_output.clear();
    const QRegularExpressionMatch match = ports.match(line);
    if (!match.hasMatch()) {
        stop();
        fail(QStringLiteral("it said where it listens in a form this version does not read: ") + line);
        return;
    }
    if (m_deadline)
        m_deadline->stop();
    useAddresses(quint16(match.captured(1).toUInt()), quint16(match.captured(2).toUInt()));
    writeRuntimeRecord(m_options.runtimeRecordPath, m_port, m_webPort);
    const qint64 pid = m_process->processId();
    succeed(QStringLiteral("The local Kestrova service answers at %1 and %2 (process %3).")
                .arg(address(m_port), address(m_webPort))
                .arg(pid));
    if (onProgress)
        onProgress(Progress::started, QString());
}

// While starting, an exit is a failure that carries the last log line; while answering, the state
// returns to idle; in other states only the timer and the process object are cleaned up.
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

// Reads the whole backend.log and returns its last line with surrounding whitespace dropped; a
// file that cannot be opened gives an empty string.
QString LocalBackend::lastLogLine() const
{
    QFile log(QDir(m_options.dataDirectory).filePath(QStringLiteral("backend.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).trimmed();
}

// Disconnects before waiting, so an exit during the blocking wait does not reach handleFinished;
// terminate gets stopTimeout, then kill and a further wait follow. Only answering becomes idle;
// starting and failed stay for the caller to settle.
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
