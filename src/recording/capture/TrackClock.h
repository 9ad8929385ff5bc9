#pragma once

#include <QtGlobal>

namespace kestrova {

// Keeps one track on the recording's clock when its source runs on a clock of
// its own (a USB or Bluetooth headset, another sound card): 100 ppm apart is
// ordinary, a third of a second an hour.
//
// Each delivery says when its first frame was captured on the recording's
// clock. From those moments the source's rate is measured (a weighted linear fit
// of frames against time over about a minute, so the sound server's timing
// jitter of a few milliseconds averages out), and the track is resampled by the
// inverse of that rate plus a small, bounded pull towards where the clock puts
// it. The ratio changes slowly and smoothly: nothing is cut and no silence is
// inserted for drift. Only where the source delivered nothing for a while (it
// paused, or before its first audio) is the stretch written as silence.
class TrackClock {
public:
    // Behind by more than this, the source delivered nothing for a while: the
    // stretch is silence. Below it, lateness is jitter or drift and is resampled
    // away.
    static constexpr double kGapSeconds = 0.02;
    // Measured rates beyond this are taken as this: no real device is further off.
    static constexpr double kLargestDrift = 0.005;

    explicit TrackClock(double sampleRate);

    struct Step {
        // Silence to write before the delivery.
        qint64 silenceBefore = 0;
        // The source's first audio: the silence before it is the time the
        // source took to begin, not a stretch it went quiet.
        bool first = false;
        // Leading frames of the delivery captured before the recording began.
        qint64 dropFromStart = 0;
        // Track frames per source frame for this delivery.
        double ratio = 1.0;
    };

    // A delivery of `frames` whose first frame was captured `capturedAt`
    // seconds after the recording's clock started, when the track already holds
    // (or has on its way) `placedFrames`.
    Step place(double capturedAt, qint64 frames, qint64 placedFrames);
    // Frames of the source the server reported as a hole (written as silence).
    void noteHole(qint64 frames);
    // Another device now feeds the track: its clock is measured afresh.
    void restart();

    // The source's rate against the recording's clock, in parts per million
    // (+1000: it delivers 48,048 frames in a second of the recording).
    double measuredPpm() const { return m_ppm; }

private:
    void startSegment(double capturedAt);
    void addPoint(double capturedAt);

    double m_rate;
    bool m_started = false;
    // Source frames delivered so far (holes included).
    qint64 m_sourceIndex = 0;
    double m_ppm = 0.0;
    double m_ratio = 1.0;
    double m_smoothedLag = 0.0;
    // The current stretch of uninterrupted delivery: where it began, and the
    // weighted sums of the fit of source frames against capture time.
    bool m_inSegment = false;
    double m_segmentTime = 0.0;
    qint64 m_segmentIndex = 0;
    double m_lastTime = 0.0;
    double m_w = 0.0, m_t = 0.0, m_n = 0.0, m_tt = 0.0, m_tn = 0.0;
};

} // namespace kestrova
