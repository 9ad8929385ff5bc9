/*
 * Test doubles for each outside collaborator of AppModel, and a gtest fixture that builds the
 * model over real settings, queue and log files in a temporary folder. SetUp points the XDG
 * folders into that folder and saves settings that already accept the consent notice. A test sets
 * the fakes' scripted fields and can replace queueStore before calling makeModel, then drives the
 * model through start, stop and the captured callbacks. Afterwards the fakes' records (starts,
 * stops, shown, opened) and logLines show what happened. The model captures its dependencies when
 * it is built, so every change to them must come before makeModel.
 */
#pragma once

#include "common/TestSupport.h"
#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "model/AppModel.h"

#include <QCoro/QCoroTimer>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrova::test {

// Plays the coordinator: records what it is asked and answers as scripted.
class FakeCoordinator : public RecordingCoordinating {
public:
    // The arguments of one startRecording call, without its handlers.
    struct StartCall {
        QString baseOutputDirectory;
        std::optional<QString> microphone;
        double micGain, systemGain;
        bool autoLevel;
    };
    // When set, start and stop throw after recording the call, so starts and stops still grow on
    // failure, and a failed start keeps no handlers.
    std::optional<AppError> startError;
    std::optional<AppError> stopError;
    QList<StartCall> starts;
    QList<RecordingStopReason> stops;
    // Kept so a test can play the recorder by calling these as if levels, activity or an
    // interruption arrived.
    RecordingLevelHandler onLevels;
    RecordingActivityHandler onActivity;
    RecordingInterruptionHandler onInterruption;
    // Set by a successful start; stopRecording builds all result paths from it.
    QString sessionDirectory;
    // Copied into each stop result; tests change it without touching the result's timestamps.
    double durationSeconds = 60;

    QCoro::Task<QString> startRecording(QString base, std::optional<QString> microphone, double micGain,
        double systemGain, bool autoLevel, RecordingLevelHandler levels, RecordingActivityHandler activity,
        RecordingInterruptionHandler interruption) override
    {
        starts.append({base, microphone, micGain, systemGain, autoLevel});
        if (startError)
            throw *startError;
        onLevels = std::move(levels);
        onActivity = std::move(activity);
        onInterruption = std::move(interruption);
        // A fixed subfolder of the base, created on disk so the model can write into it.
        sessionDirectory = QDir(base).filePath(QStringLiteral("2026-01-01/00-00-00"));
        QDir().mkpath(sessionDirectory);
        co_return QString(sessionDirectory); // QCoro moves from what co_return names
    }

    QCoro::Task<LocalRecordingResult> stopRecording(RecordingStopReason reason, bool) override
    {
        stops.append(reason);
        if (stopError)
            throw *stopError;
        // A fixed start instant keeps the result deterministic; stoppedAt is always 60 seconds
        // later, whatever durationSeconds says.
        const auto paths = RecordingSessionPaths::forDirectory(sessionDirectory,
            QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC));
        LocalRecordingResult result;
        result.sessionDirectory = paths.directory;
        result.micRawURL = paths.micRawURL;
        result.systemRawURL = paths.systemRawURL;
        result.stereoURL = paths.stereoURL;
        result.transcriptTextURL = paths.transcriptTextURL;
        result.transcriptJSONURL = paths.transcriptJSONURL;
        result.summaryTextURL = paths.summaryTextURL;
        result.noteTextURL = paths.noteTextURL;
        result.metadataURL = paths.metadataURL;
        result.startedAt = paths.startedAt;
        result.stoppedAt = paths.startedAt.addSecs(60);
        result.durationSeconds = durationSeconds;
        result.stopReason = reason;
        co_return result;
    }
};

class FakeConsentPresenter : public RecordingConsentNoticeAlertPresenting {
public:
    // By default the notice is agreed to, so a start goes ahead; shown counts how often it was
    // presented.
    RecordingConsentNoticeAlertAction answer = RecordingConsentNoticeAlertAction::agreeAndStartRecording;
    int shown = 0;
    QCoro::Task<RecordingConsentNoticeAlertAction> presentRecordingConsentNotice(QString) override
    {
        ++shown;
        co_return answer;
    }
};

class FakeScreenAlertPresenter : public ScreenRecordingPermissionAlertPresenting {
public:
    // By default the permission alert is cancelled.
    ScreenRecordingPermissionAlertAction answer = ScreenRecordingPermissionAlertAction::cancel;
    int shown = 0;
    QCoro::Task<ScreenRecordingPermissionAlertAction> presentScreenRecordingAccessRequired(QString) override
    {
        ++shown;
        co_return answer;
    }
};

