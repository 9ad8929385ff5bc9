// The call reminder end to end on the test run's sound server: a stand-in
// meeting application, speech played into an output, the model's prompt.

#include "app/RemoteControl.h"
#include "common/Needs.h"
#include "detection/SoundServerStreamWatcher.h"
#include "detection/SystemAudioActivityMonitor.h"
#include "detection/SystemMeetingApplicationFinder.h"
#include "model/ModelFixture.h"
#include "platform/PulseTestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace kestrova::test {
namespace {

// A copy of a program started under another executable name, so the process
// list and the sound server both know it by that name.
class StandIn {
public:
    StandIn(const QString& name, const QString& program, const QStringList& arguments)
    {
        const QString path = m_dir.filePath(name);
        QFile::copy(QStandardPaths::findExecutable(program), path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(path, arguments);
        m_process.waitForStarted();
    }
    // A meeting application in a call: it records from a microphone.
    static std::unique_ptr<StandIn> recording(const QString& name, const QString& source)
    {
        return std::make_unique<StandIn>(name, QStringLiteral("pacat"),
            QStringList{QStringLiteral("--record"), QStringLiteral("-d"), source, QStringLiteral("--latency-msec=200")});
    }
    ~StandIn() { quit(); }
    void quit()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

// Four seconds of synthetic speech, and a quiet chord well below the speech
// threshold, made once per test process.
const QString& soundFile(const char* kind)
{
    static QTemporaryDir dir;
    static QString speech, music;
    if (speech.isEmpty()) {
        const QString raw = dir.filePath(QStringLiteral("raw.wav"));
        speech = dir.filePath(QStringLiteral("speech.wav"));
        music = dir.filePath(QStringLiteral("music.wav"));
        QProcess::execute(QStringLiteral("espeak-ng"),
            {QStringLiteral("-w"), raw, QStringLiteral("Good morning everyone, thanks for joining the call. "
                                                       "Let us go through the agenda for today and then look at the numbers "
                                                       "from last week before we talk about the release.")});
        QProcess::execute(QStringLiteral("sox"), {raw, speech, QStringLiteral("trim"), QStringLiteral("0"), QStringLiteral("4")});
        QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
            QStringLiteral("-c"), QStringLiteral("2"), music, QStringLiteral("synth"), QStringLiteral("5"),
            QStringLiteral("sine"), QStringLiteral("220"), QStringLiteral("sine"), QStringLiteral("330"),
            QStringLiteral("gain"), QStringLiteral("-42")});
    }
    return QString::fromLatin1(kind) == QLatin1String("speech") ? speech : music;
}

class CallDetection : public ModelFixture {
protected:
    QString sinkName = uniqueDeviceName(QStringLiteral("call_out"));
    QString sourceName = uniqueDeviceName(QStringLiteral("call_mic"));
    QTemporaryDir fifoDir;
    std::unique_ptr<LoadedModule> sink, source;
    std::shared_ptr<SystemAudioActivityMonitor> systemMonitor;
    std::shared_ptr<SystemMeetingApplicationFinder> finder;
    std::unique_ptr<QProcess> player;

    void SetUp() override
    {
        if (!soundServerAvailable())
            KESTROVA_SKIP_MISSING() << "no sound server";
        ModelFixture::SetUp();
        sink = std::make_unique<LoadedModule>(QStringLiteral("module-null-sink"), QStringList{QStringLiteral("sink_name=") + sinkName});
        // A pipe nobody writes to: a microphone that exists and stays silent.
        // (PipeWire's PulseAudio server has no null source.)
        source = std::make_unique<LoadedModule>(QStringLiteral("module-pipe-source"),
            QStringList{QStringLiteral("source_name=") + sourceName,
                QStringLiteral("file=") + fifoDir.filePath(sourceName + QStringLiteral(".fifo")),
                QStringLiteral("format=s16le"), QStringLiteral("rate=48000"), QStringLiteral("channels=1")});
        ASSERT_TRUE(sink->isLoaded() && source->isLoaded());
    }

