#pragma once

#include "model/ModelFixture.h"
#include "platform/linux/DesktopNotifications.h"
#include "ui/DesktopInterface.h"
#include "ui/InterfaceBridge.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <functional>

namespace kestrova::test {

// Everything a person can read or press in one window, collected from the
// item tree: only items that are really shown count.
struct WindowContents {
    QStringList texts;
    // Shown texts whose item would read markup in its text (anything but plain).
    QStringList markupTexts;
    QList<QQuickItem*> buttons;

    bool hasText(const QString& text) const { return texts.contains(text); }
    QQuickItem* button(const QString& text) const
    {
        for (QQuickItem* b : buttons) {
            if (b->property("text").toString() == text)
                return b;
        }
        return nullptr;
    }
};

inline void collect(QQuickItem* item, WindowContents& contents)
{
    if (!item || !item->isVisible() || item->opacity() == 0)
        return;
    if (item->inherits("QQuickAbstractButton"))
        contents.buttons << item;
    else if (item->inherits("QQuickText") || item->inherits("QQuickLabel") || item->inherits("QQuickTextEdit")) {
        contents.texts << item->property("text").toString();
        // Text from outside (a server's message, a device or folder name)
        // must show as written: in any other format "<img src=…>" loads an image.
        if (item->property("textFormat").toInt() != 0 && !item->property("text").toString().isEmpty())
            contents.markupTexts << item->property("text").toString();
    }
    for (QQuickItem* child : item->childItems())
        collect(child, contents);
}

inline WindowContents contentsOf(QQuickWindow* window)
{
    WindowContents contents;
    if (window)
        collect(window->contentItem(), contents);
    return contents;
}

inline QQuickItem* findItem(QQuickItem* item, const QString& objectName)
{
    if (!item)
        return nullptr;
    if (item->objectName() == objectName)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

inline QQuickItem* findItem(QQuickWindow* window, const QString& objectName)
{
    return window ? findItem(window->contentItem(), objectName) : nullptr;
}

// A main-thread gate a fake awaits: `co_await *gate.timer` resumes once
// released (an idle timer would resume at once, so an armed gate runs a
// timer that never fires by itself).
struct Gate {
    std::unique_ptr<QTimer> timer = [] {
        auto t = std::make_unique<QTimer>();
        t->setSingleShot(true);
        return t;
    }();
    void arm() { timer->start(24 * 3600 * 1000); }
    void release()
    {
        if (timer->isActive())
            timer->start(0);
    }
};

// A coordinator whose stop waits for the test, so the model stays "processing".
class GatedStopCoordinator : public FakeCoordinator {
public:
    Gate stopGate;
    bool gateStops = false;
    QCoro::Task<LocalRecordingResult> stopRecording(RecordingStopReason reason, bool keep) override
    {
        if (gateStops) {
            stopGate.arm();
            co_await *stopGate.timer;
        }
        co_return co_await FakeCoordinator::stopRecording(reason, keep);
    }
};

// The model of the model tests, with the desktop interface attached (no tray).
class UiFixture : public ModelFixture {
protected:
    std::shared_ptr<GatedStopCoordinator> gatedCoordinator = std::make_shared<GatedStopCoordinator>();
    std::unique_ptr<DesktopInterface> desktop;
    // The notification client the interface uses; a private one when a test sets it.
    std::shared_ptr<DesktopNotifications> notifications;
    Gate permissionGate;
    bool gatePermission = false;
    // Adds what a case needs beyond the model tests' fakes (a backend, an update service).
    std::function<void(AppModelDependencies&)> extraDependencies;

    void SetUp() override
    {
        qputenv("KESTROVA_APPEARANCE", "light");
        coordinator = gatedCoordinator;
        ModelFixture::SetUp();
    }

    void TearDown() override
    {
        desktop.reset();
        ModelFixture::TearDown();
    }

    AppModel& makeInterface()
    {
        desktop = std::make_unique<DesktopInterface>(configuration);
        AppModelDependencies deps = dependencies();
        deps.ensureMicrophonePermission = [this]() -> QCoro::Task<bool> {
            if (gatePermission) {
                permissionGate.arm();
                co_await *permissionGate.timer;
            }
            co_return microphoneAllowed;
        };
        if (extraDependencies)
            extraDependencies(deps);
        desktop->installInto(deps);
        if (notifications)
            desktop->setNotifications(notifications);
        model = std::make_unique<AppModel>(configuration, std::move(deps));
        model->consentNoticePause = 0;
        // The tests move the clock by minutes; the capture watchdog must not take that as silence.
        model->captureWatchdogTimeout = 1e9;
        desktop->attach(model.get(), false);
        desktop->bridge()->followUpDelayMs = 0;
        return *model;
    }

    QQuickWindow* panel()
    {
        QQuickWindow* window = desktop->panelWindow();
        if (window && !window->isVisible())
            window->show();
        settle();
        return window;
    }

    // Lets bindings, queued calls and short animations finish.
    static void settle(int ms = 150)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    static void click(QQuickItem* button)
    {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << button->property("text").toString().toStdString();
        QMetaObject::invokeMethod(button, "clicked");
        settle();
    }
};

} // namespace kestrova::test