class FakeSleepPreventer : public RecordingSleepPreventing {
public:
    // Holds only the values from the latest call.
    bool preventing = false;
    QString reason;
    void setPreventingSleep(bool enabled, const QString& why) override
    {
        preventing = enabled;
        reason = why;
    }
};

class MemoryAuthSessionStore : public AuthSessionStoring {
public:
    // Tokens live only in memory; signIn fills them directly.
    std::optional<SessionTokens> tokens;
    std::optional<SessionTokens> load() override { return tokens; }
    void save(const SessionTokens& t) override { tokens = t; }
    void clear() override { tokens.reset(); }
};

class RecordingOpener : public WorkspaceOpening {
public:
    QList<QUrl> opened;
    void open(const QUrl& url) override { opened.append(url); }
};

class CountingDismisser : public MenuBarWindowDismissing {
public:
    int dismissed = 0;
    void dismiss() override { ++dismissed; }
};

class ScriptedChooser : public OutputDirectoryChoosing {
public:
    std::optional<QString> answer;
    std::optional<QString> chooseDirectory(const QString&) override { return answer; }
};

class ThrowingQueueStore : public PendingUploadStoring {
public:
    PendingUploadJobs load() override { return {}; }
    // Every save throws an AppError, while load gives no jobs, so the model starts with an empty
    // queue it can never persist.
    void save(const PendingUploadJobs&) override
    {
        throw AppError(QStringLiteral("AtomicFile"), 13, QStringLiteral("Permission denied"));
    }
};

// Plays the local backend: reports its start as scripted; answers (or fails)
// when the test calls finish(), or at once when `answersAtOnce`.
class FakeLocalService : public LocalServiceStarting {
public:
    // When true, every call succeeds at once and reports no progress.
    bool answersAtOnce = false;
    int calls = 0;
    // The outer optional says whether finish has run; the inner one holds the failure message, or
    // nullopt for success.
    std::optional<std::optional<QString>> outcome; // set by finish()
    QCoro::Task<std::optional<QString>> ensureAnswering() override
    {
        ++calls;
        if (answersAtOnce)
            co_return std::nullopt;
        // Only the first call reports starting, so later waiters do not repeat it.
        if (calls == 1 && onProgress)
            onProgress(Progress::starting, QString());
        // Waiters resume when the gate's timer, running until finish(), fires.
        if (!m_gate.isActive() && !outcome)
            m_gate.start(std::chrono::hours(1));
        // Every waiter awaits the same timer. The loop rechecks outcome because the hour-long
        // timer could fire before finish, and a call made after finish returns without waiting.
        while (!outcome)
            co_await m_gate;
        co_return *outcome;
    }
    void finish(std::optional<QString> failure)
    {
        // The outcome is set before the timer fires, so resumed waiters leave their loop. Progress
        // is reported synchronously, before any of them resumes.
        outcome = failure;
        if (onProgress)
            onProgress(failure ? Progress::failed : Progress::started, failure.value_or(QString()));
        // A zero interval restarts the gate so it fires on the next event-loop pass.
        m_gate.start(0);
    }

private:
    QTimer m_gate;
};

// A model over real settings files, a real queue file and a real log file in a
// temporary folder, with every outside effect played by the fakes above.
class ModelFixture : public ::testing::Test {
protected:
    QTemporaryDir root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
    std::shared_ptr<FakeConsentPresenter> consent = std::make_shared<FakeConsentPresenter>();
    std::shared_ptr<FakeScreenAlertPresenter> screenAlert = std::make_shared<FakeScreenAlertPresenter>();
    std::shared_ptr<FakeSleepPreventer> sleepPreventer = std::make_shared<FakeSleepPreventer>();
    std::shared_ptr<MemoryAuthSessionStore> authStore = std::make_shared<MemoryAuthSessionStore>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<CountingDismisser> dismisser = std::make_shared<CountingDismisser>();
    std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
    // Built in SetUp under the temporary folder; a test may swap it, for example for
    // ThrowingQueueStore, before makeModel.
    std::shared_ptr<PendingUploadStoring> queueStore;
    QList<MicrophoneDevice> microphones;
    // When false, microphone discovery answers nullopt instead of the list.
    bool microphoneListReadable = true;
    bool microphoneAllowed = true;
    bool screenAllowed = true;
    // Filled when the model subscribes; calling it plays a device change.
    std::function<void()> deviceChanged;
    std::unique_ptr<AppModel> model;

    // This initializer runs before SetUp sets the XDG variables, so SetUp recomputes the
    // configuration afterwards.
    AppConfiguration configuration = AppConfiguration::fromDictionary({});

