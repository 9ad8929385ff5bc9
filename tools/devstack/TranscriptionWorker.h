/*
 * Declares the worker that owns a pool of transcription threads, and the statistics record handed
 * to its callback after each finished job.
 */
#pragma once

#include "TranscriptionStore.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::devstack {

// Passed to onFinished: the record id, the decoded audio length, and the wall-clock time
// processing took, both times in seconds.
struct TranscriptionStats {
    std::string id;
    double audioSeconds = 0;
    double processingSeconds = 0;
};

// Background threads that take uploaded recordings from "queued" to "completed"
// or "failed": decode, recognise each channel, merge.
class TranscriptionWorker {
public:
    TranscriptionWorker(TranscriptionStore& store, std::string modelDir, int threads,
                        std::function<void(const TranscriptionStats&)> onFinished = {});
    ~TranscriptionWorker();

    void enqueue(const std::string& id);

private:
    void run();
    void process(class SpeechRecognizer& recognizer, const std::string& id);

    TranscriptionStore& m_store;
    std::string m_modelDir;
    std::function<void(const TranscriptionStats&)> m_onFinished;
    // Guards m_queue and pairs with m_wake; m_stopping is atomic because process reads it without
    // taking the lock.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_threads;
};

} // namespace kestrova::devstack
