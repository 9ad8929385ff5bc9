#pragma once

#include <QFuture>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrova {

// A serial queue of our own: one worker thread runs the tasks in the order given.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    // Runs what is already queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    // Finishes once every task queued before it has run; await it instead of
    // blocking the caller.
    QFuture<void> barrier();
    // Blocks until the queue is empty; for callers that are not the main thread.
    void sync();

    const QString& label() const { return m_label; }
    bool isCurrentThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kestrova
