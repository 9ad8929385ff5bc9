#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>

namespace kestrova {

// Where usage events, log lines and the signed-in user's identifiers go for
// usage and crash reporting. The default does nothing; a real client installs
// itself with setShared() at launch. Implementations must accept calls from
// any thread and must not log through AppLogger (it calls them for every line).
class UsageReporting {
public:
    virtual ~UsageReporting() = default;

    virtual void logLine(const QString& level, const QString& category, const QString& message) = 0;
    // Lines of level "ERROR" arrive here as well.
    virtual void errorLine(const QString& category, const QString& message) = 0;
    virtual void event(const QString& name, const QVariantMap& properties) = 0;
    virtual void identifyUser(const QString& userID, const QString& email) = 0;
    virtual void clearUser() = 0;

    static std::shared_ptr<UsageReporting> shared();
    // A named usage event through the shared reporter.
    static void record(const QString& name, const QVariantMap& properties = {}) { shared()->event(name, properties); }
    // nullptr restores the no-op reporter.
    static void setShared(std::shared_ptr<UsageReporting> reporter);
};

class NoopUsageReporter final : public UsageReporting {
public:
    void logLine(const QString&, const QString&, const QString&) override {}
    void errorLine(const QString&, const QString&) override {}
    void event(const QString&, const QVariantMap&) override {}
    void identifyUser(const QString&, const QString&) override {}
    void clearUser() override {}
};

} // namespace kestrova
