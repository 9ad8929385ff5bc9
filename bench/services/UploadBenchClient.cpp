// Uploads one file to the benchmark server and reports how far the process's
// peak resident memory rose above its idle level during the upload.
//   upload_bench_client streaming|in-memory <base-url> <file>
// streaming: BackendClient::createTranscription (the file is the request body device).
// in-memory: the obvious alternative, the file read whole and posted as bytes.
#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "services/BackendClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <cstdio>
#include <fstream>
#include <string>

using namespace kestrova;

namespace {

// A field of /proc/self/status in kB.
long statusKB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Lets the peak start again from the current level.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

QCoro::Task<> uploadInMemory(QNetworkAccessManager* manager, QUrl url, QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        co_return;
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "audio/mp4");
    QNetworkReply* reply = manager->post(request, file.readAll());
    co_await reply;
    reply->deleteLater();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s streaming|in-memory <base-url> <file>\n", argv[0]);
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QUrl base(QString::fromLocal8Bit(argv[2]));
    const QString path = QString::fromLocal8Bit(argv[3]);

    QNetworkAccessManager manager;
    BackendClient client(AppConfiguration::fromDictionary({{QStringLiteral("KestrovaBackendBaseURL"),
                                                            base.toString() + QStringLiteral("/functions/v1")}}),
                         &manager);
    const auto upload = [&](const QString& file) {
        if (mode == QLatin1String("in-memory"))
            test::runTask(uploadInMemory(&manager, base.toString() + QStringLiteral("/functions/v1/transcriptions"), file));
        else
            test::runTask(client.createTranscription(QStringLiteral("bench"), QUrl::fromLocalFile(file), 1,
                                                     QStringLiteral("recording"), SummaryMode::Default, false));
    };

    // Idle: everything set up and one small upload done, so the network stack is loaded.
    QTemporaryFile small;
    if (!small.open())
        return 1;
    small.write(QByteArray(64 * 1024, 'x'));
    small.flush();
    upload(small.fileName());
    const long idle = statusKB("VmRSS");
    resetPeak();

    QElapsedTimer timer;
    timer.start();
    upload(path);
    const double seconds = timer.elapsed() / 1000.0;
    const long peak = statusKB("VmHWM");
    const double megabytes = QFile(path).size() / 1048576.0;
    std::printf("%s: %.0f MB in %.2f s (%.0f MB/s); idle RSS %ld kB, peak %ld kB, growth %.1f MB\n",
                argv[1], megabytes, seconds, megabytes / seconds, idle, peak, (peak - idle) / 1024.0);
    return 0;
}
