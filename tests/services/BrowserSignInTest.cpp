#include "services/AuthCallback.h"
#include "services/BrowserLoginFlow.h"
#include "services/PKCE.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

const QUrl callbackURL(QStringLiteral("kestrova://auth/callback"));

TEST(PKCE, ChallengeMatchesTheRfc7636Example)
{
    EXPECT_EQ(PKCE::codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(PKCE, Base64URLReplacesTheTwoSymbolsAndDropsPadding)
{
    // Standard base64 of these bytes is "+/8=" / "+/+/".
    EXPECT_EQ(PKCE::base64URLEncoded(QByteArray::fromHex("fbff")), QStringLiteral("-_8"));
    EXPECT_EQ(PKCE::base64URLEncoded(QByteArray::fromHex("fbfffe")), QStringLiteral("-__-"));
}

TEST(PKCE, VerifierAndStateAre43UnpredictableBase64URLCharacters)
{
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString value = PKCE::randomBase64URL(32);
        EXPECT_TRUE(alphabet.match(value).hasMatch()) << value.toStdString();
        EXPECT_TRUE(alphabet.match(PKCE::codeChallenge(value)).hasMatch());
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 50);
}

TEST(PKCE, NoRandomSourceMeansNoValue)
{
    const PKCE::RandomSource failing = [](char* buffer, std::size_t length) {
        std::fill(buffer, buffer + length / 2, 'A'); // half-filled, then gives up
        errno = ENOSYS;
        return false;
    };
    try {
        const QString value = PKCE::randomBase64URL(32, failing);
        FAIL() << "returned " << value.toStdString();
    } catch (const SecureRandomUnavailable& error) {
        EXPECT_EQ(error.code(), ENOSYS);
        EXPECT_TRUE(error.description().startsWith(QStringLiteral("Secure random numbers are unavailable")));
    }
}

// --- Sign-in page address -------------------------------------------------------

TEST(BrowserLoginFlow, LoginAddressCarriesExactlyTheFourItems)
{
    const PendingAuthSessionExchange exchange{QStringLiteral("state-123"),
                                              QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
                                              QDateTime::currentDateTimeUtc()};
    const std::pair<const char*, const char*> bases[] = {
        {"http://127.0.0.1:3000", "/login"},
        {"http://127.0.0.1:3000/", "/login"},
        {"https://kestrova.example/app/?ref=mail#top", "/app/login"},
    };
    for (const auto& [base, path] : bases) {
        const QUrl url = BrowserLoginFlow::loginURL(QUrl(QString::fromUtf8(base)), callbackURL, exchange);
        EXPECT_EQ(url.path(), QString::fromUtf8(path)) << base;
        const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
        const QList<QPair<QString, QString>> expected{
            {QStringLiteral("next"), QStringLiteral("kestrova://auth/callback")},
            {QStringLiteral("app_pkce_state"), QStringLiteral("state-123")},
            {QStringLiteral("app_pkce_code_challenge"), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM")},
            {QStringLiteral("app_pkce_code_challenge_method"), QStringLiteral("S256")},
        };
        EXPECT_EQ(items, expected) << base << " gave " << url.toString().toStdString();
    }
}

TEST(BrowserLoginFlow, CallbackWithItsOwnQueryStaysOneItem)
{
    const QUrl callback(QStringLiteral("kestrova://auth/callback?from=app&x=1"));
    const QUrl url = BrowserLoginFlow::loginURL(QUrl(QStringLiteral("http://127.0.0.1:3000")), callback,
                                                PendingAuthSessionExchange{QStringLiteral("s"), QStringLiteral("v"), {}});
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItems().size(), 4);
    EXPECT_EQ(QUrl(query.queryItemValue(QStringLiteral("next"), QUrl::FullyDecoded)), callback);
}

// --- Callback parsing -------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* url;
    std::optional<AuthCallbackPayload> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class CallbackParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CallbackParsing, AcceptsOnlyTheCallbackAddressWithCodeAndState)
{
    const auto payload = AuthCallbackParser::parse(QString::fromUtf8(GetParam().url), callbackURL);
    EXPECT_EQ(payload, GetParam().expected) << GetParam().url;
}

