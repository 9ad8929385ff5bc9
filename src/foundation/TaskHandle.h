#pragma once

#include <QCoro/QCoroTask>
#include <atomic>
#include <chrono>
#include <memory>

namespace kestrova {

// The one cancellation mechanism for long-lived coroutines. A handle shares a flag
// with the coroutine it was given to; the coroutine checks isCancelled() after
// every suspension. Copies share the same flag.
class TaskHandle {
public:
    TaskHandle();

    void cancel() const;
    bool isCancelled() const;
    bool operator==(const TaskHandle& other) const { return m_state == other.m_state; }

    // Internal: sleepers register here so cancel() can wake them at once.
    struct State;
    const std::shared_ptr<State>& state() const { return m_state; }

private:
    std::shared_ptr<State> m_state;
};

// Suspends for `duration` on the calling (main) thread's event loop. Resumes early
// when `handle` is cancelled. Returns true when the full time passed, false when
// cancelled (before or during the sleep).
QCoro::Task<bool> cancellableSleep(std::chrono::milliseconds duration, TaskHandle handle);

} // namespace kestrova