    void TearDown() override
    {
        if (player) {
            player->kill();
            player->waitForFinished();
        }
        ModelFixture::TearDown();
        finder.reset();
        systemMonitor.reset();
    }

    AppModel& detectingModel()
    {
        signIn();
        AppModelDependencies deps = dependencies();
        // Our own output, so other tests' sounds never reach this monitor.
        systemMonitor = std::make_shared<SystemAudioActivityMonitor>(0.015f, 2.5, 1.5);
        systemMonitor->outputName = sinkName;
        deps.audioActivityMonitor = std::make_shared<AudioActivityMonitor>(systemMonitor);
        SystemMeetingApplicationFinder::Options options;
        // Only this test's own stand-ins count, whatever runs beside it.
        options.processFilter = [](pid_t, pid_t parent) { return parent == ::getpid(); };
        options.watchActiveWindow = false;
        finder = std::make_shared<SystemMeetingApplicationFinder>(options);
        QSignalSpy ready(finder->streamWatcher(), &SoundServerStreamWatcher::ready);
        finder->start();
        EXPECT_TRUE(ready.wait(5000));
        deps.meetingAppFinder = finder;
        model = std::make_unique<AppModel>(configuration, deps);
        return *model;
    }

    void play(const char* kind)
    {
        player = std::make_unique<QProcess>();
        player->start(QStringLiteral("paplay"), {QStringLiteral("-d"), sinkName, soundFile(kind)});
        ASSERT_TRUE(player->waitForStarted());
    }

