#pragma once

// Records what AppLogger hands the system log while it lives (installed on
// construction, removed on destruction): each line as category and text, the
// text already scrubbed and starting with its level ("INFO: ...").

#include "foundation/AppLogger.h"
#include "foundation/SystemLog.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace kestrova::test {

class LogRecorder {
public:
    LogRecorder()
        : m_sink(std::make_shared<Sink>())
    {
        AppLogger::setSystemLog(m_sink);
    }
    ~LogRecorder() { AppLogger::setSystemLog(nullptr); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Every line as "<category> <text>".
    QStringList lines() const
    {
        std::lock_guard lock(m_sink->mutex);
        QStringList out;
        for (const Line& line : m_sink->lines)
            out.append(line.category + QLatin1Char(' ') + line.text);
        return out;
    }
    // The texts of one category, in order.
    QStringList lines(const QString& category) const
    {
        std::lock_guard lock(m_sink->mutex);
        QStringList out;
        for (const Line& line : m_sink->lines) {
            if (line.category == category)
                out.append(line.text);
        }
        return out;
    }
    // Lines ("<category> <text>") that contain `fragment`.
    QStringList linesContaining(const QString& fragment) const { return lines().filter(fragment); }
    int count(const QString& fragment) const { return int(linesContaining(fragment).size()); }

private:
    struct Line {
        QString category, text;
    };
    struct Sink : SystemLog {
        void write(Type, const QString&, const QString& category, const QString& text) override
        {
            std::lock_guard lock(mutex);
            lines.append({category, text});
        }
        std::mutex mutex;
        QList<Line> lines;
    };
    std::shared_ptr<Sink> m_sink;
};

} // namespace kestrova::test
