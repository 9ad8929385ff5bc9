#include "recording/capture/DriftResampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kestrova {

namespace {

constexpr double kLargestChange = 0.01;
// A ratio this close to 1 leaves a track that has not started filtering alone:
// it would move the track by a frame in 20 s, and if the track is really
// drifting the clock's pull soon asks for more.
constexpr double kUnchanged = 1e-6;

// The filter: taps either side of the read position, and phases per frame (the
// position is rounded to the nearest, 1/2048 frame at worst: -66 dB at 8 kHz).
constexpr int kTaps = 16;
constexpr int kTapsBefore = kTaps / 2 - 1; // frames before the one read at
constexpr int kTapsAfter = kTaps / 2;
constexpr int kPhaseBits = 10;
constexpr int kPhases = 1 << kPhaseBits;
constexpr int kFractionBits = 32;
constexpr std::uint64_t kOne = std::uint64_t(1) << kFractionBits;
// Cut-off and Kaiser window as FFmpeg's resampler has them by default: flat
// through speech, and nothing folds back at a ratio within 1% of 1.
constexpr double kCutoff = 0.97;
constexpr double kKaiserBeta = 9.0;

typedef float Floats __attribute__((vector_size(16)));
typedef int Ints __attribute__((vector_size(16)));

struct FilterBank {
    alignas(16) std::array<std::array<float, kTaps>, kPhases> taps;

    FilterBank()
    {
        const double halfWidth = double(kTaps) / 2.0;
        const double windowScale = std::cyl_bessel_i(0.0, kKaiserBeta);
        for (int phase = 0; phase < kPhases; ++phase) {
            double sum = 0.0;
            std::array<double, kTaps> h{};
            for (int k = 0; k < kTaps; ++k) {
                // Distance of tap k from the read position.
                const double t = double(k - kTapsBefore) - double(phase) / kPhases;
                const double x = M_PI * kCutoff * t;
                const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
                const double r = t / halfWidth;
                const double window = r * r >= 1.0 ? 0.0 : std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(1.0 - r * r)) / windowScale;
                h[size_t(k)] = sinc * window;
                sum += h[size_t(k)];
            }
            // Unity gain at every phase: no ripple on low frequencies as the
            // position moves.
            for (int k = 0; k < kTaps; ++k)
                taps[size_t(phase)][size_t(k)] = float(h[size_t(k)] / sum);
        }
    }
};

const FilterBank& filterBank()
{
    static const FilterBank bank;
    return bank;
}