    bool showsReminder() const
    {
        const auto prompt = model->actionOverlayPrompt();
        return prompt && prompt->kind == ActionOverlayPrompt::Kind::StartRecording;
    }
    bool waitForMonitoring(bool on, int ms = 5000)
    {
        return processEventsUntil([&] { return model->reminders()->isMonitoring() == on && systemMonitor->isRunning() == on; }, ms);
    }
};

TEST_F(CallDetection, SpeechWithMeetingApplicationPromptsUntilItQuits)
{
    soundFile("speech");
    auto zoom = StandIn::recording(QStringLiteral("zoom"), sourceName);
    AppModel& m = detectingModel();
    ASSERT_TRUE(waitForMonitoring(true));
    EXPECT_EQ(m.reminders()->meetingAppBundleIDValue(), QStringLiteral("zoom"));
    EXPECT_EQ(systemMonitor->sourceName(), sinkName + QStringLiteral(".monitor"));
    EXPECT_FALSE(showsReminder());

    play("speech");
    ASSERT_TRUE(processEventsUntil([&] { return showsReminder(); }, 10000));
    EXPECT_EQ(m.actionOverlayPrompt()->payload, QStringLiteral("Looks like a call may have started. Start recording?"));
    // Headless: the status report carries the prompt.
    EXPECT_TRUE(remoteStatusReport(m).contains(
        QStringLiteral("Prompt: Ready to record - Looks like a call may have started. Start recording? [Start now / Dismiss]")));

    // The meeting application quits: its streams and connection go, which is
    // the next activation event; monitoring stops and the prompt goes.
    zoom->quit();
    ASSERT_TRUE(processEventsUntil([&] { return !m.hasActionOverlayPrompt(); }, 5000));
    EXPECT_TRUE(waitForMonitoring(false));
    EXPECT_FALSE(remoteStatusReport(m).contains(QStringLiteral("Prompt:")));
}

TEST_F(CallDetection, QuietAudioDoesNotPrompt)
{
    soundFile("music");
    auto zoom = StandIn::recording(QStringLiteral("zoom"), sourceName);
    AppModel& m = detectingModel();
    ASSERT_TRUE(waitForMonitoring(true));
    play("music");
    ASSERT_TRUE(player->waitForFinished(15000));
    // Past the end, and more than the sustain time after the sound began.
    processEventsUntil([] { return false; }, 1000);
    // It did listen: 5 s of sound in 100 ms fragments, less the ~2 s a fresh
    // output on PipeWire delivers nothing.
    EXPECT_GE(systemMonitor->fragmentCount(), 25u);
    EXPECT_FALSE(m.reminders()->hasSustainedAudioActivity());
    EXPECT_FALSE(m.hasActionOverlayPrompt());
}

TEST_F(CallDetection, StartNowRecordsAndStopsTheMonitor)
{
    soundFile("speech");
    auto zoom = StandIn::recording(QStringLiteral("zoom"), sourceName);
    AppModel& m = detectingModel();
    ASSERT_TRUE(waitForMonitoring(true));
    play("speech");
    ASSERT_TRUE(processEventsUntil([&] { return showsReminder(); }, 10000));

    m.handleActionOverlayPrimaryAction();
    ASSERT_TRUE(processEventsUntil([&] { return m.isRecording(); }, 5000));
    EXPECT_EQ(coordinator->starts.size(), 1);
    EXPECT_FALSE(m.hasActionOverlayPrompt());
    EXPECT_TRUE(waitForMonitoring(false));

    // Stopping the recording brings monitoring back while the call goes on.
    runTask(m.stopRecording(RecordingStopReason::manual));
    EXPECT_TRUE(waitForMonitoring(true));
}

TEST_F(CallDetection, LosingTheSessionRemovesThePrompt)
{
    soundFile("speech");
    auto zoom = StandIn::recording(QStringLiteral("zoom"), sourceName);
    AppModel& m = detectingModel();
    ASSERT_TRUE(waitForMonitoring(true));
    play("speech");
    ASSERT_TRUE(processEventsUntil([&] { return showsReminder(); }, 10000));

    // The session falls back to needing a new sign-in.
    m.account()->installSessionTokens(*authStore->tokens, AuthState::reauthRequired);
    EXPECT_FALSE(m.hasActionOverlayPrompt());
    EXPECT_FALSE(m.reminders()->hasSustainedAudioActivity());
    EXPECT_TRUE(waitForMonitoring(false));

    // Signed in again, the call goes on: the prompt returns; signing out removes it.
    m.account()->installSessionTokens(*authStore->tokens, AuthState::signedIn);
    ASSERT_TRUE(waitForMonitoring(true));
    ASSERT_TRUE(player->waitForFinished(10000));
    play("speech");
    ASSERT_TRUE(processEventsUntil([&] { return showsReminder(); }, 10000));
    m.account()->signOut();
    EXPECT_FALSE(m.hasActionOverlayPrompt());
    EXPECT_TRUE(waitForMonitoring(false));
}

TEST_F(CallDetection, BrowserCountsOnlyWhileItHoldsAMicrophone)
{
    soundFile("speech");
    // A browser that is open but not in a call.
    StandIn idleBrowser(QStringLiteral("firefox"), QStringLiteral("sleep"), {QStringLiteral("60")});
    AppModel& m = detectingModel();
    processEventsUntil([] { return false; }, 300);
    EXPECT_FALSE(m.reminders()->isMonitoring());
    play("speech");
    processEventsUntil([] { return false; }, 1000);

    // The call starts in the browser: it opens a microphone stream.
    auto call = StandIn::recording(QStringLiteral("firefox"), sourceName);
    ASSERT_TRUE(waitForMonitoring(true));
    EXPECT_EQ(m.reminders()->meetingAppBundleIDValue(), QStringLiteral("firefox"));
    ASSERT_TRUE(player->waitForFinished(10000));
    play("speech");
    ASSERT_TRUE(processEventsUntil([&] { return showsReminder(); }, 10000));

    // The call ends (the stream closes) while the browser stays open.
    call->quit();
    ASSERT_TRUE(processEventsUntil([&] { return !m.hasActionOverlayPrompt(); }, 5000));
    EXPECT_TRUE(waitForMonitoring(false));
    EXPECT_TRUE(idleBrowser.isRunning());
}

} // namespace
} // namespace kestrova::test
