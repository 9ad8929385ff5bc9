#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace kestrova {

class PulseConnection;

// Watches the sound server for applications opening and closing their
// streams (a call starting or ending), and keeps a list of who records from a
// microphone (any source that is not an output's monitor). Our own process
// never appears in it.
class SoundServerStreamWatcher : public QObject {
    Q_OBJECT
public:
    struct CaptureStream {
        pid_t pid = 0;                 // application.process.id, 0 when unknown
        QString binary;                // application.process.binary
        QString sandboxApplicationId;  // the portal's application id, when the server knows it
    };

    explicit SoundServerStreamWatcher(QObject* parent = nullptr);
    ~SoundServerStreamWatcher() override;

    // Connects and takes the first listing; without a server nothing happens
    // and the list stays empty. Reconnects are not attempted: the server
    // normally lives as long as the session.
    void start();

    // The microphone streams of the latest listing.
    const QList<CaptureStream>& captureStreams() const { return m_captureStreams; }

    // Events are gathered for this long before the list is taken again.
    int coalesceMilliseconds = 100;

signals:
    // A client or a record stream came or went; the list is already updated.
    void streamsChanged();
    // The first listing after start() is in (or the server is unreachable).
    void ready();

private:
    QCoro::Task<> connectAndList();
    QCoro::Task<> refresh();
    void scheduleRefresh();

    std::shared_ptr<PulseConnection> m_connection;
    QList<CaptureStream> m_captureStreams;
    QTimer m_coalesce;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_started = false;
};

} // namespace kestrova
