#pragma once

// Test audio: tones to play or write, and what a recording holds, channel by
// channel (decoded with the ffmpeg tool of the test machine), measured as the
// level of single tones over short windows.

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <vector>

namespace kestrova::test {

// `seconds` of a sine tone as float samples.
inline std::vector<float> tone(double frequency, double seconds, int sampleRate, float amplitude = 0.5f)
{
    std::vector<float> out(std::size_t(seconds * sampleRate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * float(std::sin(2.0 * M_PI * frequency * double(i) / sampleRate));
    return out;
}

// A sine tone as a 16-bit mono 48 kHz WAV file, for players such as paplay.
inline bool writeToneWav(const QString& path, double frequency, double seconds, double amplitude = 0.5)
{
    const int rate = 48000;
    const quint32 frames = quint32(rate * seconds);
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream.writeRawData("RIFF", 4);
    stream << quint32(36 + frames * 2);
    stream.writeRawData("WAVEfmt ", 8);
    stream << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    stream.writeRawData("data", 4);
    stream << quint32(frames * 2);
    for (quint32 i = 0; i < frames; ++i)
        stream << qint16(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * frequency * double(i) / rate)));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Relative power of `frequency` in `samples` (Goertzel), normalised by length:
// a sine of amplitude A gives about A*A/4.
inline double tonePower(const std::vector<float>& samples, double frequency, int sampleRate)
{
    const double w = 2.0 * M_PI * frequency / sampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return samples.empty() ? 0 : power / (double(samples.size()) * double(samples.size()));
}

struct StereoAudio {
    static constexpr int rate = 48000;
    std::vector<float> left, right;
    double seconds() const { return double(left.size()) / rate; }
};

// The file's two channels at 48 kHz; nothing when it is not a two-channel
// file ffmpeg can read.
inline std::optional<StereoAudio> decodeStereo(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
        QStringLiteral("a:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=channels"), QStringLiteral("-of"),
        QStringLiteral("csv=p=0"), path});
    if (!probe.waitForFinished(30000) || QString::fromUtf8(probe.readAllStandardOutput()).trimmed() != QStringLiteral("2"))
        return std::nullopt;
    QProcess decoder;
    decoder.start(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
        QStringLiteral("-i"), path, QStringLiteral("-ar"), QString::number(StereoAudio::rate), QStringLiteral("-f"),
        QStringLiteral("f32le"), QStringLiteral("-")});
    if (!decoder.waitForFinished(60000) || decoder.exitStatus() != QProcess::NormalExit || decoder.exitCode() != 0)
        return std::nullopt;
    const QByteArray bytes = decoder.readAllStandardOutput();
    const size_t frames = size_t(bytes.size()) / (2 * sizeof(float));
    StereoAudio audio;
    audio.left.resize(frames);
    audio.right.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        float pair[2];
        std::memcpy(pair, bytes.constData() + i * sizeof(pair), sizeof(pair));
        audio.left[i] = pair[0];
        audio.right[i] = pair[1];
    }
    return audio;
}

// Amplitude of one frequency in a stretch of samples (Goertzel); a full-scale
// sine of that frequency gives 1.
inline double toneAmplitude(const float* samples, size_t count, double frequency, double rate)
{
    const double w = 2.0 * M_PI * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return count ? 2.0 * std::sqrt(std::max(0.0, power)) / double(count) : 0.0;
}

// A tone's amplitude in each stretch of `windowSeconds` (100 ms unless told) of a channel.
inline std::vector<double> toneProfile(const std::vector<float>& channel, double frequency, double windowSeconds = 0.1)
{
    const size_t window = size_t(StereoAudio::rate * windowSeconds);
    std::vector<double> profile;
    for (size_t start = 0; start + window <= channel.size(); start += window)
        profile.push_back(toneAmplitude(channel.data() + start, window, frequency, StereoAudio::rate));
    return profile;
}

// A tone on a channel, as the checks below want it.
struct ExpectedTone {
    double frequency = 0;
    double minSeconds = 0; // heard at least this long
    double maxSeconds = 1e9; // and at most this long
};

// A tone counts as heard in a 100 ms window at this amplitude (-30 dBFS), and
// as absent below a tenth of it in every half second. The longer windows of
// the second measure keep a channel's own clicks (a tone cut off, a short
// hole) out of it: a 20 ms hole in a 440 Hz tone at half scale reads as 0.003
// at 1 kHz in 100 ms, a fifth of that in 500 ms. Another channel's tone mixed
// in reads the same in either.
constexpr double heardAmplitude = 0.03;
constexpr double absentAmplitude = heardAmplitude / 10;
constexpr double absenceWindowSeconds = 0.5;

// Each channel carries its own tone for as long as expected, and never the
// other channel's tone.
inline ::testing::AssertionResult eachChannelHoldsItsOwnTone(const StereoAudio& audio, const ExpectedTone& left,
                                                             const ExpectedTone& right)
{
    std::ostringstream failures;
    auto check = [&](const char* name, const std::vector<float>& channel, const ExpectedTone& own, const ExpectedTone& other) {
        const std::vector<double> ownProfile = toneProfile(channel, own.frequency);
        const double heardSeconds = double(std::count_if(ownProfile.begin(), ownProfile.end(),
                                               [](double a) { return a >= heardAmplitude; }))
            / 10.0;
        if (heardSeconds < own.minSeconds || heardSeconds > own.maxSeconds)
            failures << name << ": " << own.frequency << " Hz heard for " << heardSeconds << " s, expected "
                     << own.minSeconds << " to " << own.maxSeconds << " s (peak "
                     << (ownProfile.empty() ? 0.0 : *std::max_element(ownProfile.begin(), ownProfile.end())) << "); ";
        const std::vector<double> otherProfile = toneProfile(channel, other.frequency, absenceWindowSeconds);
        const double leak = otherProfile.empty() ? 0.0 : *std::max_element(otherProfile.begin(), otherProfile.end());
        if (leak >= absentAmplitude)
            failures << name << ": the other channel's " << other.frequency << " Hz is there too (peak " << leak << "); ";
    };
    check("left", audio.left, left, right);
    check("right", audio.right, right, left);
    const std::string text = failures.str();
    if (text.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text << "length " << audio.seconds() << " s";
}

} // namespace kestrova::test
