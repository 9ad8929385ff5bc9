/*
 * Drives RecordingCoordinator with a scripted capture engine made by an injected factory, which
 * records each call's arguments and keeps the last engine so tests can set its start or stop
 * errors and its stop delay. The engine writes one second of microphone tone and half a second of
 * system tone into real track files on start, and closes them on stop, so a real
 * RecordingFinalizer can run where a test wants it. Each coordinator is built with the test's own
 * finalizer function, which checks which thread runs it, fails or counts calls. The tests cover a
 * normal start and stop, stops with nothing recording, a failing engine stop, a failing finalizer
 * and two overlapping stops.
 */
#include "common/LogRecorder.h"
#include "RecordingTestSupport.h"
#include "common/TestSupport.h"

#include "foundation/AppError.h"
#include "foundation/Clock.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingCoordinator.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QCoro/QCoroTimer>
#include <gtest/gtest.h>

#include <atomic>

using namespace kestrova;

namespace {

// A capture engine scripted per test; it writes real track files so the real
// finalizer can run after it.
class ScriptedRecorder : public RecordingCaptureControlling {
public:
    explicit ScriptedRecorder(const RecordingSessionPaths& session)
        : mic(std::make_unique<MonoFileWriter>(session.micCaptureURL, 48000))
        , system(std::make_unique<MonoFileWriter>(session.systemCaptureURL, 48000))
    {
    }

    // A start error is thrown before anything is written, so a failed start leaves the tracks
    // empty.
    QCoro::Task<> start(std::optional<QString> microphone) override
    {
        startedWith = microphone;
        if (startError)
            throw *startError;
        // The microphone's one second is the longer track, which gives the 1.0 s duration checked
        // later.
        mic->append(test::tone(440, 1.0, 48000));
        system->append(test::tone(1000, 0.5, 48000));
        co_return;
    }

    QCoro::Task<> stop() override
    {
        // Counted before the delay and the error, so a failed stop still counts as a call.
        ++stopCalls;
        if (stopDelayMs > 0) {
            // Stopping takes a while, as a real engine draining its queue does.
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(stopDelayMs);
            // Awaiting the timer hands control back to the event loop, which gives a second stop
            // the chance to arrive while this one is in progress.
            co_await qCoro(timer).waitForTimeout();
        }
        // On failure the writers stay open, so a later stop can still close them.
        if (stopError)
            throw *stopError;
        mic.reset();
        system.reset();
        co_return;
    }

    std::unique_ptr<MonoFileWriter> mic;
    std::unique_ptr<MonoFileWriter> system;
    std::optional<AppError> startError;
    std::optional<AppError> stopError;
    std::optional<QString> startedWith;
    int stopCalls = 0;
    int stopDelayMs = 0;
};

struct FactoryCall {
    RecordingSessionPaths session;
    double rate = 0;
    double micGain = 0;
    double systemGain = 0;
    bool autoLevel = false;
    RecordingLevelHandler levels;
};

class RecordingCoordinatorTest : public ::testing::Test {
protected:
    RecorderFactory factory()
    {
        // A factory error is thrown before the call is recorded. Each successful call makes a new
        // engine that copies the current start and stop errors, so these must be set before start.
        return [this](const RecordingSessionPaths& session, double rate, double micGain, double systemGain,
                      bool autoLevel, RecordingLevelHandler levels, RecordingActivityHandler,
                      RecordingInterruptionHandler) -> std::shared_ptr<RecordingCaptureControlling> {
            if (factoryError)
                throw *factoryError;
            calls.push_back({session, rate, micGain, systemGain, autoLevel, std::move(levels)});
            recorder = std::make_shared<ScriptedRecorder>(session);
            recorder->startError = startError;
            recorder->stopError = stopError;
            return recorder;
        };
    }

    QString start(RecordingCoordinator& coordinator, RecordingLevelHandler levels = {})
    {
        // The arguments are fixed: microphone "usb-mic", microphone gain 1.5, system gain 0.5,
        // auto-level on.
        return test::runTask(coordinator.startRecording(dir.path(), QStringLiteral("usb-mic"), 1.5, 0.5, true,
                                                        std::move(levels), {}, {}));
    }

    // Runs `step` and returns the AppError it throws (domain empty when none).
    template <typename F>
    static AppError errorOf(F&& step)
    {
        try {
            step();
        } catch (const AppError& e) {
            return e;
        }
        return AppError({}, 0, {});
    }

