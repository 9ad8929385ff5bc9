// The release package as a user gets it: built (Release, stripped), checked
// and unpacked into a scratch prefix. With nothing on the loopback default
// ports the unpacked application starts its local backend itself, signs in
// through a real browser and turns a recording of speech into transcript,
// summary and note on that backend; after it quits, or is killed, no backend
// process is left.
#include "UploadEndToEndSupport.h"
#include "common/FifoFeeder.h"
#include "common/ProcessProbes.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <iostream>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Reads the parent's process id from the "PPid:" line of /proc/<pid>/status. A line "PPid:\t4211"
// gives mid(5) = "\t4211", which trims to 4211. If the status file cannot be opened, or has no
// such line, the result is 0.
qint64 parentOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("PPid:"))
            return line.mid(5).trimmed().toLongLong();
    }
    return 0;
}

// Result of one tool run. exitCode stays -1 on a timeout or a crash, so any check against 0 fails;
// out and err stay empty on a timeout.
struct Output {
    int exitCode = -1;
    QString out, err;
};

// Runs a program to the end within timeoutMs, two minutes by default. On a timeout the process is
// killed and waited for, so it does not outlive the call, and the default Output comes back.
// Output is read only after the process ends, so the whole of both streams is returned.
Output runTool(const QString& program, const QStringList& arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.start(program, arguments);
    Output result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crashed tool reports -1 rather than the exit code Qt holds for it, so a crash can never
    // pass as success.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

class PackageEndToEnd : public UploadEndToEndFixture {
protected:
    QTemporaryDir prefix;
    QString package;
    QString openedFile;

    // Points the base fixture's backend data lookups at the "local-backend" folder under the
    // configuration's app support directory.
    QString stackDataDirectory() const override
    {
        return QDir(configuration().appSupportDirectory()).filePath(QStringLiteral("local-backend"));
    }

    void SetUp() override
    {
        // The recording is fed through the microphone FIFO, and the browser sign-in needs an X
        // display. Without either, the test is skipped rather than failed.
        if (qEnvironmentVariableIsEmpty("KESTROVA_TEST_MIC_FIFO") || qEnvironmentVariableIsEmpty("DISPLAY"))
            KESTROVA_SKIP_MISSING() << "needs the test services with a display (scripts/with-test-services.sh)";
        // Every outside tool the test drives must be on PATH. The first one missing skips the
        // test.
        for (const char* tool : {"chromium", "chromedriver", "xdg-open", "dpkg-deb", "cpack", "lintian", "file"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                KESTROVA_SKIP_MISSING() << tool << " is not installed (scripts/packages.txt)";
        }

        // The package, from a Release build of its own.
        QElapsedTimer timer;
        timer.start();
        // Only standard error is forwarded, so the build's progress shows in the test output while
        // standard output stays captured for the package path. The build may take up to 45
        // minutes.
        QProcess build;
        build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        build.start(QStringLiteral("bash"),
            {QStringLiteral(KESTROVA_SOURCE_DIR "/scripts/package.sh"), QStringLiteral(KESTROVA_PACKAGE_BUILD_DIR)});
        ASSERT_TRUE(build.waitForFinished(45 * 60 * 1000));
        ASSERT_EQ(build.exitCode(), 0);
        package = QString::fromUtf8(build.readAllStandardOutput()).trimmed().split(QLatin1Char('\n')).last();
        std::cerr << "package " << package.toStdString() << " made in " << timer.elapsed() / 1000 << " s\n";
        ASSERT_TRUE(QFile::exists(package)) << package.toStdString();
        // dpkg-deb -x only extracts the data files into prefix. Nothing is registered with dpkg,
        // and no maintainer script runs.
        const Output unpacked = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), package, prefix.path()});
        ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err.toStdString();
        // The base fixture starts the application from this path, so the unpacked binary is used
        // instead of a build-tree one.
        executable = prefix.filePath(QStringLiteral("usr/bin/kestrova"));

        // The package's own configuration: the loopback default service.
        dictionary = {};
        // Each variable points at a fresh folder under root. It is set both in the environment
        // handed to started processes and in this process through qputenv, so the application,
        // xdg-open and this test all resolve the same folders. TearDown unsets them again. The
        // system data and config lists point at empty folders, so desktop-entry and MIME lookups
        // see the files written below.
        for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                 {"TMPDIR", "tmp"}, {"XDG_DATA_DIRS", "system"}, {"XDG_CONFIG_DIRS", "etc"}}) {
            const QString path = root.filePath(QString::fromLatin1(sub));
            QDir().mkpath(path);
            environment.insert(QString::fromLatin1(name), path);
            qputenv(name, path.toUtf8());
        }
        // Dropping these leaves the application on the package's own defaults. It also leaves
        // xdg-open with no desktop-specific opener and no BROWSER override, so the mimeapps.list
        // written below picks the handler.
        for (const char* name : {"KESTROVA_INFO_FILE", "KESTROVA_DEVSTACK_FLAGS", "XDG_CURRENT_DESKTOP", "BROWSER"})
            environment.remove(QString::fromLatin1(name));
        // A 400 ms upload polling interval keeps the later waits short.
        environment.insert(QStringLiteral("KESTROVA_UPLOAD_POLLING_INTERVAL_MS"), QStringLiteral("400"));

        // The desktop's web browser for this run records what it is asked to open.
        openedFile = root.filePath(QStringLiteral("opened.txt"));
        // The recorder script writes its first argument with printf '%s', with no newline, over
        // openedFile. The .desktop entry passes the address as %u, and mimeapps.list makes that
        // entry the http handler. An http address the application opens "in the browser" therefore
        // lands in opened.txt.
        const QString recorder = root.filePath(QStringLiteral("record-url.sh"));
        writeFile(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > " + openedFile.toUtf8() + "\n");
        // Without the execute bit, the Exec line of the desktop entry could not run the script.
        QFile::setPermissions(recorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(root.filePath(QStringLiteral("data/applications/record-url.desktop")),
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.toUtf8()
                + " %u\nMimeType=x-scheme-handler/http;\n");
        writeFile(root.filePath(QStringLiteral("config/mimeapps.list")),
            "[Default Applications]\nx-scheme-handler/http=record-url.desktop;\n");
    }

    // Unsets what SetUp put into this process's environment with qputenv, so later tests in the
    // same binary do not inherit the scratch folders.
    void TearDown() override
    {
        UploadEndToEndFixture::TearDown();
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            qunsetenv(name);
    }

    // Parent folders are made first; for example, data/applications does not exist before this
    // call. The ASSERT returns only from this helper, and the caller goes on.
    static void writeFile(const QString& path, const QByteArray& contents)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // Gives an empty string both before the recorder has run and when the file is unreadable.
    // Callers poll until it is non-empty.
    QString readOpened() const
    {
        QFile file(openedFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }
    QString status() { return run({QStringLiteral("status")}).out; }
    // The process id the application logged for the backend it started, the n-th time.
    qint64 startedBackend(int nth)
    {
        static const QRegularExpression line(
            QStringLiteral("The local Kestrova service answers at http://127.0.0.1:54321 and http://127.0.0.1:3000 \\(process (\\d+)\\)"));
        qint64 pid = 0;
        processEventsUntil([&] {
            auto matches = line.globalMatch(logText());
            for (int i = 1; matches.hasNext(); ++i) {
                const auto match = matches.next();
                if (i == nth)
                    pid = match.captured(1).toLongLong();
            }
            return pid != 0;
        }, 60000);
        return pid;
    }

    // What the package holds and declares, as dpkg, file and lintian see it.
    void checkPackage()
    {
        // "file -b" prints the description without the file name. ", stripped" in it shows the
        // Release build's symbols were removed from both the application and the backend binary.
        for (const char* binary : {"usr/bin/kestrova", "usr/lib/kestrova/kestrova-devstack"}) {
            const Output described = runTool(QStringLiteral("file"), {QStringLiteral("-b"), prefix.filePath(QString::fromLatin1(binary))});
            EXPECT_TRUE(described.out.contains(QStringLiteral(", stripped"))) << binary << ": " << described.out.toStdString();
        }
        // dpkg-deb -f prints the named control field of the package.
        const auto field = [&](const char* name) {
            return runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), package, QString::fromLatin1(name)}).out.trimmed();
        };
        const QString depends = field("Depends");
        // A substring test, so version constraints and the order of dependencies do not matter.
        for (const char* needed : {"xdg-utils", "pocketsphinx-en-us", "qml6-module-qtquick", "libsqlite3-0"})
            EXPECT_TRUE(depends.contains(QString::fromLatin1(needed))) << needed << " missing in: " << depends.toStdString();
        // An exact match, so the alternatives must appear in this order.
        EXPECT_EQ(field("Recommends"), QStringLiteral("gnome-keyring | keepassxc | kwalletmanager"));
        EXPECT_EQ(field("Version"), QStringLiteral(KESTROVA_PROJECT_VERSION));
        // The version the application reads from Info.json must equal the control file's Version,
        // which is also the project version.
        QFile info(prefix.filePath(QStringLiteral("usr/share/kestrova/Info.json")));
        ASSERT_TRUE(info.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(info.readAll()).object().value(QStringLiteral("CFBundleShortVersionString")).toString(),
            QStringLiteral(KESTROVA_PROJECT_VERSION));
        for (const char* file : {"usr/share/applications/kestrova.desktop", "usr/share/icons/hicolor/scalable/apps/kestrova.svg",
                 "usr/share/kestrova/qml/Panel.qml", "usr/share/doc/kestrova/copyright", "usr/share/man/man1/kestrova.1.gz"})
            EXPECT_TRUE(QFile::exists(prefix.filePath(QString::fromLatin1(file)))) << file;
        // No maintainer scripts: removing the package never touches what users made.
        QTemporaryDir control;
        // dpkg-deb -e extracts the control area into c, where any maintainer scripts would appear.
        ASSERT_EQ(runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), package, control.filePath(QStringLiteral("c"))}).exitCode, 0);
        for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
            EXPECT_FALSE(QFile::exists(control.filePath(QStringLiteral("c/") + QLatin1String(script)))) << script;
        // With --fail-on error,warning, a single lintian warning makes the exit code non-zero. The
        // output is printed either way, so a failure can be traced.
        const Output lint = runTool(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error,warning"), package}, 600000);
        std::cerr << "lintian:\n" << lint.out.toStdString() << lint.err.toStdString();
        EXPECT_EQ(lint.exitCode, 0);
    }
};

} // namespace

