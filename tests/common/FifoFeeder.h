#pragma once

// Feeds a pipe source of the sound server (the test run's test_mic, or a test's
// own) from its own thread, at the pace the audio would play, until stopped:
// a sine tone, or recorded speech followed by silence. Samples are s16le mono
// 48 kHz, as the pipe sources are loaded. Like a microphone it hands on each
// block in its time and never what it missed at once; started before anything
// records from the source, its first blocks wait in the pipe and come late.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova::test {

class FifoFeeder {
public:
    // A sine tone of `frequency` Hz at `amplitude` of full scale.
    FifoFeeder(const QString& fifoPath, double frequency, double amplitude = 0.5)
        : m_frequency(frequency)
        , m_amplitude(amplitude)
        , m_thread([this, path = fifoPath.toStdString()] { run(path); })
    {
    }
    // Raw s16le mono 48 kHz samples, then silence.
    FifoFeeder(const QString& fifoPath, QByteArray pcm)
        : m_pcm(std::move(pcm))
        , m_thread([this, path = fifoPath.toStdString()] { run(path); })
    {
    }
    ~FifoFeeder() { stop(); }
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

    // For a failure's message: whether the pipe was opened, and how much of
    // the audio went into it.
    bool opened() const { return m_opened; }
    long long bytesWritten() const { return m_bytesWritten; }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    static constexpr int rate = 48000;
    static constexpr int chunk = 480; // 10 ms

    void fill(std::vector<int16_t>& block, long long first) const
    {
        if (m_pcm.isNull()) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = int16_t(std::lround(m_amplitude * 32767.0
                                               * std::sin(2.0 * M_PI * m_frequency * double(first + (long long)i) / rate)));
            return;
        }
        std::fill(block.begin(), block.end(), int16_t(0));
        const long long available = m_pcm.size() / qsizetype(sizeof(int16_t)) - first;
        if (available > 0)
            std::memcpy(block.data(), m_pcm.constData() + first * sizeof(int16_t),
                        size_t(std::min<long long>(available, (long long)block.size())) * sizeof(int16_t));
    }

    void run(const std::string& path)
    {
        // Non-blocking open so a missing reader cannot hang the test.
        int fd = -1;
        for (int attempt = 0; attempt < 200 && fd < 0 && !m_stop; ++attempt) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
            return;
        m_opened = true;
        drain(path);
        std::vector<int16_t> block(chunk);
        long long n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            fill(block, n);
            n += chunk;
            // A full pipe takes part of a block: the rest follows, nothing is dropped.
            const char* bytes = reinterpret_cast<const char*>(block.data());
            size_t left = block.size() * sizeof(int16_t);
            while (left > 0 && !m_stop) {
                const ssize_t written = ::write(fd, bytes, left);
                if (written > 0) {
                    m_bytesWritten += written;
                    bytes += written;
                    left -= size_t(written);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            // The next block is due 10 ms after this one. Once late (this
            // thread held up, or the pipe full), the schedule starts again from
            // now: a microphone does not deliver what it missed at once.
            next += std::chrono::milliseconds(10);
            const auto now = std::chrono::steady_clock::now();
            if (next < now)
                next = now;
            std::this_thread::sleep_until(next);
        }
        drain(path);
        ::close(fd);
    }

public:
    // Empties the pipe of what no one read. The sound servers do not read the
    // pipe while nothing records from its source, and on the next recording
    // PulseAudio hands on all that waited there at once: up to 0.6 s of old
    // audio that was never played in the recording's time (a writer of an
    // earlier test may have left it).
    static void drain(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return;
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    }

private:
    const double m_frequency = 0;
    const double m_amplitude = 0;
    const QByteArray m_pcm;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::atomic<long long> m_bytesWritten{0};
    std::thread m_thread; // last: starts once everything above is set
};

} // namespace kestrova::test
