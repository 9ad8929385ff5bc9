#pragma once

// A session folder and a recorded system log for tests that drive the capture
// on the real sound server; skipped where there is none.

#include "common/LogRecorder.h"
#include "common/Needs.h"
#include "PulseTestSupport.h"
#include "foundation/AppLogger.h"
#include "recording/RecordingSessionPaths.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kestrova::test {

class CaptureSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!soundServerAvailable())
            KESTROVA_SKIP_MISSING() << "no sound server (run under scripts/with-test-services.sh)";
        ASSERT_TRUE(m_dir.isValid());
        m_session = RecordingSessionPaths::make(m_dir.path());
        m_log.emplace();
    }
    void TearDown() override
    {
        // A recorder gone at the end of a test body still posts its final
        // levels; they must reach this test's handlers, not the next test's.
        QCoreApplication::sendPostedEvents();
        m_log.reset();
    }

    QTemporaryDir m_dir;
    RecordingSessionPaths m_session;
    std::optional<LogRecorder> m_log;
};

// What the sound server holds (and on PipeWire, which ports are linked) and
// what the recorder logged, for a failure's message.
inline std::string serverView(const LogRecorder& log)
{
    QString view;
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("info")},
          QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")},
          QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")},
          QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")},
          QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}})
        view += QStringLiteral("pactl ") + arguments.join(QLatin1Char(' ')) + QLatin1Char('\n')
            + pactl(arguments).value_or(QStringLiteral("(pactl failed)")) + QLatin1Char('\n');
    if (serverIsPipeWire())
        view += QStringLiteral("pw-link -l\n") + pipeWireLinks() + QLatin1Char('\n');
    view += QStringLiteral("recorder log:\n") + log.lines().join(QLatin1Char('\n'));
    return view.toStdString();
}

} // namespace kestrova::test
