#pragma once

#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "foundation/AppLogger.h"
#include "model/ModelCollaborators.h"
#include "model/updates/AppUpdateAlertPresenting.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrova::test {

// Answers the alert as scripted and records every version it was asked about.
class ScriptedUpdateAlertPresenter : public AppUpdateAlertPresenting {
public:
    AppUpdateAlertAction answer = AppUpdateAlertAction::notNow;
    QStringList shown;
    QCoro::Task<AppUpdateAlertAction> presentUpdateAvailable(QString, AppReleaseVersion version) override
    {
        shown << version.version;
        co_return answer;
    }
};

class RecordingFilePresenter : public FilePresenting {
public:
    QStringList opened;
    QStringList shownInFolder;
    void openFile(const QString& path) override { opened << path; }
    void showInFolder(const QString& path) override { shownInFolder << path; }
};

class RecordingWorkspaceOpener : public WorkspaceOpening {
public:
    QList<QUrl> opened;
    void open(const QUrl& url) override { opened << url; }
};

// Points the application's data and log folders into a temporary folder and
// reads back the log file's lines without their time stamps.
class LogFolder {
public:
    QTemporaryDir root;

    void use(const AppConfiguration& configuration)
    {
        qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
        AppLogger::setConfiguration(configuration);
    }
    QStringList lines() const
    {
        AppLogger::flush();
        QFile file(AppLogger::logFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                result << QString::fromUtf8(line).section(QLatin1Char(']'), 1).trimmed();
        }
        return result;
    }
    // Lines logged in category `category`, as "[LEVEL] [category] message".
    QStringList linesIn(const QString& category) const
    {
        return lines().filter(QStringLiteral("] [") + category + QStringLiteral("] "));
    }
};

// Writes an executable shell script `name` into `folder`.
inline QString writeScript(const QString& folder, const QString& name, const QByteArray& body)
{
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Sets PATH for the life of the object.
class ScopedPath {
public:
    explicit ScopedPath(const QString& path)
        : m_previous(qgetenv("PATH"))
    {
        qputenv("PATH", path.toUtf8());
    }
    ~ScopedPath() { qputenv("PATH", m_previous); }

private:
    QByteArray m_previous;
};

} // namespace kestrova::test
