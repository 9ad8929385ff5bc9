/*
 * Runs transcription jobs on a fixed set of threads fed by an in-memory queue of record ids. Each
 * thread waits on the condition variable and takes one id at a time. It drives that record through
 * the store: markProcessing, decode, recognise the left channel and then the right, merge, then
 * complete or fail. The destructor sets m_stopping and wakes every thread so each one exits. A
 * record still in progress stays in processing, to be picked up again after a restart.
 */
#include "TranscriptionWorker.h"

#include "AudioDecoder.h"
#include "SpeechRecognizer.h"

#include <chrono>
#include <memory>

namespace kestrova::devstack {

TranscriptionWorker::TranscriptionWorker(TranscriptionStore& store, std::string modelDir, int threads,
                                         std::function<void(const TranscriptionStats&)> onFinished)
    : m_store(store), m_modelDir(std::move(modelDir)), m_onFinished(std::move(onFinished))
{
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

TranscriptionWorker::~TranscriptionWorker()
{
    {
        // The flag is set under the mutex, so a thread between its predicate check and its wait
        // can't miss the notification.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads)
        t.join();
}

void TranscriptionWorker::enqueue(const std::string& id)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(id);
    }
    m_wake.notify_one();
}

void TranscriptionWorker::run()
{
    // The model takes a moment to load, so it is loaded on first use and kept.
    std::unique_ptr<SpeechRecognizer> recognizer;
    for (;;) {
        std::string id;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Stopping takes priority over queued work: ids still in the queue are dropped, and
            // their rows stay queued in the store.
            if (m_stopping)
                return;
            id = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            // The recogniser is local to the thread, so each thread that takes a job loads the
            // model once and keeps it.
            if (!recognizer)
                recognizer = std::make_unique<SpeechRecognizer>(m_modelDir);
            process(*recognizer, id);
        } catch (const std::exception& e) {
            // A broken model or database must not leave the record in progress for ever.
            try {
                // The failure write has its own guard: if the database throws again, the thread
                // moves on to the next id.
                m_store.fail(id, "transcription_failed", std::string("Transcription failed: ") + e.what());
            } catch (...) {
            }
        }
    }
}

void TranscriptionWorker::process(SpeechRecognizer& recognizer, const std::string& id)
{
    const auto row = m_store.find(id);
    // A duplicate enqueue, or a record that is already completed, failed or deleted, is skipped.
    if (!row || (row->status != "queued" && row->status != "processing"))
        return;
    m_store.markProcessing(id);
    const auto started = std::chrono::steady_clock::now();

    DecodedAudio audio;
    try {
        audio = decodeAudioFile(row->audioPath, SpeechRecognizer::kSampleRate);
    } catch (const AudioDecodeError& e) {
        m_store.fail(id, "audio_decode_failed", std::string("The uploaded audio could not be decoded: ") + e.what());
        return;
    }
    // A server that is stopping leaves the record in progress; the next start picks it up again.
    const auto stopping = [this] { return m_stopping.load(); };
    auto local = recognizer.transcribeChannel(audio.left, kLocalSpeakerKey, stopping);
    // An empty result means the stop check cut recognition short, and the row stays in processing.
    if (!local)
        return;
    auto remote = recognizer.transcribeChannel(audio.right, kRemoteSpeakerKey, stopping);
    if (!remote)
        return;
    const Transcript transcript = mergeTranscript(std::move(*local), std::move(*remote));
    // No utterances after the merge counts as a failure, not as an empty completion.
    if (transcript.utterances.empty())
        m_store.fail(id, "no_speech_detected", "No speech was detected in the recording.");
    else
        m_store.complete(id, transcript, audio.durationSeconds());

    // Reported only after complete or the no-speech failure; decode failures and stops return
    // earlier and report nothing.
    if (m_onFinished) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        m_onFinished({id, audio.durationSeconds(), took.count()});
    }
}

} // namespace kestrova::devstack
