#pragma once

#include <QtGlobal>
#include <memory>
#include <span>
#include <vector>

struct SwrContext;

namespace kestrova {

// Resamples one mono float track by a ratio close to 1 that may change with
// every block (libswresample's drift compensation): the filter's state runs on
// across blocks and ratio changes, so the output has no seams.
//
// Until a ratio other than 1 is first asked for, samples pass straight through
// (most of the filter's cost is per sample, whatever it does). The filter then
// starts on the last samples passed, so its output continues the track at the
// same place and with no seam, and it runs from then on: once it has moved the
// track by a fraction of a frame it cannot hand back without a step.
class DriftResampler {
public:
    explicit DriftResampler(int sampleRate);
    ~DriftResampler();
    DriftResampler(const DriftResampler&) = delete;
    DriftResampler& operator=(const DriftResampler&) = delete;

    // Output frames per input frame for the next ten seconds of output (set it
    // with every block); bounded to within 1% of 1.
    void setRatio(double ratio);
    // Resamples `input` and appends what comes out to `output` (empty when the
    // resampler cannot be set up or fails: the caller passes the input on).
    bool process(std::span<const float> input, std::vector<float>& output);
    // Appends what the filter still holds, ending the stream.
    void flush(std::vector<float>& output);
    // Input frames taken in but not yet out (the filter's delay).
    qint64 pendingFrames() const;

private:
    struct FreeSwr {
        void operator()(SwrContext* context) const;
    };
    // Starts the filter on the samples passed through last.
    void startFiltering();

    int m_sampleRate;
    std::unique_ptr<SwrContext, FreeSwr> m_swr;
    double m_ratio = 1.0;
    std::vector<float> m_buffer;
    bool m_filtering = false;
    // While passing through: the last samples, for the filter to start on.
    std::vector<float> m_history;
    // Filter output frames still to come that stand for those samples
    // (already in the track) and are dropped.
    qint64 m_discard = 0;
};

} // namespace kestrova
