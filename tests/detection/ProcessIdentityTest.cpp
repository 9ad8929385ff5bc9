#include "detection/ProcessIdentity.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrova {
namespace {

// A small proc tree on disk: what the identity reader sees of each process.
class FakeProc {
public:
    QString root() const { return m_dir.path(); }

    void add(pid_t pid, unsigned long long startTime, const QString& exe, const QByteArray& flatpakInfo = {},
             const QByteArray& cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n", pid_t parent = 1)
    {
        const QString dir = m_dir.filePath(QString::number(pid));
        QDir().mkpath(dir);
        // The command name may carry spaces and parentheses.
        write(dir + "/stat", QByteArray::number(pid) + " (odd ) name) S " + QByteArray::number(parent)
                                 + " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + QByteArray::number(startTime)
                                 + " 1000 100\n");
        write(dir + "/cgroup", cgroup);
        if (!exe.isEmpty())
            QFile::link(exe, dir + "/exe");
        if (flatpakInfo == "closed") {
            // A root we may not look into (another user's sandbox, say).
            write(dir + "/root", "");
        } else if (flatpakInfo == "open") {
            QDir().mkpath(dir + "/root");
        } else if (flatpakInfo == "fifo") {
            // A root the process controls, with a named pipe where the sandbox file would be.
            QDir().mkpath(dir + "/root");
            ASSERT_EQ(::mkfifo(QFile::encodeName(dir + "/root/.flatpak-info").constData(), 0600), 0);
        } else if (flatpakInfo.startsWith("link:")) {
            // A link pointing out of that root.
            QDir().mkpath(dir + "/root");
            ASSERT_TRUE(QFile::link(QString::fromUtf8(flatpakInfo.mid(5)), dir + "/root/.flatpak-info"));
        } else if (!flatpakInfo.isEmpty()) {
            QDir().mkpath(dir + "/root");
            write(dir + "/root/.flatpak-info", flatpakInfo);
        }
    }

private:
    static void write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
    QTemporaryDir m_dir;
};

TEST(ProcessIdentity, FlatpakIdBeforeExecutableName)
{
    FakeProc proc;
    proc.add(100, 500, "/opt/zoom/zoom");
    proc.add(101, 400, "/app/extra/zoom/zoom", "[Application]\nname=us.zoom.Zoom\nruntime=runtime/org.freedesktop.Platform\n");
    // Sandbox root not readable: the scope name tells.
    proc.add(102, 300, "/app/bin/slack", "closed", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-com.slack.Slack-4242.scope\n");
    proc.add(103, 200, "/usr/lib/firefox-esr/firefox-esr (deleted)");
    proc.add(104, 100, "");
    // [Instance] carries other names; only [Application] counts.
    proc.add(105, 600, "/usr/bin/bash", "[Instance]\nname=not.this.One\n");
    // An open root without the file: the scope is not even read.
    proc.add(106, 700, "/usr/bin/cat", "open", "0::/app.slice/app-flatpak-com.example.Stale-1.scope\n");

    ProcessIdentity identity(proc.root());
    EXPECT_EQ(identity.identityOf(100), QStringLiteral("zoom"));
    EXPECT_EQ(identity.identityOf(101), QStringLiteral("us.zoom.Zoom"));
    EXPECT_EQ(identity.executableNameOf(101), QStringLiteral("zoom"));
    EXPECT_EQ(identity.identityOf(102), QStringLiteral("com.slack.Slack"));
    EXPECT_EQ(identity.identityOf(103), QStringLiteral("firefox-esr"));
    EXPECT_EQ(identity.identityOf(104), std::nullopt);
    EXPECT_EQ(identity.identityOf(105), QStringLiteral("bash"));
    EXPECT_EQ(identity.identityOf(106), QStringLiteral("cat"));
    EXPECT_EQ(identity.identityOf(999), std::nullopt);
}

TEST(ProcessIdentity, WhatAnotherProcessPutsInItsRootNeitherBlocksNorLeadsOutOfIt)
{
    FakeProc proc;
    QTemporaryDir outside;
    const QString decoy = outside.filePath(QStringLiteral("info"));
    {
        QFile file(decoy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Application]\nname=org.example.Decoy\n");
    }
    // A pipe, a link out of the root and a huge file; the cgroup names no sandbox.
    proc.add(100, 100, "/usr/bin/pipe", "fifo");
    proc.add(101, 200, "/usr/bin/linked", "link:" + decoy.toUtf8());
    proc.add(102, 300, "/usr/bin/huge", QByteArray(1 << 20, 'x') + "\n[Application]\nname=org.example.Late\n");
    // A pipe, and the scope tells the sandbox.
    proc.add(103, 400, "/app/bin/slack", "fifo",
             "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-com.slack.Slack-4242.scope\n");

    // Run off this thread so that a reader stuck in open() fails the test
    // instead of hanging it; the pipe is then opened for writing to free it.
    auto finished = std::make_shared<std::promise<QStringList>>();
    std::future<QStringList> identities = finished->get_future();
    std::thread reader([finished, root = proc.root()] {
        ProcessIdentity identity(root);
        QStringList found;
        for (pid_t pid : {100, 101, 102, 103})
            found.append(identity.identityOf(pid).value_or(QStringLiteral("?")));
        finished->set_value(found);
    });
    const bool answered = identities.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        for (const char* pid : {"100", "103"}) {
            const QByteArray fifo = QFile::encodeName(proc.root()) + "/" + pid + "/root/.flatpak-info";
            const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    }
    reader.join();
    ASSERT_TRUE(answered) << "the identity reader blocked on a named pipe";
    EXPECT_EQ(identities.get(), (QStringList{"pipe", "linked", "huge", "com.slack.Slack"}));
}

TEST(ProcessIdentity, RunningApplicationsOldestFirstEachOnce)
{
    FakeProc proc;
    proc.add(300, 50, "/usr/lib/slack/slack");
    proc.add(200, 90, "/opt/zoom/zoom");
    proc.add(201, 90, "/usr/bin/bash");   // same start: lower id first
    proc.add(150, 120, "/opt/zoom/zoom"); // a second zoom process: listed once, where it first appears
    proc.add(400, 10, "/usr/bin/kestrova"); // ourselves, left out
    proc.add(500, 5, "");                 // unreadable executable

    ProcessIdentity identity(proc.root());
    QStringList order;
    for (const auto& app : identity.runningApplications(::getuid(), 400))
        order.append(app.identity);
    EXPECT_EQ(order, (QStringList{"slack", "zoom", "bash"}));

    // Other users' processes never count.
    EXPECT_TRUE(identity.runningApplications(::getuid() + 1, 0).isEmpty());

    // A filter by process and parent.
    QStringList filtered;
    for (const auto& app : identity.runningApplications(::getuid(), 0, [](pid_t pid, pid_t parent) { return pid == 300 && parent == 1; }))
        filtered.append(app.identity);
    EXPECT_EQ(filtered, QStringList{"slack"});
}

TEST(ProcessIdentity, ParsesFlatpakMarkers)
{
    EXPECT_EQ(ProcessIdentity::flatpakIdFromCgroup("0::/app.slice/app-flatpak-com.github.IsmaelMartinez.teams_for_linux-77.scope\n"),
              QStringLiteral("com.github.IsmaelMartinez.teams_for_linux"));
    EXPECT_EQ(ProcessIdentity::flatpakIdFromCgroup("0::/app.slice/app-flatpak-org.my-app.With-Dash-12.scope/sub\n"),
              QStringLiteral("org.my-app.With-Dash"));
    EXPECT_EQ(ProcessIdentity::flatpakIdFromCgroup("0::/app.slice/app-gnome-firefox-12.scope\n"), std::nullopt);
    EXPECT_EQ(ProcessIdentity::flatpakIdFromInfo("[Application]\nname=../../etc\n"), std::nullopt);
}

TEST(ProcessIdentity, RealProcessUnderItsExecutableName)
{
    // A copy of a small program started under a name of its own is found by
    // that name among this user's processes. The name is this test's alone:
    // the list keeps one process per name, and tests beside it start "zoom".
    QTemporaryDir dir;
    const QString name = QStringLiteral("identity_probe_%1").arg(::getpid());
    const QString probe = dir.filePath(name);
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), probe));
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner);
    QProcess process;
    process.start(probe, {QStringLiteral("30")});
    ASSERT_TRUE(process.waitForStarted());

    ProcessIdentity identity;
    EXPECT_EQ(identity.identityOf(pid_t(process.processId())), name);
    bool found = false;
    for (const auto& app : identity.runningApplications(::getuid(), ::getpid()))
        found = found || (app.identity == name && app.pid == pid_t(process.processId()));
    EXPECT_TRUE(found);
    process.kill();
    process.waitForFinished();
    EXPECT_EQ(identity.identityOf(pid_t(process.processId())), std::nullopt);
}

} // namespace
} // namespace kestrova
