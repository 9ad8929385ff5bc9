// Decodes and transcribes one recording the way the development stack does and
// prints the real-time factor (seconds of audio per second of processing).
#include "AudioDecoder.h"
#include "SpeechRecognizer.h"
#include "Transcript.h"

#include <sys/resource.h>

#include <chrono>
#include <iostream>

using namespace kestrova::devstack;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: devstack-transcribe-bench FILE [MODEL_DIR]\n";
        return 2;
    }
    // The model directory is optional; the recognizer is built before either clock starts, so
    // loading the model counts in neither the CPU figure nor the wall-clock figure.
    SpeechRecognizer recognizer(argc > 2 ? argv[2] : "");
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // CPU time so far, user plus system, subtracted at the end so that only decoding and
    // transcription are charged.
    const double cpuAtStart = before.ru_utime.tv_sec + before.ru_utime.tv_usec / 1e6 + before.ru_stime.tv_sec
        + before.ru_stime.tv_usec / 1e6;
    const auto start = std::chrono::steady_clock::now();
    const DecodedAudio audio = decodeAudioFile(argv[1], SpeechRecognizer::kSampleRate);
    const auto decoded = std::chrono::steady_clock::now();
    // The left channel is transcribed as the local speaker and the right as the remote one, one
    // after the other on this thread.
    auto local = recognizer.transcribeChannel(audio.left, kLocalSpeakerKey);
    auto remote = recognizer.transcribeChannel(audio.right, kRemoteSpeakerKey);
    const Transcript transcript = mergeTranscript(std::move(*local), std::move(*remote));
    const auto done = std::chrono::steady_clock::now();

    // Decode time is part of the total, not added to it.
    const double decodeSeconds = std::chrono::duration<double>(decoded - start).count();
    const double totalSeconds = std::chrono::duration<double>(done - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // CPU time as well: on a shared machine the wall clock mostly measures the neighbours.
    const double cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6 - cpuAtStart;
    // The real-time factor divides the audio's length by the time taken: 600 s of audio done in 60
    // s prints 10x.
    std::cout << transcript.text << "\n---\n"
              << "audio: " << audio.durationSeconds() << " s, decode: " << decodeSeconds
              << " s, total: " << totalSeconds << " s\n"
              << "real-time factor: " << audio.durationSeconds() / totalSeconds << "x (wall clock), "
              << audio.durationSeconds() / cpuSeconds << "x (CPU time " << cpuSeconds << " s)\n"
              << "peak memory: " << usage.ru_maxrss / 1024 << " MiB\n";
    return 0;
}
