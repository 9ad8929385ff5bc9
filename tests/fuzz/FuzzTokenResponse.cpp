// Token responses of the auth service: whatever decodes gives tokens whose
// expiry can be stored and read back (a far-future "expires_in" once could not).
#include "FuzzSupport.h"
#include "foundation/SessionRecords.h"
#include "services/SupabaseAuthClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    try {
        const SessionTokens tokens = SupabaseAuthClient::decodeTokenResponse(
            QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), QStringLiteral("old@example.com"), now);
        fuzz::require(tokens.expiresAt >= now, "an expiry is never before the response");
        const auto stored = SessionTokens::fromJson(tokens.toJson());
        fuzz::require(stored.has_value(), "decoded tokens can be stored and read back");
        fuzz::require(stored->expiresAt == tokens.expiresAt, "the stored expiry is the decoded one");
    } catch (const std::exception&) {
    }
    return 0;
}
