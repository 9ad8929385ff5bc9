#pragma once

#include "foundation/UsageReporting.h"

#include <QList>
#include <QPair>
#include <memory>
#include <mutex>

namespace kestrova::test {

// Records the usage events handed to the reporting seam; installed as the
// shared reporter for as long as the returned guard lives.
class UsageEventRecorder : public UsageReporting {
public:
    using Event = QPair<QString, QVariantMap>;

    void logLine(const QString&, const QString&, const QString&) override {}
    void errorLine(const QString&, const QString&) override {}
    void event(const QString& name, const QVariantMap& properties) override
    {
        std::lock_guard guard(m_mutex);
        m_events.append({name, properties});
    }
    void identifyUser(const QString&, const QString&) override {}
    void clearUser() override {}

    QList<Event> recorded()
    {
        std::lock_guard guard(m_mutex);
        return m_events;
    }
    // The properties of every event of that name, in order.
    QList<QVariantMap> named(const QString& name)
    {
        QList<QVariantMap> found;
        for (const Event& event : recorded()) {
            if (event.first == name)
                found.append(event.second);
        }
        return found;
    }

    struct Installed {
        std::shared_ptr<UsageEventRecorder> recorder = std::make_shared<UsageEventRecorder>();
        Installed() { UsageReporting::setShared(recorder); }
        ~Installed() { UsageReporting::setShared(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
        UsageEventRecorder* operator->() const { return recorder.get(); }
    };

private:
    std::mutex m_mutex;
    QList<Event> m_events;
};

} // namespace kestrova::test
