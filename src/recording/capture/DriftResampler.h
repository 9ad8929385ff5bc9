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
    int m_sampleRate;
    std::unique_ptr<SwrContext, FreeSwr> m_swr;
    double m_ratio = 1.0;
    std::vector<float> m_buffer;
};

} // namespace kestrova
