// detection_bench idle <seconds>            the watchers alone (what runs while no meeting application is around)
// detection_bench monitor <seconds> <sink>  the watchers plus the speech monitor on <sink>'s monitor
// detection_bench lookup <count>            <count> meeting-application lookups (process scan + policy)
// Prints CPU seconds used by this process, fragments analysed, and speech reports.

#include "detection/SoundServerStreamWatcher.h"
#include "detection/SystemAudioActivityMonitor.h"
#include "detection/SystemMeetingApplicationFinder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

using namespace kestrova;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: detection_bench idle|monitor|lookup <seconds|count> [sink]\n");
        return 2;
    }
    const QString mode = args[1];
    const int amount = args[2].toInt();

    SystemMeetingApplicationFinder finder(SystemMeetingApplicationFinder::Options{});
    if (mode == QLatin1String("lookup")) {
        const QStringList running = finder.runningIdentities();
        QElapsedTimer timer;
        timer.start();
        const double before = cpuSeconds();
        int found = 0;
        for (int i = 0; i < amount; ++i)
            found += finder.currentMeetingAppBundleID().has_value() ? 1 : 0;
        std::printf("lookups=%d processes=%lld wall_ms_per_lookup=%.3f cpu_ms_per_lookup=%.3f found=%d\n", amount,
                    qlonglong(running.size()), double(timer.nsecsElapsed()) / 1e6 / amount,
                    (cpuSeconds() - before) * 1000.0 / amount, found);
        return 0;
    }

    finder.start();
    int activations = 0;
    // As the application does on every activation: one lookup.
    int found = 0;
    finder.onOtherApplicationActivated = [&] {
        ++activations;
        found += finder.currentMeetingAppBundleID() ? 1 : 0;
    };
    std::unique_ptr<SystemAudioActivityMonitor> monitor;
    int reports = 0;
    if (mode == QLatin1String("monitor")) {
        monitor = std::make_unique<SystemAudioActivityMonitor>(0.015f, 2.5, 1.5);
        if (args.size() > 3)
            monitor->outputName = args[3];
        monitor->onSpeechActivityChanged = [&](bool) { ++reports; };
        monitor->start();
    }
    // Counted from here: start-up (connections, first listing) is left out.
    double start = 0;
    quint64 startFragments = 0;
    QTimer::singleShot(1000, [&] {
        start = cpuSeconds();
        startFragments = monitor ? monitor->fragmentCount() : 0;
        QTimer::singleShot(amount * 1000, [&] {
            const double used = cpuSeconds() - start;
            const quint64 fragments = monitor ? monitor->fragmentCount() - startFragments : 0;
            std::printf("mode=%s seconds=%d cpu_seconds=%.3f cpu_share_percent=%.4f fragments=%llu speech_reports=%d "
                        "activations=%d running=%d\n",
                        qPrintable(mode), amount, used, used / amount * 100.0, (unsigned long long)fragments, reports,
                        activations, monitor && monitor->isRunning() ? 1 : 0);
            if (monitor)
                monitor->stop();
            QCoreApplication::quit();
        });
    });
    return app.exec();
}
