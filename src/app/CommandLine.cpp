/*
 * Turns the executable's arguments into one CommandLineRequest. --headless is pulled out first.
 * The single remaining word is then matched against a fixed verb table, taken as an address when
 * it looks like one, or rejected with a message. usageText gives the matching help text.
 */
#include "app/CommandLine.h"

namespace kestrova {

namespace {

struct Verb {
    const char* name;
    CommandLineRequest::Kind kind;
};

// Looked up by exact, case-sensitive match in a linear scan; help, --help and -h all give Help.
constexpr Verb kVerbs[] = {
    {"toggle-recording", CommandLineRequest::Kind::ToggleRecording},
    {"start-recording", CommandLineRequest::Kind::StartRecording},
    {"stop-recording", CommandLineRequest::Kind::StopRecording},
    {"status", CommandLineRequest::Kind::Status},
    {"sign-in", CommandLineRequest::Kind::SignIn},
    {"sign-out", CommandLineRequest::Kind::SignOut},
    {"retry-uploads", CommandLineRequest::Kind::RetryUploads},
    {"check-for-updates", CommandLineRequest::Kind::CheckForUpdates},
    {"contact-support", CommandLineRequest::Kind::ContactSupport},
    {"help", CommandLineRequest::Kind::Help},
    {"--help", CommandLineRequest::Kind::Help},
    {"-h", CommandLineRequest::Kind::Help},
};

CommandLineRequest invalid(const QString& error)
{
    CommandLineRequest request;
    request.kind = CommandLineRequest::Kind::Invalid;
    request.error = error;
    return request;
}

} // namespace

CommandLineRequest parseCommandLine(const QStringList& arguments)
{
    CommandLineRequest request;
    QStringList rest;
    // --headless may appear anywhere and any number of times; every other argument keeps its order
    // in rest.
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--headless"))
            request.headless = true;
        else
            rest << argument;
    }
    // No words at all leaves the default kind Run, with headless set if the flag was given.
    if (rest.isEmpty())
        return request;
    // Two words such as "start-recording now" are rejected as a whole, and the message lists them
    // all.
    if (rest.size() > 1)
        return invalid(QStringLiteral("Expected one command, got: %1").arg(rest.join(QLatin1Char(' '))));

    const QString& word = rest.first();
    for (const Verb& verb : kVerbs) {
        if (word == QLatin1String(verb.name)) {
            // --headless only combines with Help, so "--headless help" is accepted while
            // "--headless status" is Invalid.
            if (request.headless && verb.kind != CommandLineRequest::Kind::Help)
                return invalid(QStringLiteral("--headless only applies when starting the application, not to \"%1\"").arg(word));
            request.kind = verb.kind;
            return request;
        }
    }

    // An address the application refuses is still handed over: the running
    // instance answers for every address the same way, and logs it.
    if (word.contains(QLatin1Char(':')) && !word.startsWith(QLatin1Char('-'))) {
        request.kind = CommandLineRequest::Kind::OpenURL;
        request.address = word;
        return request;
    }
    return invalid(QStringLiteral("Unknown command: %1").arg(word));
}

QString usageText(const QString& programName)
{
    // Every %1 is replaced by programName, so each line shows the given program name.
    return QStringLiteral(
               "Usage: %1 [--headless]        run Kestrova (--headless: without tray or windows)\n"
               "       %1 toggle-recording    start or stop recording in the running Kestrova\n"
               "       %1 start-recording     start recording in the running Kestrova\n"
               "       %1 stop-recording      stop recording and wait until it is saved\n"
               "       %1 status              print the recording state, account, status line and upload queue\n"
               "       %1 retry-uploads       upload the queued recordings now and wait until the pass is done\n"
               "       %1 sign-in             open the sign-in page in the browser (prints its address)\n"
               "       %1 sign-out            sign out and forget the stored session\n"
               "       %1 check-for-updates   check for a newer version and print the outcome\n"
               "       %1 contact-support     open a support e-mail draft with the app log attached\n"
               "       %1 kestrova://...      hand an address to Kestrova (starts it when it is not running)\n"
               "       %1 finalize <folder>   turn an unfinished session folder into a finished recording\n"
               "                              (see '%1 finalize --help')\n")
        .arg(programName);
}

} // namespace kestrova