TEST_F(PackageEndToEnd, TheUnpackedPackageStartsItsOwnBackendSignsInAndTurnsSpeechIntoNotes)
{
    // The package checks use EXPECT, so a failing field does not stop the run of the application
    // below.
    checkPackage();
    // With both default ports free, whatever answers on them later must be the backend the
    // application started itself.
    ASSERT_FALSE(answersOnLoopback(54321)) << "127.0.0.1:54321 is taken; this test needs the default ports free";
    ASSERT_FALSE(answersOnLoopback(3000)) << "127.0.0.1:3000 is taken; this test needs the default ports free";

    prepareSettings();
    startApp();
    // The application is taken as up once its status command exits with 0, within 20 s.
    ASSERT_TRUE(processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000));

    // The sign-in page opens once the backend the application started answers.
    const Result signIn = run({QStringLiteral("sign-in")});
    ASSERT_EQ(signIn.exitCode, 0) << signIn.err.toStdString() << logText().toStdString();
    // Takes the last space-separated word of the output, which is the address; any text before it
    // is dropped.
    const QString printed = signIn.out.section(QLatin1Char(' '), -1).trimmed();
    ASSERT_TRUE(printed.startsWith(QStringLiteral("http://127.0.0.1:3000/login?"))) << signIn.out.toStdString();
    const QUrl page(printed);
    // Fetching the page checks that the backend started on port 3000 serves it. httplib takes a
    // path, so the path and the fully encoded query are joined again.
    httplib::Client web("127.0.0.1", 3000);
    const auto answer = web.Get((page.path() + QLatin1Char('?') + page.query(QUrl::FullyEncoded)).toStdString());
    ASSERT_TRUE(answer && answer->status == 200);
    // The application also handed the same address to the desktop's http handler, which is the
    // recorder set up in SetUp.
    ASSERT_TRUE(processEventsUntil([&] { return !readOpened().isEmpty(); }, 20000));
    EXPECT_EQ(readOpened(), printed);

    // The first start line's pid must run the unpacked devstack binary and have the application as
    // its direct parent. The log must also hold exactly one start line.
    const qint64 backend = startedBackend(1);
    ASSERT_GT(backend, 0) << logText().toStdString();
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(backend)).canonicalFilePath(),
        QFileInfo(prefix.filePath(QStringLiteral("usr/lib/kestrova/kestrova-devstack"))).canonicalFilePath());
    EXPECT_EQ(parentOf(backend), app->processId());
    EXPECT_EQ(logCount(QStringLiteral("Starting the local Kestrova service: ")), 1);

    // Through the browser and the desktop's handler for the scheme.
    const QString callbackFile = root.filePath(QStringLiteral("callback.txt"));
    QProcess browser;
    browser.setProcessEnvironment(environment);
    browser.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(KESTROVA_BROWSER_SCRIPT), printed, QStringLiteral("package@example.test"), callbackFile});
    ASSERT_TRUE(browser.waitForFinished(180000));
    ASSERT_EQ(browser.exitCode(), 0) << browser.readAllStandardError().toStdString();
    const QString callback = read(callbackFile).trimmed();
    ASSERT_TRUE(callback.startsWith(QStringLiteral("kestrova://auth/callback?code="))) << callback.toStdString();
    QProcess opener;
    opener.setProcessEnvironment(environment);
    // The callback reaches the application only through xdg-open with the test's environment, as a
    // desktop would deliver it. Sign-in must then show in the status within 30 s.
    opener.start(QStringLiteral("xdg-open"), {callback});
    ASSERT_TRUE(opener.waitForFinished(60000));
    ASSERT_TRUE(processEventsUntil([&] { return status().contains(QStringLiteral("Account: signed in as package@example.test")); }, 30000))
        << status().toStdString() << logText().toStdString();

    // A short recording of speech ends as transcript, summary and note: one
    // sentence the microphone hears, another the system plays.
    const QString raw = root.filePath(QStringLiteral("local.raw"));
    // Converts the microphone sentence to raw 48 kHz mono signed 16-bit little-endian audio, which
    // is the byte stream written into the FIFO.
    ASSERT_TRUE(runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
        QStringLiteral("error"), QStringLiteral("-i"), SpeechRecordings::get().localWav, QStringLiteral("-ar"),
        QStringLiteral("48000"), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("s16le"), raw}));
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    {
        // A second of silence first: the sentence starts once the recording runs.
        FifoFeeder speaker(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"), QByteArray(48000 * 2, '\0') + rawFile.readAll());
        const Result started = run({QStringLiteral("start-recording")});
        ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
        QProcess player;
        // Plays the second sentence to test_sink and waits until playback ends, so stop-recording
        // comes after the whole sentence.
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("test_sink"), SpeechRecordings::get().remoteWav});
        ASSERT_TRUE(player.waitForFinished(30000));
        const Result stopped = run({QStringLiteral("stop-recording")});
        ASSERT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    }
    ASSERT_TRUE(waitForLog(QStringLiteral("Enqueued pending upload ")));
    // The job is taken while it is still queued, because once the queue is empty there is nothing
    // left to read.
    const PendingUploadJob job = queued().first();
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    expectSpeechResults(job);
    // Exactly one row, completed, in the backend's own database.
    const QList<StackRow> rows = stackRows(); // the database of the backend the application started
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().status, QStringLiteral("completed"));

    // Quit: the backend goes with the application.
    app->terminate();
    ASSERT_TRUE(app->waitForFinished(30000));
    EXPECT_EQ(app->exitCode(), 0);
    app.reset();
    EXPECT_TRUE(processGone(backend));
    // Nothing may answer on port 54321 once the backend has gone.
    EXPECT_FALSE(answersOnLoopback(54321));

    // Killed: the backend it started again goes too.
    startApp();
    // The log still holds the first start line, so the backend of this run is the second one.
    const qint64 again = startedBackend(2);
    ASSERT_GT(again, 0) << logText().toStdString();
    killApp();
    // Both checks are polled for up to 20 s, since the backend may take time to go after the
    // application dies.
    EXPECT_TRUE(processEventsUntil([&] { return processGone(again); }, 20000));
    EXPECT_TRUE(processEventsUntil([&] { return !answersOnLoopback(54321); }, 20000));
}
