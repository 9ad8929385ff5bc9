// Loads a queue file the way the app's start does and prints how long each
// step takes: reading the file, parsing the JSON, building the jobs.
//   queue_load_bench <pending_uploads.json> [runs]
#include "foundation/RegularFile.h"
#include "model/PendingUploadStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdio>

using namespace kestrova;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: queue_load_bench <pending_uploads.json> [runs]\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const RegularFileRead file = readRegularFile(path, PendingUploadStore::maximumQueueFileSize);
        const qint64 read = timer.nsecsElapsed();
        const QJsonDocument document = QJsonDocument::fromJson(file.data);
        const qint64 parsed = timer.nsecsElapsed();
        const auto jobs = PendingUploadStore::decode(file.data);
        const qint64 decoded = timer.nsecsElapsed();
        std::printf("%lld jobs, %.1f MB: read %.0f ms, JSON parse %.0f ms, decode (parse and jobs) %.0f ms\n",
                    static_cast<long long>(jobs ? jobs->size() : -1), file.data.size() / 1e6, read / 1e6,
                    (parsed - read) / 1e6, (decoded - parsed) / 1e6);
        (void)document;
    }
    return 0;
}
