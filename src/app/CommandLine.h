#pragma once

#include <QString>
#include <QStringList>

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
        OpenURL,         // an address ("kestrova://…"), forwarded to the running instance as given
        Invalid,
    };
    Kind kind = Kind::Run;
    bool headless = false;
    QString address; // for OpenURL: exactly as given (the callback's host is compared as written)
    QString error; // for Invalid: what to tell the user
};

// `arguments` excludes the program name. Any word with a colon that is no option
// is an address; whether it is one the application takes is for the running
// instance to say.
CommandLineRequest parseCommandLine(const QStringList& arguments);

QString usageText(const QString& programName);

// Exit code for a malformed verb or URL.
constexpr int kUsageExitCode = 2;

} // namespace kestrova
