/*
 * Installs a sink as AppLogger's system log for as long as a LogCapture lives, keeping the text of
 * each entry whose category matches the given one ("recording" by default). A mutex guards the
 * list, so lines() can copy it while other threads write. The destructor sets the system log back
 * to null rather than restoring an earlier one.
 */
#pragma once

#include "foundation/AppLogger.h"
#include "foundation/SystemLog.h"

#include <QStringList>
#include <mutex>

namespace kestrova::test {

// Collects "LEVEL: message" lines of one category while alive.
class LogCapture {
public:
    explicit LogCapture(QString category = QStringLiteral("recording"))
        : m_log(std::make_shared<Sink>(std::move(category)))
    {
        AppLogger::setSystemLog(m_log);
    }
    ~LogCapture() { AppLogger::setSystemLog(nullptr); }

    QStringList lines() const
    {
        std::lock_guard guard(m_log->mutex);
        return m_log->lines;
    }

private:
    struct Sink : SystemLog {
        explicit Sink(QString c) : category(std::move(c)) {}
        void write(Type, const QString&, const QString& cat, const QString& text) override
        {
            if (cat != category)
                return;
            std::lock_guard guard(mutex);
            lines << text;
        }
        QString category;
        mutable std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Sink> m_log;
};

} // namespace kestrova::test
