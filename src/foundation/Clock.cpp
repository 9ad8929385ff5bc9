#include "foundation/Clock.h"

#include <QElapsedTimer>

namespace kestrova {

namespace {
class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 uptimeMs() const override
    {
        // QElapsedTimer's monotonic clock counts from boot on Linux.
        QElapsedTimer timer;
        timer.start();
        return timer.msecsSinceReference();
    }
};
} // namespace

std::shared_ptr<Clock> Clock::system()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace kestrova
