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
// Samples the filter starts on: more than its length, so what it makes of
// the start of its input (a mirror of it) is all dropped.
constexpr size_t kHistoryFrames = 32;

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
    if (!m_filtering) {
        if (delta == 0)
            return;
        startFiltering();
    }
    swr_set_compensation(m_swr.get(), delta, delta == 0 ? 0 : distance);
}

void DriftResampler::startFiltering()
{
    m_filtering = true;
    if (m_history.empty())
        return;
    // Output frame k stands for input frame k: the first m_history.size()
    // frames out are the history again, already in the track.
    m_discard = qint64(m_history.size());
    if (m_buffer.size() < m_history.size())
        m_buffer.resize(m_history.size());
    auto* out = reinterpret_cast<uint8_t*>(m_buffer.data());
    const auto* in = reinterpret_cast<const uint8_t*>(m_history.data());
    const int converted = swr_convert(m_swr.get(), &out, int(m_buffer.size()), &in, int(m_history.size()));
    m_discard -= std::max(0, converted);
    m_history.clear();
    m_history.shrink_to_fit();
}

bool DriftResampler::process(std::span<const float> input, std::vector<float>& output)
{
    if (!m_swr)
        return false;
    if (!m_filtering) {
        output.insert(output.end(), input.begin(), input.end());
        if (input.size() >= kHistoryFrames) {
            m_history.assign(input.end() - kHistoryFrames, input.end());
        } else {
            m_history.insert(m_history.end(), input.begin(), input.end());
            if (m_history.size() > kHistoryFrames)
                m_history.erase(m_history.begin(), m_history.end() - kHistoryFrames);
        }
        return true;
    }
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
    const qint64 dropped = std::min<qint64>(m_discard, std::max(0, converted));
    m_discard -= dropped;
    if (converted > dropped)
        output.insert(output.end(), m_buffer.begin() + dropped, m_buffer.begin() + converted);
    return converted >= 0;
}

void DriftResampler::flush(std::vector<float>& output)
{
    if (!m_swr || !m_filtering)
        return;
    for (;;) {
        const size_t before = output.size();
        output.resize(before + 1024);
        auto* out = reinterpret_cast<uint8_t*>(output.data() + before);
        const int converted = swr_convert(m_swr.get(), &out, 1024, nullptr, 0);
        const qint64 dropped = std::min<qint64>(m_discard, std::max(0, converted));
        m_discard -= dropped;
        output.erase(output.begin() + ptrdiff_t(before), output.begin() + ptrdiff_t(before + size_t(dropped)));
        output.resize(before + size_t(std::max<qint64>(0, converted - dropped)));
        if (converted <= 0)
            break;
    }
}

qint64 DriftResampler::pendingFrames() const
{
    if (!m_swr || !m_filtering)
        return 0;
    return std::max<qint64>(0, qint64(swr_get_delay(m_swr.get(), m_sampleRate)) - m_discard);
}

} // namespace kestrova
