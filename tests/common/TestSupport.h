#pragma once

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <functional>

namespace kestrova::test {

// Runs a coroutine to completion on the test's main thread, with the event loop
// turning so timers, network replies and queued callbacks are delivered.
template <typename T>
T runTask(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

inline void runTask(QCoro::Task<>&& task)
{
    QCoro::waitFor(std::move(task));
}

// Turns the event loop until `done` holds or the timeout passes; returns `done()`.
inline bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

} // namespace kestrova::test
