#include "common/TestSupport.h"
#include "detection/SpeechActivityEvaluator.h"
#include "detection/SystemAudioActivityMonitor.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrova {
namespace {

// One level every 100 ms; `level(i)` gives the level of buffer i.
struct LevelRun {
    std::vector<std::pair<qint64, bool>> changes; // (time in ms, new state)
    bool state = false;
};

LevelRun feed(int buffers, const std::function<float(int)>& level)
{
    LevelRun run;
    qint64 now = 0;
    SpeechActivityEvaluator tracked(0.015f, 2.5, 1.5, [&](bool value) { run.changes.push_back({now, value}); });
    for (int i = 0; i < buffers; ++i) {
        now = qint64(i) * 100;
        tracked.process(level(i), now);
    }
    run.state = tracked.currentSpeechState();
    return run;
}

TEST(SpeechActivityEvaluator, EdgeCases)
{
    using Changes = std::vector<std::pair<qint64, bool>>;
    struct Case {
        const char* name;
        int buffers;
        std::function<float(int)> level;
        Changes expected;
    };
    const std::vector<Case> cases = {
        // The first buffer at or after 2.5 s from the first loud one; once.
        {"steady 0.02", 60, [](int) { return 0.02f; }, {{2500, true}}},
        // Loud to 1.0 s, quiet 1.1..1.9 s (a 1.0 s gap), loud from 2.0 s.
        {"1.0 s gap keeps the window", 40, [](int i) { return (i > 10 && i < 20) ? 0.0f : 0.02f; }, {{2500, true}}},
        // Loud to 1.0 s, quiet 1.1..2.5 s (1.6 s to the next loud buffer at 2.6 s):
        // the quiet buffer at 2.5 s is 1.5 s after the last loud one and resets;
        // the window restarts at 2.6 s and completes at 5.1 s.
        {"1.6 s gap restarts the window", 60, [](int i) { return (i > 10 && i < 26) ? 0.0f : 0.02f; }, {{5100, true}}},
        {"exactly the threshold counts", 30, [](int) { return 0.015f; }, {{2500, true}}},
        {"just below never counts", 60, [](int) { return 0.0149f; }, {}},
        {"quiet before any speech does nothing", 60, [](int) { return 0.0f; }, {}},
        // Speech to 3.0 s, then quiet: false 1.5 s after the last loud buffer.
        {"false after 1.5 s of quiet, once", 80, [](int i) { return i <= 30 ? 0.02f : 0.001f; }, {{2500, true}, {4500, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LevelRun run = feed(c.buffers, c.level);
        EXPECT_EQ(run.changes, c.expected);
    }
}

TEST(SpeechActivityEvaluator, ResetReportsFalseOnlyWhenSpeechWasOn)
{
    std::vector<bool> reports;
    SpeechActivityEvaluator evaluator(0.015f, 2.5, 1.5, [&](bool value) { reports.push_back(value); });
    evaluator.reset();
    EXPECT_TRUE(reports.empty());
    for (int i = 0; i <= 25; ++i)
        evaluator.process(0.5f, i * 100);
    evaluator.reset();
    evaluator.reset();
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
    // The window starts over after a reset.
    evaluator.process(0.5f, 10000);
    evaluator.process(0.5f, 12400);
    EXPECT_EQ(reports.size(), 2u);
    evaluator.process(0.5f, 12500);
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
}

TEST(SpeechActivityEvaluator, RmsLevel)
{
    const std::vector<float> square = {0.5f, -0.5f, 0.5f, -0.5f};
    EXPECT_FLOAT_EQ(rmsLevel(square.data(), square.size()), 0.5f);
    EXPECT_EQ(rmsLevel(nullptr, 0), 0.0f);
    const std::vector<float> mixed = {3.0f, 4.0f};
    EXPECT_FLOAT_EQ(rmsLevel(mixed.data(), mixed.size()), std::sqrt(12.5f));
}

TEST(SpeechActivityEvaluator, MixedRmsLevelIsTheLevelOfTheChannelsMean)
{
    struct Case {
        const char* name;
        std::vector<float> frames;
        int channels;
        float level;
    };
    const Case cases[] = {
        {"the same sound on both channels", {0.5f, 0.5f, -0.5f, -0.5f}, 2, 0.5f},
        {"one side silent gives half", {0.5f, 0.0f, -0.5f, 0.0f}, 2, 0.25f},
        {"opposite phases cancel", {0.5f, -0.5f, -0.5f, 0.5f}, 2, 0.0f},
        {"mono is plain", {3.0f, 4.0f}, 1, std::sqrt(12.5f)},
        {"no frames", {}, 2, 0.0f},
    };
    for (const Case& c : cases) {
        const size_t frames = c.frames.size() / size_t(c.channels);
        EXPECT_FLOAT_EQ(mixedRmsLevel(c.frames.data(), frames, c.channels), c.level) << c.name;
    }
}

class ScriptedMonitor : public AudioActivityMonitoring {
public:
    int starts = 0, stops = 0;
    void start() override { ++starts; }
    void stop() override { ++stops; }
};

TEST(AudioActivityMonitor, ForwardsReportsAndAlwaysReportsFalseAfterStop)
{
    auto system = std::make_shared<ScriptedMonitor>();
    AudioActivityMonitor monitor(system);
    std::vector<bool> reports;
    monitor.onSpeechActivityChanged = [&](bool value) { reports.push_back(value); };

    monitor.start();
    EXPECT_EQ(system->starts, 1);
    system->onSpeechActivityChanged(true);
    EXPECT_EQ(reports, std::vector<bool>{true});

    // Stopped while speech was on, and again while already off: false each time,
    // delivered on a later turn of the loop.
    monitor.stop();
    monitor.stop();
    EXPECT_EQ(system->stops, 2);
    EXPECT_EQ(reports, std::vector<bool>{true});
    ASSERT_TRUE(test::processEventsUntil([&] { return reports.size() == 3; }));
    EXPECT_EQ(reports, (std::vector<bool>{true, false, false}));
}

TEST(SystemAudioActivityMonitor, WithoutScreenCaptureAccessStartDoesNothing)
{
    SystemAudioActivityMonitor monitor(0.015f, 2.5, 1.5);
    int asked = 0;
    monitor.screenCaptureAccessGranted = [&] {
        ++asked;
        return false;
    };
    monitor.start();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_TRUE(monitor.sourceName().isEmpty());
}

} // namespace
} // namespace kestrova
