#include "ui/UiFixture.h"

#include <QEventLoop>
#include <QMap>
#include <iostream>
#include <sys/resource.h>

// Counts the timer events the main thread handles, and the CPU time the
// process spends, during a recording with the panel closed and open (the model
// and the real interface, with a stand-in recorder); run by timer_events.sh.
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
            // An unnamed timer is told apart by its owner's class.
            QString name = watched->objectName();
            if (name.isEmpty() && watched->parent())
                name = QStringLiteral("of ") + QString::fromLatin1(watched->parent()->metaObject()->className());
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

    // User and system CPU time of the whole process, in milliseconds.
    static double cpuMilliseconds()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }

    void measure(const char* what)
    {
        TimerEventCounter counter;
        qApp->installEventFilter(&counter);
        const double cpuBefore = cpuMilliseconds();
        // An event loop that sleeps between events, so the measuring wakes
        // nothing itself but for the one timer that ends the phase.
        QEventLoop loop;
        QTimer end;
        end.setObjectName(QStringLiteral("benchPhaseEnd"));
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
        end.start(seconds * 1000);
        loop.exec();
        const double cpu = cpuMilliseconds() - cpuBefore;
        qApp->removeEventFilter(&counter);
        std::cout << what << ", " << seconds << " s: " << counter.total() << " timer events ("
                  << double(counter.total()) / seconds << " per second), " << cpu << " ms of CPU ("
                  << cpu / seconds / 10 << " % of one core)\n";
        for (auto it = counter.counts.cbegin(); it != counter.counts.cend(); ++it)
            std::cout << "  " << it.key().toStdString() << ": " << it.value() << "\n";
    }
};

TEST_F(TimerEvents, DuringARecording)
{
    signIn();
    makeInterface();
    settle(500);
    measure("idle before recording, panel closed");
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