    QTemporaryDir dir;
    std::vector<FactoryCall> calls;
    std::shared_ptr<ScriptedRecorder> recorder;
    std::optional<AppError> factoryError;
    std::optional<AppError> startError;
    std::optional<AppError> stopError;
};

TEST_F(RecordingCoordinatorTest, StartThenStopFinalisesOffTheMainThread)
{
    std::atomic<QThread*> finalizerThread{nullptr};
    std::atomic<bool> mainThreadTurned{false};
    RecordingFinalizerFunction finalizer = [&](const RecordingSessionPaths& session, RecordingStopReason reason,
                                               bool keep) {
        // Waits up to 5 s for the main-thread timer; if the stop blocked the main event loop, the
        // timer could not fire and mainThreadTurned would stay false.
        finalizerThread = QThread::currentThread();
        // Wait for the main thread's event loop: it must stay free while this runs.
        for (int i = 0; i < 500 && !mainThreadTurned; ++i)
            QThread::msleep(10);
        return RecordingFinalizer().finalize(session, reason, keep);
    };
    auto clock = std::make_shared<ManualClock>(QDateTime(QDate(2025, 1, 31), QTime(13, 5, 9), Qt::UTC));
    RecordingCoordinator coordinator(factory(), finalizer, clock);
    float heard = -1;
    const QString directory = start(coordinator, [&](float mic, float, float, float) { heard = mic; });

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(directory, calls[0].session.directory);
    EXPECT_EQ(calls[0].rate, 48000);
    EXPECT_EQ(calls[0].micGain, 1.5);
    EXPECT_EQ(calls[0].systemGain, 0.5);
    EXPECT_TRUE(calls[0].autoLevel);
    // Calling the recorded handler must reach the test's own callback directly.
    calls[0].levels(0.25f, 0, 1, 1); // the caller's callback reaches the engine unchanged
    EXPECT_EQ(heard, 0.25f);
    EXPECT_EQ(recorder->startedWith, QStringLiteral("usb-mic"));
    EXPECT_TRUE(coordinator.isRecording());

    test::LogRecorder log;
    // This timer can only fire while stopRecording runs if the main event loop stays free during
    // the finalize.
    QTimer::singleShot(50, [&] { mainThreadTurned = true; });
    const LocalRecordingResult result =
        test::runTask(coordinator.stopRecording(RecordingStopReason::captureInterrupted, true));

    EXPECT_TRUE(mainThreadTurned);
    EXPECT_NE(finalizerThread.load(), nullptr);
    EXPECT_NE(finalizerThread.load(), QCoreApplication::instance()->thread());
    EXPECT_FALSE(coordinator.isRecording());
    EXPECT_EQ(result.sessionDirectory, directory);
    EXPECT_EQ(result.stopReason, RecordingStopReason::captureInterrupted);
    EXPECT_DOUBLE_EQ(result.durationSeconds, 1.0);
    EXPECT_TRUE(QFileInfo(result.stereoURL).size() > 0);
    EXPECT_TRUE(QFile::exists(result.micRawURL));
    EXPECT_EQ(result.startedAt, clock->now());
    ASSERT_GE(log.lines(QStringLiteral("recording")).size(), 2);
    // The injected clock did not move while the engine stopped.
    EXPECT_EQ(log.lines(QStringLiteral("recording"))[0], "INFO: stopCapture completed in 0.000s.");
    EXPECT_EQ(log.lines(QStringLiteral("recording"))[1], "INFO: Capture stopped. Continuing post-recording finalize off the main actor.");
}

TEST_F(RecordingCoordinatorTest, StopWithoutAnActiveRecording)
{
    RecordingCoordinator coordinator(factory(), [](const RecordingSessionPaths&, RecordingStopReason, bool) {
        ADD_FAILURE() << "finalizer ran";
        return LocalRecordingResult{};
    });
    // Never started; then a start whose engine fails; then a factory that fails.
    const AppError never = errorOf([&] { test::runTask(coordinator.stopRecording(RecordingStopReason::manual, false)); });
    EXPECT_EQ(never.message(), "No active recording session");
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    struct Case {
        const char* name;
        std::optional<AppError>* slot;
    } cases[] = {{"engine start fails", &startError}, {"factory fails", &factoryError}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *c.slot = AppError("Capture", -7, "no device");
        const AppError failed = errorOf([&] { start(coordinator); });
        EXPECT_EQ(failed.domain(), "Capture"); // unchanged
        EXPECT_EQ(failed.code(), -7);
        EXPECT_FALSE(coordinator.isRecording());
        const AppError stop = errorOf([&] { test::runTask(coordinator.stopRecording(RecordingStopReason::manual, false)); });
        EXPECT_EQ(stop.message(), "No active recording session");
        // The same failure caught as a CoordinatorError must report the notRecording kind.
        try {
            test::runTask(coordinator.stopRecording(RecordingStopReason::manual, false));
        } catch (const CoordinatorError& e) {
            EXPECT_EQ(e.kind(), CoordinatorError::Kind::notRecording);
        }
        // Cleared so the next case, and the rest of the test, start without the error.
        c.slot->reset();
    }
}

TEST_F(RecordingCoordinatorTest, FailedEngineStopKeepsTheRecordingActive)
{
    int finalized = 0;
    RecordingCoordinator coordinator(factory(), [&](const RecordingSessionPaths&, RecordingStopReason, bool) {
        ++finalized;
        return LocalRecordingResult{};
    });
    // Set before start because the factory copies it into the engine it creates.
    stopError = AppError("Capture", 5, "device busy");
    start(coordinator);
    const AppError failed = errorOf([&] { test::runTask(coordinator.stopRecording(RecordingStopReason::manual, false)); });
    EXPECT_EQ(failed.domain(), "RecordingCoordinator");
    EXPECT_EQ(failed.code(), -201);
    EXPECT_EQ(failed.message(), "Stop capture failed: device busy");
    EXPECT_TRUE(coordinator.isRecording());

    // The next stop tries the same engine again.
    recorder->stopError.reset();
    test::runTask(coordinator.stopRecording(RecordingStopReason::manual, false));
    EXPECT_EQ(recorder->stopCalls, 2);
    EXPECT_EQ(finalized, 1);
    EXPECT_FALSE(coordinator.isRecording());
}

TEST_F(RecordingCoordinatorTest, FinalizerFailureIsRaisedUnchangedAndLeavesTheCoordinatorIdle)
{
    RecordingCoordinator coordinator(factory(), [](const RecordingSessionPaths&, RecordingStopReason, bool)
                                                    -> LocalRecordingResult {
        // Throws in place of a result; the track files stay in place because no finalizer removes
        // them.
        throw AppError("RecordingCoordinator", -204, "Audio transcode failed: disk full");
    });
    start(coordinator);
    const AppError failed = errorOf([&] { test::runTask(coordinator.stopRecording(RecordingStopReason::manual, false)); });
    EXPECT_EQ(failed.code(), -204);
    EXPECT_EQ(failed.message(), "Audio transcode failed: disk full");
    EXPECT_FALSE(coordinator.isRecording());
    // The captures stay for a later recovery.
    EXPECT_TRUE(QFile::exists(calls[0].session.micCaptureURL));
}

TEST_F(RecordingCoordinatorTest, OverlappingStopsFinaliseTheSessionOnce)
{
    std::atomic<int> finalized{0};
    RecordingCoordinator coordinator(factory(), [&](const RecordingSessionPaths& session, RecordingStopReason reason,
                                                    bool) {
        ++finalized;
        LocalRecordingResult result;
        result.sessionDirectory = session.directory;
        result.stopReason = reason;
        return result;
    });
    const QString directory = start(coordinator);
    // Set on the engine after start, so the first stop stays suspended for 200 ms inside the
    // engine.
    recorder->stopDelayMs = 200;

    // The user's stop and an interruption's stop meet while the engine stops.
    std::optional<LocalRecordingResult> first;
    std::optional<AppError> secondError;
    bool firstDone = false, secondDone = false;
    auto firstStop = [&]() -> QCoro::Task<> {
        first = co_await coordinator.stopRecording(RecordingStopReason::manual, false);
        firstDone = true;
    };
    auto secondStop = [&]() -> QCoro::Task<> {
        try {
            co_await coordinator.stopRecording(RecordingStopReason::captureInterrupted, false);
        } catch (const AppError& e) {
            secondError = e;
        }
        secondDone = true;
    };
    // Both coroutines start without being awaited. The second arrives while the first is still
    // stopping and must fail with "No active recording session", and the engine stop and the
    // finalizer each run only once.
    firstStop();
    secondStop();
    ASSERT_TRUE(test::processEventsUntil([&] { return firstDone && secondDone; }, 5000));

    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->sessionDirectory, directory);
    EXPECT_EQ(first->stopReason, RecordingStopReason::manual);
    ASSERT_TRUE(secondError.has_value());
    EXPECT_EQ(secondError->message(), "No active recording session");
    EXPECT_EQ(recorder->stopCalls, 1);
    EXPECT_EQ(finalized.load(), 1);
    EXPECT_FALSE(coordinator.isRecording());
}

} // namespace
