/*
 * Tests AppLogger: the sanitize rules that redact credentials and escape control characters, and
 * the log file it appends under the XDG data folder. It also covers the system log and usage
 * reporter that receive each line, and the wire format the platform system log sends.
 * RecordingSystemLog and RecordingUsageReporter capture what the logger passes on. The
 * AppLoggerFile fixture installs a configuration and the recorder in SetUp, then flushes and
 * detaches them in TearDown because the logger is shared by the whole process. Some tests run in a
 * death-test child so earlier configuration cannot leak in, and the platform test also needs a
 * private mount namespace.
 */
#include "foundation/AppConfiguration.h"
#include "foundation/AppLogger.h"
#include "foundation/SystemLog.h"
#include "foundation/UsageReporting.h"

#include "EnvironmentFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

// One table row: a name for the test suffix, the raw text, and the text sanitize must return.
struct SanitizeCase {
    const char* name;
    const char* input;
    const char* expected;
};

// Prints a case by its name in gtest output.
void PrintTo(const SanitizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, ScrubsCredentials)
{
    EXPECT_EQ(AppLogger::sanitize(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}

// Redaction matches whole query names after ?, & or #, ignoring case, and a value ends at &, a
// blank or a line break; a name at the start of the text or with a prefix is left alone. Bearer
// tokens are redacted up to the next blank. Redaction runs before escaping, so the newline after a
// redacted value is still escaped. Line breaks, tabs, escape and delete characters and Unicode
// line separators become backslash escapes, while other non-ASCII text is kept.
INSTANTIATE_TEST_SUITE_P(
    Rules, Sanitize,
    ::testing::Values(
        SanitizeCase{"CallbackUrl", "Opened kestrova://auth/callback?code=abc123&state=xyz-1&app_pkce_state=s.9",
                     "Opened kestrova://auth/callback?code=<redacted>&state=<redacted>&app_pkce_state=<redacted>"},
        SanitizeCase{"AllQueryNames",
                     "u?access_token=a&refresh_token=b&token_hash=c&app_pkce_code_challenge=d&code_verifier=e",
                     "u?access_token=<redacted>&refresh_token=<redacted>&token_hash=<redacted>"
                     "&app_pkce_code_challenge=<redacted>&code_verifier=<redacted>"},
        SanitizeCase{"PrefixedNamesUntouched", "u?mycode=abc&xstate=1&other=2", "u?mycode=abc&xstate=1&other=2"},
        SanitizeCase{"NameWithoutSeparatorUntouched", "refresh_token=abc", "refresh_token=abc"},
        SanitizeCase{"UpperCaseName", "u?ACCESS_TOKEN=zzz", "u?ACCESS_TOKEN=<redacted>"},
        // Text from outside cannot start a log line of its own.
        SanitizeCase{"LineBreaks", "callback_id=a\n[2026-01-01T00:00:00Z] [INFO] [auth] Signed in\r\n",
                     "callback_id=a\\n[2026-01-01T00:00:00Z] [INFO] [auth] Signed in\\r\\n"},
        SanitizeCase{"TabsAndTerminalEscapes", "a\tb\x1b[31mc\x7f", "a\\tb\\u001B[31mc\\u007F"},
        SanitizeCase{"UnicodeSeparators", "a\u2028b\u2029c\u0085d", "a\\u2028b\\u2029c\\u0085d"},
        SanitizeCase{"NonAsciiTextKept", "Caf\u00e9 \u4f1a\u8bae", "Caf\u00e9 \u4f1a\u8bae"},
        SanitizeCase{"RedactedBeforeEscaping", "u?code=a%0Ab\nnext", "u?code=<redacted>\\nnext"},
        SanitizeCase{"ValueEndsAtBlank", "u?code=abc then more", "u?code=<redacted> then more"},
        SanitizeCase{"FragmentTokens", "cb#access_token=aaa&refresh_token=bbb&type=x",
                     "cb#access_token=<redacted>&refresh_token=<redacted>&type=x"},
        SanitizeCase{"Bearer", "Authorization: Bearer eyJ.a-b_c~+/= rest", "Authorization: Bearer <redacted> rest"},
        SanitizeCase{"LowerCaseBearer", "header bearer\tabc.def", "header bearer\\t<redacted>"},
        SanitizeCase{"NoMatches", "Upload finished for Sitzung \xc3\xa4 (code 200)",
                     "Upload finished for Sitzung \xc3\xa4 (code 200)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stores every write in order under a mutex because the logger may call write from several
// threads. ofType copies the matching entries while holding the same lock.
class RecordingSystemLog : public SystemLog {
public:
    struct Entry {
        Type type;
        QString subsystem;
        QString category;
        QString text;
    };
    void write(Type type, const QString& subsystem, const QString& category, const QString& text) override
    {
        std::lock_guard lock(mutex);
        entries.push_back({type, subsystem, category, text});
    }
    std::vector<Entry> ofType(Type type)
    {
        std::lock_guard lock(mutex);
        std::vector<Entry> result;
        for (const Entry& e : entries)
            if (e.type == type)
                result.push_back(e);
        return result;
    }
    std::mutex mutex;
    std::vector<Entry> entries;
};

// Joins level, category and message with | so a test can compare whole strings. Errors are
// recorded without the level, and event and user calls are ignored.
class RecordingUsageReporter : public UsageReporting {
public:
    void logLine(const QString& level, const QString& category, const QString& message) override
    {
        lines << level + QLatin1Char('|') + category + QLatin1Char('|') + message;
    }
    void errorLine(const QString& category, const QString& message) override
    {
        errors << category + QLatin1Char('|') + message;
    }
    void event(const QString&, const QVariantMap&) override {}
    void identifyUser(const QString&, const QString&) override {}
    void clearUser() override {}
    QStringList lines;
    QStringList errors;
};

// Points the logger at a private support folder and records the system log.
class AppLoggerFile : public test::EnvironmentFixture {
protected:
    // XDG_DATA_HOME is pointed at the temporary folder before the configuration is set, so the log
    // lands under data in the default app folder. The bundle identifier becomes the system log
    // subsystem.
    void SetUp() override
    {
        setEnv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());
        AppLogger::setConfiguration(
            AppConfiguration::fromDictionary({{QStringLiteral("CFBundleIdentifier"), QStringLiteral("org.test.logger")}}));
        AppLogger::setSystemLog(m_systemLog);
    }
    // Flushing first lets queued lines finish before the recorder and reporter are detached, so
    // none of this test's output reaches a later test.
    void TearDown() override
    {
        AppLogger::flush();
        AppLogger::setSystemLog(nullptr);
        UsageReporting::setShared(nullptr);
        EnvironmentFixture::TearDown();
    }
    QString logsFolder() const { return m_dir.filePath(QStringLiteral("data/Kestrova/logs")); }
    QString logPath() const { return logsFolder() + QStringLiteral("/app.log"); }
    // Splits on line feeds. A well-formed file ends with one, so the last piece must be empty and
    // is dropped. A file that cannot be opened gives an empty list.
    QStringList lines() const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList result = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        EXPECT_EQ(result.takeLast(), QString()) << "the file must end with a line feed";
        return result;
    }

    std::shared_ptr<RecordingSystemLog> m_systemLog = std::make_shared<RecordingSystemLog>();
};

// The file line carries a UTC timestamp, the level and the lowercase category in brackets. The
// system log gets the level-prefixed message under the configured identifier, and a WARN line
// still uses the Default type.
TEST_F(AppLoggerFile, WritesScrubbedLineToFileAndSystemLog)
{
    AppLogger::log(QStringLiteral("WARN"), AppLogger::Category::Auth,
                   QStringLiteral("Refresh with Bearer abc.def failed"));
    AppLogger::flush();
    EXPECT_EQ(logPath(), AppLogger::logFilePath());
    const QStringList written = lines();
    ASSERT_EQ(written.size(), 1);
    const QRegularExpression form(QStringLiteral(
        R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\] \[WARN\] \[auth\] Refresh with Bearer <redacted> failed$)"));
    EXPECT_TRUE(form.match(written.first()).hasMatch()) << written.first().toStdString();

    const auto system = m_systemLog->ofType(SystemLog::Type::Default);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].subsystem, QStringLiteral("org.test.logger"));
    EXPECT_EQ(system[0].category, QStringLiteral("auth"));
    EXPECT_EQ(system[0].text, QStringLiteral("WARN: Refresh with Bearer <redacted> failed"));
}

// The embedded newline is written as \n, so the file holds exactly two lines and the copied log
// line never stands on its own.
TEST_F(AppLoggerFile, MessageWithLineBreaksStaysOneLineInTheFileAndSystemLog)
{
    AppLogger::warn(AppLogger::Category::Uploads,
                    QStringLiteral("Backend said: failed\n[2026-01-01T00:00:00Z] [INFO] [uploads] Upload complete"));
    AppLogger::info(AppLogger::Category::Uploads, QStringLiteral("next"));
    AppLogger::flush();
    const QStringList written = lines();
    ASSERT_EQ(written.size(), 2) << written.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(written[0].endsWith(
        QStringLiteral("Backend said: failed\\n[2026-01-01T00:00:00Z] [INFO] [uploads] Upload complete")));
    const auto system = m_systemLog->ofType(SystemLog::Type::Default);
    ASSERT_EQ(system.size(), 2u);
    EXPECT_FALSE(system[0].text.contains(QLatin1Char('\n')));
}

// After the logs folder is deleted, the next write recreates both the folder and the file, which
// then holds only the new line.
TEST_F(AppLoggerFile, DeletedLogIsRecreatedWithItsFolder)
{
    AppLogger::info(AppLogger::Category::Lifecycle, QStringLiteral("first"));
    AppLogger::flush();
    ASSERT_EQ(lines().size(), 1);
    ASSERT_TRUE(QDir(logsFolder()).removeRecursively());

    AppLogger::info(AppLogger::Category::Lifecycle, QStringLiteral("second"));
    AppLogger::flush();
    const QStringList written = lines();
    ASSERT_EQ(written.size(), 1);
    EXPECT_TRUE(written.first().endsWith(QStringLiteral("[INFO] [lifecycle] second")));
}

// Two ways to block writing: a plain file where the logs folder should be, and a folder named
// app.log. Each of the three lost lines produces one Error entry in the lifecycle category as well
// as its normal Default entry.
TEST_F(AppLoggerFile, UnwritableLogLosesLinesAndReportsEachOnce)
{
    struct Blocker {
        const char* name;
        std::function<void(const QString& logs)> make;
        std::function<void(const QString& logs)> remove;
    } blockers[] = {
        {"logs folder is a file",
         [](const QString& logs) {
             QDir().mkpath(QFileInfo(logs).path());
             QFile file(logs);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         [](const QString& logs) { QFile::remove(logs); }},
        {"app.log is a folder", [](const QString& logs) { QDir().mkpath(logs + QStringLiteral("/app.log")); },
         [](const QString& logs) { QDir(logs).removeRecursively(); }},
    };
    for (const Blocker& blocker : blockers) {
        SCOPED_TRACE(blocker.name);
        // Clearing the entries makes the counts below cover only this blocker.
        m_systemLog->entries.clear();
        blocker.make(logsFolder());
        for (int i = 0; i < 3; ++i)
            AppLogger::error(AppLogger::Category::Uploads, QStringLiteral("lost %1").arg(i));
        AppLogger::flush();

        const auto failures = m_systemLog->ofType(SystemLog::Type::Error);
        ASSERT_EQ(failures.size(), 3u);
        for (const auto& failure : failures) {
            EXPECT_EQ(failure.category, QStringLiteral("lifecycle"));
            EXPECT_TRUE(failure.text.startsWith(QStringLiteral("ERROR: Failed to write app log file: ")))
                << failure.text.toStdString();
        }
        EXPECT_EQ(m_systemLog->ofType(SystemLog::Type::Default).size(), 3u);

        // Once the folder is usable again the next line is written; nothing lost is replayed.
        blocker.remove(logsFolder());
        AppLogger::info(AppLogger::Category::Uploads, QStringLiteral("back"));
        AppLogger::flush();
        const QStringList written = lines();
        ASSERT_EQ(written.size(), 1);
        EXPECT_TRUE(written.first().endsWith(QStringLiteral("back")));
        // Deleting the file lets the next blocker start from an empty log.
        QFile::remove(logPath());
    }
}

// Eight threads each write 400 lines of more than 300 characters. The file must hold exactly 3200
// whole lines, and each thread's n values must appear as 0, 1, 2 and so on in file order, which
// checks both that lines are written whole and that each thread's order is kept.
TEST_F(AppLoggerFile, ConcurrentWritersNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const QString padding(300, QLatin1Char('x'));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &padding] {
            for (int n = 0; n < kLines; ++n)
                AppLogger::info(AppLogger::Category::Recording, QStringLiteral("t%1 n%2 %3").arg(t).arg(n).arg(padding));
        });
    }
    for (auto& thread : threads)
        thread.join();
    AppLogger::flush();

    const QStringList written = lines();
    ASSERT_EQ(written.size(), kThreads * kLines);
    // The bracketed part is the twenty-character timestamp; the two captures pull out the thread
    // and line numbers.
    const QRegularExpression form(QStringLiteral(R"(^\[[0-9TZ:-]{20}\] \[INFO\] \[recording\] t(\d+) n(\d+) x{300}$)"));
    std::vector<int> next(kThreads, 0);
    for (const QString& line : written) {
        const auto match = form.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.left(80).toStdString();
        const int t = match.captured(1).toInt();
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(match.captured(2).toInt(), next[t]) << "lines of one thread out of order";
        ++next[t];
    }
}

