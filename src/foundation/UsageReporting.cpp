/*
 * Holds the process-wide reporter in one slot guarded by a mutex; the slot starts with a no-op
 * reporter.
 */
#include "foundation/UsageReporting.h"

#include <mutex>

namespace kestrova {

namespace {
std::mutex& reporterMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<UsageReporting>& reporterSlot()
{
    static std::shared_ptr<UsageReporting> reporter = std::make_shared<NoopUsageReporter>();
    return reporter;
}
} // namespace

std::shared_ptr<UsageReporting> UsageReporting::shared()
{
    // Returns a copy of the pointer, so a caller keeps its reporter alive even if setShared
    // replaces it meanwhile.
    std::lock_guard lock(reporterMutex());
    return reporterSlot();
}

void UsageReporting::setShared(std::shared_ptr<UsageReporting> reporter)
{
    std::lock_guard lock(reporterMutex());
    // A null argument installs a fresh no-op reporter, so shared() never returns null.
    reporterSlot() = reporter ? std::move(reporter) : std::make_shared<NoopUsageReporter>();
}

} // namespace kestrova
