#pragma once

#include <QtGlobal>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrova {

// Resamples one mono float track by a ratio close to 1 that may change with
// every block: a windowed-sinc filter (16 taps, 1024 phases) read at a
// position that advances by 1/ratio input frames per output frame. The
// position and the filter's input run on across blocks and ratio changes, so
// the output has no seams.
//
// Until a ratio other than 1 is first asked for, samples pass straight through
// (filtering costs more than the rest of the capture path together). The
// filter then starts at the next input frame with the samples passed last as
// its past, so its output continues the track at the same place and with no
// seam, and it runs from then on: once it has moved the track by a fraction of
// a frame it cannot hand back without a step.
class DriftResampler {
public:
    explicit DriftResampler(int sampleRate);

    // Output frames per input frame from now on (set it with every block);
    // bounded to within 1% of 1.
    void setRatio(double ratio);
    // Resamples `input` and appends what comes out to `output`.
    bool process(std::span<const float> input, std::vector<float>& output);
    // Appends what the filter still holds, ending the stream.
    void flush(std::vector<float>& output);
    // Input frames taken in but not yet out (the filter's delay).
    qint64 pendingFrames() const;

private:
    // Makes output frames while the filter has the input after them, up to
    // the read position `end`.
    void run(std::vector<float>& output, std::uint64_t end);

    bool m_filtering = false;
    // The filter's input: from the oldest frame it still reads on; while
    // passing through, the last frames passed.
    std::vector<float> m_input;
    // Where in m_input the next output frame is read, in 1/2^32 frames, and
    // how far it moves per output frame.
    std::uint64_t m_position = 0;
    std::uint64_t m_step = std::uint64_t(1) << 32;
    // Output frames of one block, before they are appended.
    std::vector<float> m_output;
};

} // namespace kestrova