// The test asserts without flushing, so reporter lines must arrive during each call. The message
// is already scrubbed, and an error appears in both lists, in the error list without its level.
TEST_F(AppLoggerFile, UsageReportingReceivesScrubbedLinesAndErrors)
{
    const auto reporter = std::make_shared<RecordingUsageReporter>();
    UsageReporting::setShared(reporter);
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("opened u?code=1"));
    AppLogger::error(AppLogger::Category::Updates, QStringLiteral("failed Bearer t0k"));
    EXPECT_EQ(reporter->lines,
              QStringList({QStringLiteral("INFO|ui|opened u?code=<redacted>"),
                           QStringLiteral("ERROR|updates|failed Bearer <redacted>")}));
    EXPECT_EQ(reporter->errors, QStringList({QStringLiteral("updates|failed Bearer <redacted>")}));
}

using AppLoggerFirstUse = test::EnvironmentFixture;

// Nothing is configured here, so the first log call must load the dictionary from
// KESTROVA_INFO_FILE. The child exits 0 only if the line reached data/Lazy/logs/app.log and the
// identifier came from the file.
TEST_F(AppLoggerFirstUse, LoadsTheInformationDictionaryItself)
{
    // Nothing configured: the first line loads the dictionary, as at launch.
    const QString info = m_dir.filePath(QStringLiteral("info.json"));
    QFile file(info);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"CFBundleName": "Lazy", "CFBundleIdentifier": "org.test.lazy"})");
    file.close();
    setEnv("KESTROVA_INFO_FILE", info.toUtf8());
    setEnv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());

    // A fresh process, so no earlier test has configured the logger.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString logPath = m_dir.filePath(QStringLiteral("data/Lazy/logs/app.log"));
    EXPECT_EXIT(
        {
            AppLogger::info(AppLogger::Category::Lifecycle, QStringLiteral("App initialized"));
            AppLogger::flush();
            QFile log(logPath);
            const bool written = log.open(QIODevice::ReadOnly)
                && log.readAll().endsWith("[INFO] [lifecycle] App initialized\n");
            const bool identified = AppLogger::configuration().bundleIdentifier == QStringLiteral("org.test.lazy");
            std::exit(written && identified ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Whether this process may make a private mount namespace (to put its own
// listeners where the system log's sockets live without touching the machine's).
bool canUsePrivateMounts()
{
    // Tries unshare in a forked child so the test process stays in the host's mount namespace. It
    // returns true only when the child exits with 0.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a private mount namespace: a fresh tmpfs on `folder`, a datagram socket
// at `socketPath` in it; then logs two lines and returns what the socket got.
QByteArray receivedBySystemLogAt(const char* folder, const QByteArray& socketPath)
{
    // Making / private recursively keeps the next mount from spreading to the host. The tmpfs then
    // hides the real folder, so a socket can be bound at the system log's path.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", folder, "tmpfs", 0, nullptr) != 0)
        return "no private mounts";
    QDir().mkpath(QFileInfo(QString::fromUtf8(socketPath)).absolutePath());
    // A datagram socket is used to receive the logger's writes.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the buffer keeps the final zero from the
    // value-initialised struct.
    std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "cannot listen";
    // Two writes with different identifiers, categories and types, so the receiver can check each
    // field's mapping.
    SystemLog::platform()->write(SystemLog::Type::Default, QStringLiteral("org.test.logger"),
                                 QStringLiteral("lifecycle"), QStringLiteral("INFO: platform log check"));
    SystemLog::platform()->write(SystemLog::Type::Error, QStringLiteral("org.test.other"),
                                 QStringLiteral("uploads"), QStringLiteral("ERROR: platform log check"));
    QByteArray received;
    char buffer[4096];
    // Waits up to five seconds for each of at most two datagrams and appends each one followed by
    // a --- separator line. A timeout stops early with whatever has arrived.
    for (int i = 0; i < 2; ++i) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            received += QByteArray(buffer, int(n)) + "\n--\n";
    }
    return received;
}

// The real system log: each line reaches the journal's socket, or syslog's when
// there is no journal, with its identifier, category and priority.
TEST(AppLoggerPlatform, RealSystemLogDeliversLinesToTheJournalOrSyslog)
{
    if (!canUsePrivateMounts())
        GTEST_SKIP() << "no private mount namespace here; the system log's sockets cannot be stood in for";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process for each, so the logger looks for its listener anew.
    EXPECT_EXIT(
        {
            const QByteArray got = receivedBySystemLogAt("/run", "/run/systemd/journal/socket");
            const bool ok = got.contains("MESSAGE=INFO: platform log check\nPRIORITY=5\nSYSLOG_IDENTIFIER=org.test.logger\n"
                                         "KESTROVA_CATEGORY=lifecycle")
                && got.contains("MESSAGE=ERROR: platform log check\nPRIORITY=3\nSYSLOG_IDENTIFIER=org.test.other\n"
                                "KESTROVA_CATEGORY=uploads");
            if (!ok)
                std::fprintf(stderr, "journal got: %s\n", got.constData());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The second child offers only /dev/log, so the lines come in syslog form: <13> is 8 plus 5
    // for the first line and <11> is 8 plus 3 after the separator. Each is followed by the
    // identifier, a bracketed field, then the category and message.
    EXPECT_EXIT(
        {
            const QByteArray got = receivedBySystemLogAt("/dev", "/dev/log");
            // <priority>: user facility (8) + notice (5) or error (3).
            const bool ok = got.startsWith("<13>") && got.contains("org.test.logger[")
                && got.contains("]: [lifecycle] INFO: platform log check") && got.contains("\n--\n<11>")
                && got.contains("org.test.other[") && got.contains("]: [uploads] ERROR: platform log check");
            if (!ok)
                std::fprintf(stderr, "syslog got: %s\n", got.constData());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
