/*
 * Tests SupportFlow, which builds a support email body, prepares the app log as an attachment and
 * hands the draft to a compose route. When that route declines or fails, the flow opens a mailto
 * URL through the workspace opener and passes the log to the file presenter to show in its folder.
 * The fixture wires the flow to recording dependencies plus lambdas that read the fixture's `who`
 * and `mailApp` and write `statusLine`. A test can therefore change identity or mail app after
 * construction, and the flow sees the new values on its next call. XdgEmailTest swaps in
 * SystemSupportEmailOpener and an xdg-email script on PATH to check argument passing and
 * fallbacks. The last test checks how the default mail application is found and described.
 */
#include "UpdatesTestSupport.h"

#include "model/updates/SupportFlow.h"
#include "model/updates/SystemSupportEmailOpener.h"

#include <QUrlQuery>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Second line of every expected body, compared literally, so any wording change in SupportFlow
// must be mirrored here.
const QString kPrompt = QStringLiteral(
    "Please describe your request, question, or issue. If something went wrong, include what you expected and what "
    "happened instead.");

// A compose route that answers as scripted and records what it was handed.
class ScriptedEmailOpener : public SupportEmailOpening {
public:
    // Value returned from open: true means the route took the draft, false sends the flow to the
    // mailto fallback.
    bool answer = true;
    struct Call {
        QString recipient, subject, body;
        QList<QUrl> attachments;
    };
    // One entry per open call, in call order, so a test can assert a single attempt and inspect
    // exactly what was passed.
    QList<Call> calls;
    QCoro::Task<bool> open(QString recipient, QString subject, QString body, QList<QUrl> attachments) override
    {
        // Recorded before answering, so a declined draft is still visible to the test.
        calls << Call{recipient, subject, body, attachments};
        co_return answer;
    }
};

