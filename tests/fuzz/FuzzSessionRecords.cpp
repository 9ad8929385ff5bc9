// The Secret Service documents: stored tokens and the pending sign-in exchange.
#include "FuzzSupport.h"
#include "foundation/SessionRecords.h"

// The same bytes are tried as both record kinds. A decode that fails is simply skipped, so only
// inputs that decode must survive a round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto tokens = SessionTokens::fromJson(bytes)) {
        const auto again = SessionTokens::fromJson(tokens->toJson());
        fuzz::require(again.has_value(), "stored tokens re-encode into something decodable");
        // Only the expiry and the access token are compared, so other token fields may differ
        // after re-encoding without stopping the run.
        fuzz::require(again->expiresAt == tokens->expiresAt && again->accessToken == tokens->accessToken,
                      "stored tokens round-trip");
    }
    // For the pending exchange, only decodability after re-encoding is required, not equality.
    if (const auto exchange = PendingAuthSessionExchange::fromJson(bytes)) {
        fuzz::require(PendingAuthSessionExchange::fromJson(exchange->toJson()).has_value(),
                      "a pending exchange re-encodes into something decodable");
    }
    return 0;
}
