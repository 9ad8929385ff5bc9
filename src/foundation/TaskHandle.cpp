/*
 * Implements the shared cancellation flag and a sleep that cancellation can cut short. Each
 * cancellableSleep registers its timer in the handle's State. cancel() sets the flag and then asks
 * every registered timer still alive to fire at once. The woken sleep reports false by reading the
 * flag.
 */
#include "foundation/TaskHandle.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QCoro/QCoroSignal>
#include <vector>

namespace kestrova {

struct TaskHandle::State {
    std::atomic<bool> cancelled{false};
    // Timers of sleeps under way; fired early on cancel. Main thread only.
    std::vector<QPointer<QTimer>> sleepers;
};

TaskHandle::TaskHandle()
    : m_state(std::make_shared<State>())
{
}

void TaskHandle::cancel() const
{
    m_state->cancelled.store(true);
    // The list is taken out before the timers are woken, so sleeps that register afterwards start
    // on an empty list; clear() makes the moved-from vector empty.
    auto sleepers = std::move(m_state->sleepers);
    m_state->sleepers.clear();
    for (const auto& timer : sleepers) {
        if (timer) {
            QTimer* t = timer.data();
            // Queued, so the restart runs on the timer's thread at its next event-loop turn. A
            // timer that has already fired is no longer active and is left alone.
            QMetaObject::invokeMethod(t, [t] {
                // Restarting at zero fires the sleeper's timeout on the next turn.
                if (t->isActive())
                    t->start(0);
            }, Qt::QueuedConnection);
        }
    }
}

bool TaskHandle::isCancelled() const
{
    return m_state->cancelled.load();
}

QCoro::Task<bool> cancellableSleep(std::chrono::milliseconds duration, TaskHandle handle)
{
    if (handle.isCancelled())
        co_return false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    auto& sleepers = handle.state()->sleepers;
    // Entries for timers already destroyed are dropped before this one is added, so finished
    // sleeps do not pile up.
    std::erase_if(sleepers, [](const QPointer<QTimer>& t) { return t.isNull(); });
    sleepers.emplace_back(&timer);
    timer.start(duration);
    co_await qCoro(&timer, &QTimer::timeout);
    // After waking, this timer and any dead entries leave the list. The result comes from the
    // flag, so an early wake caused by cancel gives false.
    std::erase_if(sleepers, [&timer](const QPointer<QTimer>& t) { return t.isNull() || t.data() == &timer; });
    co_return !handle.isCancelled();
}

} // namespace kestrova
