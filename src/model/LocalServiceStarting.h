#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

namespace kestrova {

// The service the configuration points at, when the application starts it
// itself because nothing answers there (the local backend on loopback). Used
// on the main thread.
class LocalServiceStarting {
public:
    enum class Progress { starting, started, failed };

    virtual ~LocalServiceStarting() = default;

    // Finds the service answering, or starts it and waits until it answers.
    // Callers during one start share it; a failed start is tried again by the
    // next call. Nothing when it answers; the reason when it could not start.
    virtual QCoro::Task<std::optional<QString>> ensureAnswering() = 0;

    // Told when this process starts the service and how that start ended
    // (with the reason when it failed).
    std::function<void(Progress, const QString& reason)> onProgress;
};

} // namespace kestrova
