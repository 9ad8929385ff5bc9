/*
 * Runs closures one at a time, in the order queued, on a single worker thread started by the
 * constructor. async appends under the mutex and wakes the worker; barrier and sync are ordinary
 * tasks that signal when reached; the destructor lets the queue drain before joining.
 */
#include "recording/capture/SerialQueue.h"

#include <QPromise>
#include <pthread.h>

namespace kestrova {

SerialQueue::SerialQueue(const QString& label)
    : m_label(label)
    , m_thread([this] { run(); })
{
    // Thread names are limited to 15 bytes; keep the end, which says what it is.
    const QByteArray name = label.toUtf8().right(15);
    pthread_setname_np(m_thread.native_handle(), name.constData());
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialQueue::async(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

QFuture<void> SerialQueue::barrier()
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    // Finishes only after every task queued earlier, since the deque is first-in first-out; the
    // shared promise lives as long as the queued task.
    async([promise] { promise->finish(); });
    return future;
}

void SerialQueue::sync()
{
    // Must not run on the queue's own thread: the barrier task would wait behind the caller
    // forever.
    barrier().waitForFinished();
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // With tasks left, stopping keeps running them; only an empty queue ends the thread.
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs outside the lock so a task may queue more work without blocking.
        task();
    }
}

} // namespace kestrova