class SupportFlowTest : public ::testing::Test {
protected:
    LogFolder log;
    // Supplies the "App version: 1.2.0" body line and the recipient the draft is addressed to.
    AppConfiguration configuration = AppConfiguration::fromDictionary({
        {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.0")},
        {QStringLiteral("KestrovaSupportEmailAddress"), QStringLiteral("help@kestrova.example")},
        // Its own support folder, so the logger's writes never touch the attachment under test.
        {QStringLiteral("KestrovaAppSupportSubdirectory"), QStringLiteral("KestrovaSupportTest")},
    });
    // Held as the interface type so XdgEmailTest can replace it; scripted() casts back and is only
    // valid while the scripted opener is in place.
    std::shared_ptr<SupportEmailOpening> emailOpener = std::make_shared<ScriptedEmailOpener>();
    std::shared_ptr<RecordingWorkspaceOpener> workspace = std::make_shared<RecordingWorkspaceOpener>();
    std::shared_ptr<RecordingFilePresenter> files = std::make_shared<RecordingFilePresenter>();
    // Default-constructed with every field empty, which yields "not signed in" and "unavailable"
    // in the body.
    SupportFlow::Identity who;
    SupportMailApplicationContext mailApp{QStringLiteral("thunderbird.desktop"),
        QStringLiteral("/usr/share/applications/thunderbird.desktop")};
    QString statusLine = QStringLiteral("Ready");
    std::unique_ptr<SupportFlow> flow;

    void SetUp() override
    {
        // Set up before makeFlow, so lines the flow writes can be read back through log.lines().
        log.use(AppConfiguration::fromDictionary({}));
        makeFlow();
    }
    // The lambdas capture this and read mailApp and who at each call, not at construction; rebuild
    // only when a dependency object itself is swapped.
    void makeFlow()
    {
        flow = std::make_unique<SupportFlow>(configuration,
            SupportFlow::Dependencies{emailOpener, [this] { return mailApp; }, workspace, files, [this] { return who; },
                [this](const QString& line) { statusLine = line; }});
    }
    // Unchecked downcast: correct only while emailOpener still holds a ScriptedEmailOpener.
    ScriptedEmailOpener& scripted() { return static_cast<ScriptedEmailOpener&>(*emailOpener); }
    // Asks the flow for the path, so tests follow wherever the flow keeps app.log.
    QString logPath() const { return flow->logFilePath(); }
    QString readLog() const
    {
        QFile file(logPath());
        // An unopenable file yields an empty string, which never equals the placeholder text.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

} // namespace

// Reference ID takes the second identity field, falls back to the third, and reads "unavailable"
// when both are empty; an empty email reads "not signed in". Explicitly empty strings behave like
// the default identity. Lines join with '\n' and have no trailing newline; passing true appends
// one "Attached app log: app.log" line.
TEST_F(SupportFlowTest, BodyLinesAndReferenceIdentifier)
{
    struct Case {
        SupportFlow::Identity who;
        QString emailLine, referenceLine;
    };
    const Case cases[] = {
        {{}, QStringLiteral("Signed-in email: not signed in"), QStringLiteral("Support reference ID: unavailable")},
        {{QStringLiteral("ana@example.com"), QStringLiteral("auth-1"), QStringLiteral("app-1")},
            QStringLiteral("Signed-in email: ana@example.com"), QStringLiteral("Support reference ID: auth-1")},
        {{QStringLiteral("ana@example.com"), QString(), QStringLiteral("app-1")},
            QStringLiteral("Signed-in email: ana@example.com"), QStringLiteral("Support reference ID: app-1")},
        {{QString(), QString(), QString()}, QStringLiteral("Signed-in email: not signed in"),
            QStringLiteral("Support reference ID: unavailable")},
    };
    for (const Case& c : cases) {
        // No rebuild is needed: the flow reads who through its lambda on each body request.
        who = c.who;
        const QStringList expected{QStringLiteral("How can we help?"), kPrompt, QString(), c.emailLine, c.referenceLine,
            QStringLiteral("App version: 1.2.0")};
        EXPECT_EQ(flow->supportEmailBody(false), expected.join(QLatin1Char('\n')));
        EXPECT_EQ(flow->supportEmailBody(true),
            (expected + QStringList{QStringLiteral("Attached app log: app.log")}).join(QLatin1Char('\n')));
    }
}

// 59 is the byte length of the placeholder sentence including its final newline, so the size check
// also pins the exact text written.
TEST_F(SupportFlowTest, MissingLogIsCreatedWithPlaceholderAndDiagnosticsDescribeIt)
{
    // Removing first forces the branch that creates the file.
    QFile::remove(logPath());
    const QList<QUrl> attachments = flow->supportLogAttachmentURLs();
    ASSERT_EQ(attachments, QList<QUrl>{QUrl::fromLocalFile(logPath())});
    EXPECT_EQ(readLog(), QStringLiteral("Support request created before any app logs were recorded.\n"));
    // Format is "count=N", then a space and comma-separated name{exists,size,path} entries; with
    // no URLs only "count=0" remains, with no trailing space.
    EXPECT_EQ(SupportFlow::supportAttachmentDiagnostics(attachments),
        QStringLiteral("count=1 app.log{exists=true,size=59,path=%1}").arg(logPath()));
    EXPECT_EQ(SupportFlow::supportAttachmentDiagnostics({}), QStringLiteral("count=0"));
    // A file that does not exist is still listed, with exists=false and size=unknown instead of a
    // number.
    const QString missing = log.root.filePath(QStringLiteral("gone.log"));
    EXPECT_EQ(SupportFlow::supportAttachmentDiagnostics({QUrl::fromLocalFile(logPath()), QUrl::fromLocalFile(missing)}),
        QStringLiteral("count=2 app.log{exists=true,size=59,path=%1},gone.log{exists=false,size=unknown,path=%2}")
            .arg(logPath(), missing));

    // An existing log is attached as it is.
    const QList<QUrl> again = flow->supportLogAttachmentURLs();
    // A second request reuses the existing file and does not rewrite the placeholder.
    EXPECT_EQ(again, attachments);
    EXPECT_EQ(readLog(), QStringLiteral("Support request created before any app logs were recorded.\n"));
}

// When the logs folder cannot be created, only the attachment is dropped: the draft still goes out
// and the status still reports success, with a warning in the log.
TEST_F(SupportFlowTest, LogThatCannotBePreparedOnlyRemovesTheAttachment)
{
    // A file where the "logs" folder should be.
    const QString logs = QFileInfo(logPath()).absolutePath();
    // Replaces the logs directory with an empty regular file of the same name, so creating the
    // folder fails.
    QDir(logs).removeRecursively();
    QDir().mkpath(QFileInfo(logs).absolutePath());
    QFile blocker(logs);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    runTask(flow->contactSupport(QStringLiteral("tray")));
    ASSERT_EQ(scripted().calls.size(), 1);
    EXPECT_TRUE(scripted().calls.first().attachments.isEmpty());
    EXPECT_EQ(statusLine, QStringLiteral("Support email draft opened"));
    // Removed so the file does not stay where the logs folder belongs for later runs.
    QFile::remove(logs);
    EXPECT_FALSE(log.lines().filter(QStringLiteral("[WARN] [ui] Failed to prepare support log attachment: ")).isEmpty());
}

// Calls the slot by name, so openContactSupport must stay an invokable method taking one QString.
TEST_F(SupportFlowTest, ComposeRouteGetsTheDraftWithTheLog)
{
    who = {QStringLiteral("ana@example.com"), QStringLiteral("auth-1"), QString()};
    // As the tray panel calls it.
    ASSERT_TRUE(QMetaObject::invokeMethod(flow.get(), "openContactSupport", Q_ARG(QString, QStringLiteral("tray"))));
    // The status line leaving "Ready" marks the end of the draft attempt started by the slot.
    ASSERT_TRUE(processEventsUntil([&] { return statusLine != QStringLiteral("Ready"); }));
    ASSERT_EQ(scripted().calls.size(), 1);
    const auto& call = scripted().calls.first();
    EXPECT_EQ(call.recipient, QStringLiteral("help@kestrova.example"));
    EXPECT_EQ(call.subject, QStringLiteral("Kestrova support request"));
    // Because the route accepted the attachment, the body carries the "Attached app log" line.
    EXPECT_EQ(call.body, flow->supportEmailBody(true));
    EXPECT_EQ(call.attachments, QList<QUrl>{QUrl::fromLocalFile(logPath())});
    EXPECT_EQ(statusLine, QStringLiteral("Support email draft opened"));
    // A successful compose opens no mailto URL and shows no file.
    EXPECT_TRUE(workspace->opened.isEmpty());
    EXPECT_TRUE(files->shownInFolder.isEmpty());
    const QStringList opening = log.lines().filter(QStringLiteral("Opening contact support"));
    ASSERT_EQ(opening.size(), 1);
    // The size is matched only by prefix and suffix because the log's contents at that point are
    // not fixed by the test.
    EXPECT_TRUE(opening.first().startsWith(
        QStringLiteral("[INFO] [ui] Opening contact support from tray. defaultMailApp=thunderbird.desktop "
                       "path=/usr/share/applications/thunderbird.desktop attachments=count=1 app.log{exists=true,size=")))
        << opening.first().toStdString();
    EXPECT_TRUE(opening.first().endsWith(QStringLiteral("} attachmentComposeSupported=true")));
}

// A declined compose yields a mailto URL with the recipient as path and exactly two query items,
// and a body without the attachment line.
TEST_F(SupportFlowTest, MailtoFallbackClaimsNoAttachmentAndShowsTheLog)
{
    scripted().answer = false;
    // The plus sign in the address checks that the body's query value is percent-encoded.
    who = {QStringLiteral("ana+test@example.com"), QString(), QString()};
    runTask(flow->contactSupport(QStringLiteral("tray")));

    EXPECT_EQ(statusLine, QStringLiteral("Support email draft opened without attached logs"));
    ASSERT_EQ(workspace->opened.size(), 1);
    const QUrl mailto = workspace->opened.first();
    EXPECT_EQ(mailto.scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(mailto.path(), QStringLiteral("help@kestrova.example"));
    const QUrlQuery query(mailto);
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 2);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Kestrova support request"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), flow->supportEmailBody(false));
    EXPECT_FALSE(mailto.toString(QUrl::FullyEncoded).contains(QStringLiteral("Attached")));
    // "+" is encoded, so no mail application reads it as a space.
    EXPECT_TRUE(mailto.toString(QUrl::FullyEncoded).contains(QStringLiteral("ana%2Btest%40example.com")));
    // The log path goes to the file presenter exactly once.
    EXPECT_EQ(files->shownInFolder, QStringList{logPath()});
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[WARN] [ui] Support compose service unavailable; falling back to mailto.")));
}

// MARK: - xdg-email

namespace {

// Reuses the base fixture but routes drafts through SystemSupportEmailOpener, which reads the
// fixture's mailApp through its lambda.
class XdgEmailTest : public SupportFlowTest {
protected:
    QString bin = log.root.filePath(QStringLiteral("bin"));
    QString record = log.root.filePath(QStringLiteral("xdg-email-arguments"));

    void SetUp() override
    {
        // Base setup runs first for logging and the initial flow; the flow is then rebuilt, since
        // it took the scripted opener at construction.
        SupportFlowTest::SetUp();
        auto opener = std::make_shared<SystemSupportEmailOpener>([this] { return mailApp; });
        emailOpener = opener;
        makeFlow();
    }
    // The stand-in writes each argument it receives, NUL-terminated.
    void installXdgEmail(int exitCode)
    {
        // The script quotes "$@", so each argument is written whole, followed by a NUL, into the
        // record file, and then exits with the given code.
        writeScript(bin, QStringLiteral("xdg-email"),
            QStringLiteral("for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '%1'\nexit %2")
                .arg(record)
                .arg(exitCode)
                .toUtf8());
    }
    QStringList recordedArguments() const
    {
        QFile file(record);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList arguments;
        const QList<QByteArray> parts = file.readAll().split('\0');
        // Splitting "a\0b\0" gives ["a","b",""]; stopping before the last part drops the empty
        // piece after the final NUL and returns two arguments. An empty file returns none.
        for (int i = 0; i + 1 < parts.size(); ++i)
            arguments << QString::fromUtf8(parts[i]);
        return arguments;
    }
};

} // namespace

// Expected order is --subject, --body (with the attachment line), --attach with the log path, then
// the recipient last. The email holds shell metacharacters, so equality holds only if each value
// reaches the program unsplit and unexpanded.
TEST_F(XdgEmailTest, EachValueArrivesAsOneArgument)
{
    installXdgEmail(0);
    // Puts bin on PATH for this scope, so the opener finds the script there.
    ScopedPath path(bin);
    // Texts a shell would split, expand or run.
    who = {QStringLiteral("ana@example.com; rm -rf ~ $(id) `id` \"q\" 'q'"), QString(), QString()};
    runTask(flow->contactSupport(QStringLiteral("tray")));

    EXPECT_EQ(recordedArguments(),
        (QStringList{QStringLiteral("--subject"), QStringLiteral("Kestrova support request"), QStringLiteral("--body"),
            flow->supportEmailBody(true), QStringLiteral("--attach"), logPath(), QStringLiteral("help@kestrova.example")}));
    EXPECT_EQ(statusLine, QStringLiteral("Support email draft opened"));
    EXPECT_TRUE(workspace->opened.isEmpty());
    const QStringList lines = log.linesIn(QStringLiteral("ui"));
    const QString app = QStringLiteral("thunderbird.desktop path=/usr/share/applications/thunderbird.desktop");
    // The resolved line is matched by prefix because the attachment's size and path follow and
    // vary.
    EXPECT_FALSE(lines.filter(QStringLiteral("[INFO] [ui] Support compose service resolved. defaultMailApp=") + app
                     + QStringLiteral(" canPerform=true requestedAttachments=1 attachments=app.log{exists=true"))
                     .isEmpty());
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] [ui] Support compose will share items. defaultMailApp=") + app
        + QStringLiteral(" items=2 requestedAttachments=1 attachedByService=0")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] [ui] Support compose finished successfully. defaultMailApp=") + app
        + QStringLiteral(" items=2 attachedByService=0")));
}

