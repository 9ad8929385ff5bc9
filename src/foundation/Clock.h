#pragma once

#include <QDateTime>
#include <memory>

namespace kestrova {

// Everything that measures or stamps time asks a Clock, so tests can move time.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, UTC.
    virtual QDateTime now() const = 0;
    // Monotonic milliseconds since an arbitrary start (the system's uptime).
    virtual qint64 uptimeMs() const = 0;

    static std::shared_ptr<Clock> system();
};

// A clock that only moves when told to; for tests.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC))
        : m_now(std::move(start))
    {
    }
    QDateTime now() const override { return m_now; }
    qint64 uptimeMs() const override { return m_uptimeMs; }
    void advance(qint64 ms)
    {
        m_now = m_now.addMSecs(ms);
        m_uptimeMs += ms;
    }
    void setNow(QDateTime now) { m_now = std::move(now); }

private:
    QDateTime m_now;
    qint64 m_uptimeMs = 0;
};

} // namespace kestrova
