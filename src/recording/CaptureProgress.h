#pragma once

#include "recording/RecordingTypes.h"

#include <QtGlobal>
#include <algorithm>
#include <atomic>

namespace kestrova {

// How far each capture track is final, for readers that follow the tracks
// while they are written. Written by the capture, read from any thread.
//
// `written`: frames in the file; they never change. `silentUntil`: the capture
// promises that every frame below it that is not in the file yet is silence,
// whether it is written later or the track ends before it (a shorter track is
// completed with silence when the tracks are paired). So a reader pairing the
// tracks knows each track up to settled() without waiting for a quiet source.
class CaptureProgress {
public:
    struct Track {
        qint64 written = 0;
        qint64 silentUntil = 0;
        qint64 settled() const { return std::max(written, silentUntil); }
    };

    void setWritten(RecordingCaptureSource source, qint64 frames)
    {
        slot(source).written.store(frames, std::memory_order_release);
    }
    void setSilentUntil(RecordingCaptureSource source, qint64 frame)
    {
        slot(source).silentUntil.store(frame, std::memory_order_release);
    }
    Track track(RecordingCaptureSource source) const
    {
        const Slot& s = source == RecordingCaptureSource::microphone ? m_mic : m_system;
        return {s.written.load(std::memory_order_acquire), s.silentUntil.load(std::memory_order_acquire)};
    }

private:
    struct Slot {
        std::atomic<qint64> written{0};
        std::atomic<qint64> silentUntil{0};
    };
    Slot& slot(RecordingCaptureSource source)
    {
        return source == RecordingCaptureSource::microphone ? m_mic : m_system;
    }
    Slot m_mic;
    Slot m_system;
};

} // namespace kestrova
