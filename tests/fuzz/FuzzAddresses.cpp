// Addresses from outside: the sign-in callback and what `kestrova <address>`
// hands to the running instance.
#include "FuzzSupport.h"
#include "app/CommandLine.h"
#include "services/AuthCallback.h"

// Feeds the same text to the callback parser, the log redaction, the callback metadata and the
// command-line parser; fuzz::require enforces each stated property.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    // Static, so the expected callback URL is built once and reused across runs.
    static const QUrl callback(QStringLiteral("kestrova://auth/callback"));
    const QString text = fuzz::text(data, size);
    const QUrl url(text);
    // Any accepted payload must come from a URL whose scheme matches case-insensitively.
    if (const auto payload = AuthCallbackParser::parse(text, callback)) {
        fuzz::require(url.scheme().compare(QLatin1String("kestrova"), Qt::CaseInsensitive) == 0,
                      "a callback payload comes only from our scheme");
        (void)payload->fingerprint();
        (void)payload->logIdentifier();
    }
    const QString redacted = AuthCallbackParser::redactedDescription(text);
    (void)redacted;
    if (const auto metadata = AuthCallbackLogging::metadata(url))
        fuzz::require(!metadata->contains(QLatin1Char('\n')) && !metadata->contains(QLatin1Char('\r')),
                      "callback metadata stays on one log line");
    const CommandLineRequest request = parseCommandLine({text});
    // A recognised address must reach the running instance unchanged.
    if (request.kind == CommandLineRequest::Kind::OpenURL)
        fuzz::require(request.address == text, "an address is handed over exactly as given");
    return 0;
}
