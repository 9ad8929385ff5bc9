#pragma once

#include "foundation/AppLogger.h"
#include "foundation/SystemLog.h"

#include <QMutex>
#include <QStringList>
#include <memory>

namespace kestrova::test {

// Captures what AppLogger hands the system log while it lives: lines as
// "<category> <LEVEL>: <message>", already scrubbed.
class LogRecorder {
public:
    LogRecorder()
        : m_sink(std::make_shared<Sink>())
    {
        AppLogger::setSystemLog(m_sink);
    }
    ~LogRecorder() { AppLogger::setSystemLog(nullptr); }

    QStringList lines() const
    {
        QMutexLocker lock(&m_sink->mutex);
        return m_sink->lines;
    }
    // Lines that contain `text`.
    QStringList linesContaining(const QString& text) const { return lines().filter(text); }

private:
    struct Sink : SystemLog {
        void write(Type, const QString&, const QString& category, const QString& text) override
        {
            QMutexLocker lock(&mutex);
            lines.append(category + QLatin1Char(' ') + text);
        }
        QMutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Sink> m_sink;
};

} // namespace kestrova::test
