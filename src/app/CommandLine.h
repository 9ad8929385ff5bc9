#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace kestrova {

// What one invocation of the executable asks for.
struct CommandLineRequest {
    enum class Kind {
        Run,             // no verb: run the application (or wake the running one)
        Help,
        ToggleRecording,
        StartRecording,
        StopRecording,
        Status,
        SignIn,
        SignOut,
        RetryUploads,    // a user-initiated upload pass; returns when it is done
        CheckForUpdates,
        ContactSupport,
        OpenURL,         // a "kestrova://…" address, forwarded to the running instance
        Invalid,
    };
    Kind kind = Kind::Run;
    bool headless = false;
    QUrl url;
    QString error; // for Invalid: what to tell the user
};

// `arguments` excludes the program name. URLs must use `urlScheme`.
CommandLineRequest parseCommandLine(const QStringList& arguments, const QString& urlScheme);

QString usageText(const QString& programName);

// Exit code for a malformed verb or URL.
constexpr int kUsageExitCode = 2;

} // namespace kestrova
