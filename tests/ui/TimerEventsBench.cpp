#include "UiFixture.h"

#include <QElapsedTimer>
#include <QMap>
#include <iostream>

// Not a test: bench/ui/timer_events.sh runs it to count the timer events the
// main thread handles during a recording, with the panel closed and open.
namespace kestrova::test {
namespace {

// Every timer event the main thread delivers, by the receiving object's class and name.
class TimerEventCounter : public QObject {
public:
    QMap<QString, int> counts;
    int total() const
    {
        int sum = 0;
        for (int n : counts)
            sum += n;
        return sum;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Timer) {
            const QString name = watched->objectName();
            counts[QString::fromLatin1(watched->metaObject()->className())
                + (name.isEmpty() ? QString() : QLatin1Char(' ') + name)] += 1;
        }
        return false;
    }
};

class TimerEvents : public UiFixture {
protected:
    int seconds = qEnvironmentVariableIntValue("KESTROVA_BENCH_SECONDS") > 0
        ? qEnvironmentVariableIntValue("KESTROVA_BENCH_SECONDS") : 60;

    void measure(const char* what)
    {
        TimerEventCounter counter;
        qApp->installEventFilter(&counter);
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < seconds * 1000LL)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        qApp->removeEventFilter(&counter);
        std::cout << what << ", " << seconds << " s: " << counter.total() << " timer events ("
                  << double(counter.total()) / seconds << " per second)\n";
        for (auto it = counter.counts.cbegin(); it != counter.counts.cend(); ++it)
            std::cout << "  " << it.key().toStdString() << ": " << it.value() << "\n";
    }
};

TEST_F(TimerEvents, DISABLED_DuringARecording)
{
    signIn();
    makeInterface();
    // Production intervals for the recording's own loops.
    model->captureWatchdogTimeout = 20;
    start();
    ASSERT_TRUE(model->isRecording());
    settle(500);
    measure("recording, panel closed");
    desktop->showPanel();
    settle(500);
    measure("recording, panel open");
    desktop->hidePanel();
    stop();
    settle(500);
    measure("idle, panel closed");
}

} // namespace
} // namespace kestrova::test
