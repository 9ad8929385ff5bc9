#include "recording/capture/DriftResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {

// A ratio set now holds for this many output seconds unless set again (it
// always is, with every block).
constexpr int kCompensationSeconds = 10;
constexpr double kLargestChange = 0.01;

} // namespace

void DriftResampler::FreeSwr::operator()(SwrContext* context) const
{
    swr_free(&context);
}

DriftResampler::DriftResampler(int sampleRate)
    : m_sampleRate(sampleRate)
{
    SwrContext* context = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, sampleRate, &mono, AV_SAMPLE_FMT_FLT, sampleRate, 0,
                            nullptr)
        < 0)
        return;
    // Equal rates in and out: without this the context would only copy and
    // could not be compensated.
    av_opt_set_int(context, "flags", SWR_FLAG_RESAMPLE, 0);
    // A ratio this close to 1 needs no long filter: 16 taps at 1024 phases
    // (a 1/2048-frame step, no interpolation between phases) keep speech
    // clean at a quarter of the default cost.
    av_opt_set_int(context, "filter_size", 16, 0);
    av_opt_set_int(context, "linear_interp", 0, 0);
    if (swr_init(context) < 0) {
        swr_free(&context);
        return;
    }
    m_swr.reset(context);
}

DriftResampler::~DriftResampler() = default;

void DriftResampler::setRatio(double ratio)
{
    if (!m_swr || !std::isfinite(ratio))
        return;
    ratio = std::clamp(ratio, 1.0 - kLargestChange, 1.0 + kLargestChange);
    m_ratio = ratio;
    // Over `distance` output frames, `delta` more come out than go in; set
    // again even when unchanged, or the compensation would run out.
    const int distance = kCompensationSeconds * m_sampleRate;
    const int delta = int(std::lround((1.0 - 1.0 / ratio) * distance));
    swr_set_compensation(m_swr.get(), delta, delta == 0 ? 0 : distance);
}

bool DriftResampler::process(std::span<const float> input, std::vector<float>& output)
{
    if (!m_swr)
        return false;
    const int frames = int(input.size());
    const int capacity = swr_get_out_samples(m_swr.get(), frames) + 32;
    if (capacity <= 0)
        return false;
    // Into a buffer of our own, grown only when too small: a vector resized
    // for every block would clear it first.
    if (m_buffer.size() < size_t(capacity))
        m_buffer.resize(size_t(capacity));
    auto* out = reinterpret_cast<uint8_t*>(m_buffer.data());
    const auto* in = reinterpret_cast<const uint8_t*>(input.data());
    const int converted = swr_convert(m_swr.get(), &out, capacity, &in, frames);
    if (converted > 0)
        output.insert(output.end(), m_buffer.begin(), m_buffer.begin() + converted);
    return converted >= 0;
}

void DriftResampler::flush(std::vector<float>& output)
{
    if (!m_swr)
        return;
    for (;;) {
        const size_t before = output.size();
        output.resize(before + 1024);
        auto* out = reinterpret_cast<uint8_t*>(output.data() + before);
        const int converted = swr_convert(m_swr.get(), &out, 1024, nullptr, 0);
        output.resize(before + size_t(std::max(0, converted)));
        if (converted <= 0)
            break;
    }
}

qint64 DriftResampler::pendingFrames() const
{
    return m_swr ? qint64(swr_get_delay(m_swr.get(), m_sampleRate)) : 0;
}

} // namespace kestrova