inline Floats load(const float* p)
{
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

DriftResampler::DriftResampler(int /*sampleRate*/)
{
    // The ratio is all the filter needs; the bank is built once.
    filterBank();
}

void DriftResampler::setRatio(double ratio)
{
    if (!std::isfinite(ratio))
        return;
    ratio = std::clamp(ratio, 1.0 - kLargestChange, 1.0 + kLargestChange);
    if (!m_filtering) {
        if (std::fabs(ratio - 1.0) < kUnchanged)
            return;
        // The next output frame is the next input frame; the frames passed
        // last are the filter's past (silence before the first).
        m_filtering = true;
        if (m_input.size() < size_t(kTapsBefore))
            m_input.insert(m_input.begin(), size_t(kTapsBefore) - m_input.size(), 0.0f);
        m_position = std::uint64_t(m_input.size()) << kFractionBits;
    }
    m_step = std::uint64_t(std::llround(double(kOne) / ratio));
}

bool DriftResampler::process(std::span<const float> input, std::vector<float>& output)
{
    if (!m_filtering) {
        output.insert(output.end(), input.begin(), input.end());
        // Keep the filter's past for when it starts.
        if (input.size() >= size_t(kTapsBefore)) {
            m_input.assign(input.end() - kTapsBefore, input.end());
        } else {
            m_input.insert(m_input.end(), input.begin(), input.end());
            if (m_input.size() > size_t(kTapsBefore))
                m_input.erase(m_input.begin(), m_input.end() - kTapsBefore);
        }
        return true;
    }
    m_input.insert(m_input.end(), input.begin(), input.end());
    run(output, UINT64_MAX);
    return true;
}

void DriftResampler::run(std::vector<float>& output, std::uint64_t end)
{
    // Read positions are rounded to the nearest phase; the filter reads
    // kTapsAfter frames past the frame it is at, so it stops where that frame
    // has not come in yet.
    constexpr std::uint64_t kHalfPhase = std::uint64_t(1) << (kFractionBits - kPhaseBits - 1);
    const std::uint64_t available = m_input.size();
    if (available <= std::uint64_t(kTapsAfter))
        return;
    const std::uint64_t limit = std::min(end, ((available - kTapsAfter) << kFractionBits) - kHalfPhase);
    std::uint64_t position = m_position;
    const std::uint64_t step = m_step;
    if (position < limit) {
        const auto& taps = filterBank().taps;
        const float* in = m_input.data();
        // The products of one output frame, in four lanes.
        const auto products = [&](std::uint64_t at) {
            const std::uint64_t rounded = at + kHalfPhase;
            const float* x = in + (rounded >> kFractionBits) - kTapsBefore;
            const float* h = taps[(rounded >> (kFractionBits - kPhaseBits)) & (kPhases - 1)].data();
            return (load(x) * load(h) + load(x + 4) * load(h + 4)) + (load(x + 8) * load(h + 8) + load(x + 12) * load(h + 12));
        };
        const size_t frames = size_t((limit - position + step - 1) / step);
        if (m_output.size() < frames)
            m_output.resize(frames);
        float* out = m_output.data();
        // Four frames at a time, their lanes added across in one go.
        for (; position + 3 * step < limit; position += 4 * step, out += 4) {
            const Floats s0 = products(position), s1 = products(position + step);
            const Floats s2 = products(position + 2 * step), s3 = products(position + 3 * step);
            const Floats u0 = __builtin_shuffle(s0, s1, Ints{0, 4, 1, 5}) + __builtin_shuffle(s0, s1, Ints{2, 6, 3, 7});
            const Floats u1 = __builtin_shuffle(s2, s3, Ints{0, 4, 1, 5}) + __builtin_shuffle(s2, s3, Ints{2, 6, 3, 7});
            const Floats sums = __builtin_shuffle(u0, u1, Ints{0, 1, 4, 5}) + __builtin_shuffle(u0, u1, Ints{2, 3, 6, 7});
            std::memcpy(out, &sums, sizeof sums);
        }
        for (; position < limit; position += step) {
            const Floats sum = products(position);
            *out++ = (sum[0] + sum[2]) + (sum[1] + sum[3]);
        }
        output.insert(output.end(), m_output.data(), out);
    }
    // Drop what no later output frame reads.
    const std::uint64_t next = (position + kHalfPhase) >> kFractionBits;
    const std::uint64_t unused = next > std::uint64_t(kTapsBefore) ? std::min(next - kTapsBefore, available) : 0;
    m_input.erase(m_input.begin(), m_input.begin() + std::ptrdiff_t(unused));
    m_position = position - (unused << kFractionBits);
}

void DriftResampler::flush(std::vector<float>& output)
{
    if (m_filtering) {
        // Every frame taken in comes out; the filter reads silence after the last.
        const std::uint64_t end = std::uint64_t(m_input.size()) << kFractionBits;
        m_input.insert(m_input.end(), size_t(kTapsAfter) + 1, 0.0f);
        run(output, end);
    }
    m_filtering = false;
    m_input.clear();
    m_position = 0;
}

qint64 DriftResampler::pendingFrames() const
{
    if (!m_filtering)
        return 0;
    const std::uint64_t end = std::uint64_t(m_input.size()) << kFractionBits;
    return end > m_position ? std::llround(double(end - m_position) / double(kOne)) : 0;
}

} // namespace kestrova
