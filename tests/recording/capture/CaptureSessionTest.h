#pragma once

// A session folder and a recorded system log for tests that drive the capture
// on the real sound server; skipped where there is none.

#include "common/LogRecorder.h"
#include "common/Needs.h"
#include "PulseTestSupport.h"
#include "foundation/AppLogger.h"
#include "recording/RecordingSessionPaths.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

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
    void TearDown() override { m_log.reset(); }

    QTemporaryDir m_dir;
    RecordingSessionPaths m_session;
    std::optional<LogRecorder> m_log;
};

} // namespace kestrova::test