    void SetUp() override
    {
        // Redirects the configuration's folders and the log file into the temporary folder.
        qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DOCUMENTS_DIR", root.filePath(QStringLiteral("docs")).toUtf8());
        configuration = AppConfiguration::fromDictionary({});
        AppLogger::setConfiguration(configuration);
        // Built after the configuration is recomputed, so the queue file lands under the temporary
        // folder.
        queueStore = std::make_shared<PendingUploadStore>(configuration.appSupportDirectory(), clock);
        AppSettings settings;
        settings.outputDirectory = outputDirectory();
        // Pre-accepted, so a start shows no consent notice unless a test saves other settings.
        settings.hasAcceptedRecordingConsentNotice = true;
        saveSettings(settings);
    }

    void TearDown() override
    {
        // The model goes first, so its last log lines are written before the flush.
        model.reset();
        AppLogger::flush();
    }

    QString outputDirectory() const { return root.filePath(QStringLiteral("docs/Kestrova")); }

    std::shared_ptr<SettingsStore> settingsStore()
    {
        // Each call builds a new store over the same ini files, so saveSettings and storedSettings
        // read and write the same disk state the model uses.
        auto defaults = std::make_shared<QSettings>(root.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        auto legacy = std::make_shared<QSettings>(root.filePath(QStringLiteral("legacy.ini")), QSettings::IniFormat);
        return std::make_shared<SettingsStore>(configuration, defaults, legacy, root.filePath(QStringLiteral("tmp")));
    }
    void saveSettings(const AppSettings& settings) { settingsStore()->save(settings); }
    AppSettings storedSettings() { return settingsStore()->load(); }

    void signIn(const QString& email = QStringLiteral("ana@example.com"))
    {
        // The session stays valid until the ManualClock moves more than 3600 seconds past the
        // moment of signing in.
        authStore->tokens = SessionTokens{QStringLiteral("access"), QStringLiteral("refresh"),
            clock->now().addSecs(3600), email};
    }

    AppModelDependencies dependencies()
    {
        AppModelDependencies deps;
        deps.clock = clock;
        deps.settingsStore = settingsStore();
        deps.recordingCoordinator = coordinator;
        deps.authSessionStore = authStore;
        deps.pendingAuthSessionExchangeStore = std::make_shared<InMemoryPendingAuthSessionExchangeStore>();
        deps.pendingUploadStore = queueStore;
        deps.screenRecordingPermissionAlertPresenter = screenAlert;
        deps.recordingConsentNoticeAlertPresenter = consent;
        deps.recordingSleepPreventer = sleepPreventer;
        deps.workspaceOpener = opener;
        deps.menuBarWindowDismisser = dismisser;
        deps.outputDirectoryChooser = chooser;
        // Login items are written under the temporary autostart folder.
        deps.loginItemManager = std::make_shared<LoginItemManager>(root.filePath(QStringLiteral("autostart")),
            QStringLiteral("/usr/bin/kestrova"), QStringLiteral("kestrova"));
        deps.microphoneDiscovery = [this]() -> std::optional<QList<MicrophoneDevice>> {
            if (!microphoneListReadable)
                return std::nullopt;
            return microphones;
        };
        // Only the callback is kept; no connections are returned.
        deps.observeAudioDeviceChanges = [this](QObject*, std::function<void()> onChange) {
            deviceChanged = std::move(onChange);
            return QList<QMetaObject::Connection>();
        };
        deps.ensureMicrophonePermission = [this]() -> QCoro::Task<bool> { co_return microphoneAllowed; };
        deps.ensureScreenRecordingPermission = [this]() -> QCoro::Task<bool> { co_return screenAllowed; };
        return deps;
    }

    AppModel& makeModel()
    {
        model = std::make_unique<AppModel>(configuration, dependencies());
        // A zero pause keeps tests from waiting on the consent notice.
        model->consentNoticePause = 0;
        return *model;
    }

    // Lines of "app.log" written so far, without their time stamps.
    QStringList logLines()
    {
        AppLogger::flush();
        QFile file(AppLogger::logFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        // Empty lines are skipped and each other line keeps only the text after its first ']', so
        // "[stamp] started" gives "started", and a line without ']' gives an empty string.
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                lines << QString::fromUtf8(line).section(QLatin1Char(']'), 1).trimmed();
        }
        return lines;
    }
    // Returns the first matching line, or -1 if none; tests compare two indexes to check the order
    // of events.
    int indexOfLog(const QString& fragment)
    {
        const QStringList lines = logLines();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(fragment))
                return i;
        }
        return -1;
    }

    void start() { runTask(model->startRecording()); }
    // Always passes the manual reason, which the FakeCoordinator records in stops.
    void stop() { runTask(model->stopRecording(RecordingStopReason::manual)); }
};

} // namespace kestrova::test
