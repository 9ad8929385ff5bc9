#pragma once

// The built kestrova executable run as separate processes, as a user runs it:
// in private folders of its own (data, configuration, temporary files) with an
// information dictionary of the test's choosing, against the services of the
// test run. Needs KESTROVA_EXECUTABLE defined by the test target.

#include "common/Needs.h"
#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "foundation/SettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

namespace kestrova::test {

class AppProcessFixture : public ::testing::Test {
protected:
    struct Result {
        int exitCode = -1; // -1: did not finish in time, or crashed
        QString out, err;
    };

    QTemporaryDir root;
    QString executable = QStringLiteral(KESTROVA_EXECUTABLE);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QVariantMap dictionary;
    std::unique_ptr<QProcess> app;

    // Whether the test services run (scripts/with-test-services.sh).
    static bool testServicesRun() { return !qEnvironmentVariableIsEmpty("KESTROVA_TEST_MIC_FIFO"); }

    // Writes `values` as the executable's information dictionary and gives it
    // (and this process, which reads the same stores) private folders. The
    // executable runs without a display unless a test hands it one.
    void useDictionary(const QVariantMap& values, const QStringList& moreFolders = {})
    {
        dictionary = values;
        const QString infoFile = root.filePath(QStringLiteral("Info.json"));
        QFile info(infoFile);
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write(QJsonDocument(QJsonObject::fromVariantMap(dictionary)).toJson());
        info.close();
        std::vector<std::pair<QString, QString>> folders{
            {QStringLiteral("XDG_DATA_HOME"), QStringLiteral("data")},
            {QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config")},
            {QStringLiteral("TMPDIR"), QStringLiteral("tmp")}};
        for (const QString& entry : moreFolders)
            folders.emplace_back(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        for (const auto& [name, sub] : folders) {
            const QString path = root.filePath(sub);
            QDir().mkpath(path);
            environment.insert(name, path);
            qputenv(name.toUtf8().constData(), path.toUtf8());
            m_setVariables.append(name);
        }
        environment.insert(QStringLiteral("KESTROVA_INFO_FILE"), infoFile);
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }
    // A bundle identifier no other test process uses at the same time.
    QString uniqueIdentifier(const QString& base) const
    {
        return base + QString::number(QCoreApplication::applicationPid()) + QString::number(quintptr(this) % 100000);
    }

    void TearDown() override
    {
        stopApp();
        // What a failed run left behind, for a look afterwards.
        if (HasFailure() && !qEnvironmentVariableIsEmpty("KESTROVA_KEEP_FAILED_TEST_FILES")) {
            root.setAutoRemove(false);
            std::fprintf(stderr, "kept the test's files in %s\n", qPrintable(root.path()));
        }
        for (const QString& name : std::as_const(m_setVariables)) {
            if (name != QStringLiteral("XDG_DATA_HOME") && name != QStringLiteral("XDG_CONFIG_HOME"))
                qunsetenv(name.toUtf8().constData());
        }
    }

    AppConfiguration configuration() const { return AppConfiguration::fromDictionary(dictionary); }
    QString outputDirectory() const { return root.filePath(QStringLiteral("recordings")); }

    // Settings of a user who accepted the recording notice, recording into
    // outputDirectory(), with update checks off.
    void prepareSettings(bool summaries = true)
    {
        SettingsStore store(configuration());
        AppSettings settings = store.load();
        settings.outputDirectory = outputDirectory();
        settings.hasAcceptedRecordingConsentNotice = true;
        settings.automaticallyCheckForUpdates = false;
        settings.generateSummaryAfterTranscription = summaries;
        store.save(settings);
    }

    // One run of a program (the executable unless named) to its end.
    Result runProgram(const QString& program, const QStringList& arguments, int timeoutMs = 120000)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        Result result;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }
    Result run(const QStringList& arguments, int timeoutMs = 120000)
    {
        return runProgram(executable, arguments, timeoutMs);
    }

    // The executable running on (`kestrova --headless` unless told otherwise).
    void startApp(const QStringList& arguments = {QStringLiteral("--headless")}, const QProcessEnvironment& extra = {})
    {
        app = std::make_unique<QProcess>();
        QProcessEnvironment env = environment;
        for (const QString& key : extra.keys())
            env.insert(key, extra.value(key));
        app->setProcessEnvironment(env);
        app->setProcessChannelMode(QProcess::ForwardedChannels);
        app->start(executable, arguments);
        ASSERT_TRUE(app->waitForStarted());
    }
    // Whether the running executable answers `status`.
    bool waitUntilAnswering(int timeoutMs = 20000)
    {
        return processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, timeoutMs);
    }
    void stopApp()
    {
        if (!app)
            return;
        app->terminate();
        if (!app->waitForFinished(15000))
            app->kill();
        app->waitForFinished();
        app.reset();
    }
    // The power goes: no stop, no finalisation, no log flush.
    void killApp()
    {
        app->kill();
        app->waitForFinished();
        app.reset();
    }

    // The application log.
    QString logText() const
    {
        QFile file(QDir(configuration().appSupportDirectory()).filePath(QStringLiteral("logs/app.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QStringList logLines() const { return logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // The first log line holding `fragment`, or -1.
    int indexOfLog(const QString& fragment) const
    {
        const QStringList lines = logLines();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(fragment))
                return i;
        }
        return -1;
    }
    int logCount(const QString& fragment) const { return int(logText().count(fragment)); }
    bool waitForLog(const QString& fragment, int timeoutMs = 90000, int count = 1)
    {
        return processEventsUntil([&] { return logCount(fragment) >= count; }, timeoutMs);
    }

private:
    QStringList m_setVariables;
};

} // namespace kestrova::test