AuthCallbackPayload payload(const char* code, const char* state, std::optional<QString> email = std::nullopt,
                            std::optional<QString> callbackID = std::nullopt)
{
    return AuthCallbackPayload{QString::fromUtf8(code), QString::fromUtf8(state), std::move(email), std::move(callbackID)};
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, CallbackParsing,
    ::testing::Values(
        ParseCase{"Plain", "kestrova://auth/callback?code=c1&state=s1", payload("c1", "s1")},
        ParseCase{"AllItems", "kestrova://auth/callback?state=s1&email=a%40b.example&code=c1&callback_id=cb-7",
                  payload("c1", "s1", QStringLiteral("a@b.example"), QStringLiteral("cb-7"))},
        ParseCase{"SchemeInCapitals", "KESTROVA://auth/callback?code=c1&state=s1", payload("c1", "s1")},
        ParseCase{"TrailingSlash", "kestrova://auth/callback/?code=c1&state=s1", std::nullopt},
        ParseCase{"OtherHost", "kestrova://evil/callback?code=c1&state=s1", std::nullopt},
        // Hosts compare as written, although QUrl would lower-case this one.
        ParseCase{"HostInCapitals", "kestrova://AUTH/callback?code=c1&state=s1", std::nullopt},
        ParseCase{"HostWithPortAndUser", "kestrova://user@auth:99/callback?code=c1&state=s1", payload("c1", "s1")},
        ParseCase{"NoAuthority", "kestrova:/callback?code=c1&state=s1", std::nullopt},
        ParseCase{"NotAnAddress", "kestrova://a b/callback?code=c1&state=s1", std::nullopt},
        ParseCase{"OtherScheme", "https://auth/callback?code=c1&state=s1", std::nullopt},
        ParseCase{"OtherPath", "kestrova://auth/other?code=c1&state=s1", std::nullopt},
        ParseCase{"NoQuery", "kestrova://auth/callback", std::nullopt},
        ParseCase{"MissingState", "kestrova://auth/callback?code=c1", std::nullopt},
        ParseCase{"EmptyValuesCount", "kestrova://auth/callback?code=&state=", payload("", "")},
        // The first "code" has no value; the second is not looked at.
        ParseCase{"FirstCodeWithoutValue", "kestrova://auth/callback?code&code=c2&state=s1", std::nullopt},
        ParseCase{"FirstOfRepeatedWins", "kestrova://auth/callback?code=c1&code=c2&state=s1&state=s2", payload("c1", "s1")},
        ParseCase{"EmptyCallbackId", "kestrova://auth/callback?code=c1&state=s1&callback_id=",
                  payload("c1", "s1", std::nullopt, QString())},
        ParseCase{"PercentDecodedPlusKept", "kestrova://auth/callback?code=a%2Bb+c&state=s%26t",
                  payload("a+b+c", "s&t")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallbackPayload, FingerprintAndLogIdentifier)
{
    struct Case {
        AuthCallbackPayload payload;
        const char* fingerprint;
        const char* logIdentifier;
    };
    const Case cases[] = {
        {payload("c1", "s1"), "c1::s1", "callback_id=<missing>"},
        {payload("c1", "s1", std::nullopt, QStringLiteral("cb-1")), "cb-1", "callback_id=cb-1"},
        {payload("c1", "s1", std::nullopt, QString()), "", "callback_id=<missing>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.payload.fingerprint(), QString::fromUtf8(c.fingerprint));
        EXPECT_EQ(c.payload.logIdentifier(), QString::fromUtf8(c.logIdentifier));
    }
    // Same code and state, different callback ids: not duplicates of each other.
    EXPECT_NE(payload("c", "s", std::nullopt, QStringLiteral("one")).fingerprint(),
              payload("c", "s", std::nullopt, QStringLiteral("two")).fingerprint());
}

TEST(CallbackMetadata, SourceFlowAndIdInThatOrderWhenPresent)
{
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"kestrova://auth/callback?code=x&state=y&callback_source=web&callback_flow=signin&callback_id=42",
         QStringLiteral("source=web flow=signin id=42")},
        // The order is fixed, not the query's.
        {"kestrova://auth/callback?callback_id=7&callback_flow=reauth&callback_source=app",
         QStringLiteral("source=app flow=reauth id=7")},
        {"kestrova://auth/callback?callback_flow=signin", QStringLiteral("flow=signin")},
        // The first occurrence counts; an item without a value is left out, an empty one is not.
        {"kestrova://auth/callback?callback_source=a&callback_source=b&callback_flow&callback_id=",
         QStringLiteral("source=a id=")},
        {"kestrova://auth/callback?callback_source=we%20b%0Afake", QStringLiteral("source=we b%0Afake")},
        {"kestrova://auth/callback?code=x&state=y", std::nullopt},
        {"kestrova://auth/callback?callback_flow", std::nullopt},
        {"kestrova://auth/callback", std::nullopt},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(AuthCallbackLogging::metadata(QUrl(QString::fromUtf8(url))), expected) << url;
}

TEST(CallbackRedaction, NamesButNeverValues)
{
    const std::pair<const char*, const char*> cases[] = {
        {"kestrova://auth/callback?code=SECRETCODE&state=SECRETSTATE&email=x%40y.example&callback_id=ID42",
         "kestrova://auth/callback?<redacted:code,state,email,callback_id>"},
        {"kestrova://auth/callback", "kestrova://auth/callback"},
        {"kestrova://auth", "kestrova://auth/"},
        // The host as written: its case may be why the address was refused.
        {"kestrova://AUTH/callback?code=SECRETCODE", "kestrova://AUTH/callback?<redacted:code>"},
        {"https://user:SECRETPASS@Example.COM:8443/x", "https://Example.COM/x"},
        {"kestrova:callback?code=SECRETCODE", "kestrova://<missing-host>callback?<redacted:code>"},
        {"/relative/path?state=SECRETSTATE", "<missing-scheme>://<missing-host>/relative/path?<redacted:state>"},
    };
    for (const auto& [url, expected] : cases) {
        const QString description = AuthCallbackParser::redactedDescription(QString::fromUtf8(url));
        EXPECT_EQ(description, QString::fromUtf8(expected)) << url;
        for (const char* secret : {"SECRET", "x@y", "ID42"})
            EXPECT_FALSE(description.contains(QString::fromUtf8(secret))) << description.toStdString();
    }
}

} // namespace
