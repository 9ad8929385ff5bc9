// Addresses from outside: the sign-in callback and what `kestrova <address>`
// hands to the running instance.
#include "FuzzSupport.h"
#include "app/CommandLine.h"
#include "services/AuthCallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    static const QUrl callback(QStringLiteral("kestrova://auth/callback"));
    const QString text = fuzz::text(data, size);
    const QUrl url(text);
    if (const auto payload = AuthCallbackParser::parse(url, callback)) {
        fuzz::require(url.scheme().compare(QLatin1String("kestrova"), Qt::CaseInsensitive) == 0,
                      "a callback payload comes only from our scheme");
        (void)payload->fingerprint();
        (void)payload->logIdentifier();
    }
    const QString redacted = AuthCallbackParser::redactedDescription(url);
    (void)redacted;
    const CommandLineRequest request = parseCommandLine({text}, QStringLiteral("kestrova"));
    if (request.kind == CommandLineRequest::Kind::OpenURL)
        fuzz::require(request.url.scheme().compare(QLatin1String("kestrova"), Qt::CaseInsensitive) == 0,
                      "only our scheme's addresses are handed over");
    return 0;
}