// No script and a script exiting 3 both end in the mailto fallback and the log being shown; they
// differ only in log level and message.
TEST_F(XdgEmailTest, MissingOrFailingComposeFallsBackToMailto)
{
    struct Case {
        const char* name;
        std::optional<int> exitCode; // none: no xdg-email at all
        QString logLine;
    };
    const QString app = QStringLiteral("thunderbird.desktop path=/usr/share/applications/thunderbird.desktop");
    const Case cases[] = {
        {"Missing", std::nullopt,
            QStringLiteral("[WARN] [ui] Support compose service unavailable. defaultMailApp=") + app
                + QStringLiteral(" attachments=app.log{exists=true")},
        {"Fails", 3,
            QStringLiteral("[ERROR] [ui] Support compose failed. defaultMailApp=") + app
                + QStringLiteral(" items=2 attachedByService=0 domain=xdg-email code=3 message=")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // bin is emptied each round so the previous case's script cannot leak into the "Missing"
        // case.
        QDir(bin).removeRecursively();
        QDir().mkpath(bin);
        if (c.exitCode)
            installXdgEmail(*c.exitCode);
        // Recorders are cleared so the size and equality checks count only this case.
        workspace->opened.clear();
        files->shownInFolder.clear();
        ScopedPath path(bin);
        runTask(flow->contactSupport(QStringLiteral("tray")));
        EXPECT_EQ(statusLine, QStringLiteral("Support email draft opened without attached logs"));
        ASSERT_EQ(workspace->opened.size(), 1);
        EXPECT_EQ(workspace->opened.first().scheme(), QStringLiteral("mailto"));
        EXPECT_EQ(files->shownInFolder, QStringList{logPath()});
        EXPECT_FALSE(log.lines().filter(c.logLine).isEmpty()) << c.logLine.toStdString();
    }
}

// Missing parts print as "unknown-bundle-id" and "unknown-path". currentDefaultMailApp asks
// xdg-mime for the mailto handler and pairs it with the matching desktop file under
// XDG_DATA_HOME/applications.
TEST(SupportMailApplicationContextTest, DescriptionAndDesktopLookup)
{
    EXPECT_EQ(SupportMailApplicationContext().description(), QStringLiteral("unknown-bundle-id path=unknown-path"));
    EXPECT_EQ((SupportMailApplicationContext{QStringLiteral("a.desktop"), std::nullopt}).description(),
        QStringLiteral("a.desktop path=unknown-path"));

    QTemporaryDir root;
    const QString bin = root.filePath(QStringLiteral("bin"));
    const QString applications = root.filePath(QStringLiteral("data/applications"));
    QDir().mkpath(applications);
    QFile entry(QDir(applications).filePath(QStringLiteral("mailer.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Mailer\nExec=mailer %u\n");
    entry.close();
    // Saved and put back at the end, so the changed data home does not reach other tests.
    const QByteArray previousData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
    {
        // Answers only to exactly "query default x-scheme-handler/mailto"; any other query prints
        // nothing.
        writeScript(bin, QStringLiteral("xdg-mime"),
            "[ \"$1 $2 $3\" = 'query default x-scheme-handler/mailto' ] && echo mailer.desktop");
        ScopedPath path(bin);
        EXPECT_EQ(SupportMailApplicationContext::currentDefaultMailApp(),
            (SupportMailApplicationContext{QStringLiteral("mailer.desktop"), entry.fileName()}));
        // Exits successfully with no output, which must give the default-constructed context.
        writeScript(bin, QStringLiteral("xdg-mime"), "exit 0");
        EXPECT_EQ(SupportMailApplicationContext::currentDefaultMailApp(), SupportMailApplicationContext());
    }
    qputenv("XDG_DATA_HOME", previousData);
}
