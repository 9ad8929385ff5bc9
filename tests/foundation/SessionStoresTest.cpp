/*
 * Tests the session stores against a running Secret Service through libsecret. Each fixture
 * instance works under a fresh service name so stored items stay isolated, and TearDown clears
 * both accounts. itemCount searches libsecret directly, so it counts items whatever schema wrote
 * them. The tests check that saves update one item, the stored JSON has exact keys, damaged
 * documents load as nothing, other services see nothing and clear is silent when nothing is
 * stored. A death test checks the failures when no bus is reachable. The in-memory store and the
 * JSON round trip are tested without a keychain.
 */
#include "foundation/AppError.h"
#include "foundation/DateFormatting.h"
#include "foundation/SessionStores.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <gtest/gtest.h>

#undef signals
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>

using namespace kestrova;

namespace {

QDateTime at(const char* iso)
{
    // This dereferences without checking, so callers must pass text that parseISO8601 accepts.
    return *parseISO8601(QString::fromLatin1(iso));
}

// Each test works under its own service name and removes what it stored.
class SecretServiceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Both accounts are cleared because tests store items in either one.
        m_keychain.clear(KeychainStore::Account::SessionTokens);
        m_keychain.clear(KeychainStore::Account::PendingExchange);
    }

    // Items under (service, account), whatever schema wrote them.
    int itemCount(const QString& service, const QString& account) const
    {
        // SECRET_SCHEMA_DONT_MATCH_NAME makes the search ignore the schema name, so items written
        // by any schema with these attributes are counted.
        static const SecretSchema anySchema = {
            "org.freedesktop.Secret.Generic",
            SECRET_SCHEMA_DONT_MATCH_NAME,
            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {nullptr, SecretSchemaAttributeType(0)}},
            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        };
        // These byte arrays must outlive the hash table, which holds their raw pointers without
        // copying them.
        const QByteArray s = service.toUtf8();
        const QByteArray a = account.toUtf8();
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.constData()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(a.constData()));
        GError* error = nullptr;
        // SECRET_SEARCH_ALL returns every match rather than only the first, so duplicate items
        // would show in the count.
        GList* found = secret_password_searchv_sync(&anySchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attributes);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        if (error)
            g_error_free(error);
        const int count = int(g_list_length(found));
        // Each list element holds a reference to a returned object, and each one is released along
        // with the list.
        g_list_free_full(found, g_object_unref);
        return count;
    }

    // A random UUID keeps separate runs and tests from seeing each other's items.
    const QString m_service = QStringLiteral("org.test.kestrova.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // This is declared after m_service so it is constructed from a name that is already
    // initialized.
    KeychainStore m_keychain{m_service};
    const QString m_tokensAccount = QStringLiteral("supabase_session_tokens");
};

TEST_F(SecretServiceTest, SavingTwiceUpdatesTheOneItem)
{
    AuthSessionStore store(m_keychain);
    const SessionTokens first{QStringLiteral("a1"), QStringLiteral("r1"), at("2026-03-01T10:00:00Z"),
                              QStringLiteral("ada@example.com")};
    const SessionTokens second{QStringLiteral("a2"), QStringLiteral("r2"), at("2026-03-01T11:00:00Z"), std::nullopt};
    store.save(first);
    store.save(second);
    EXPECT_EQ(itemCount(m_service, m_tokensAccount), 1);
    // Loading through a fresh KeychainStore for the same service shows the value comes from the
    // keychain, not from the store object.
    EXPECT_EQ(AuthSessionStore(KeychainStore(m_service)).load(), second);
}

TEST_F(SecretServiceTest, TokenDocumentIsExactlyTheStoredJson)
{
    AuthSessionStore(m_keychain).save(
        {QStringLiteral("acc"), QStringLiteral("ref"), at("2026-03-01T10:00:00Z"), std::nullopt});
    const auto bytes = m_keychain.readData(KeychainStore::Account::SessionTokens);
    ASSERT_TRUE(bytes);
    const QJsonObject document = QJsonDocument::fromJson(*bytes).object();
    EXPECT_EQ(document, QJsonObject({{QStringLiteral("accessToken"), QStringLiteral("acc")},
                                     {QStringLiteral("refreshToken"), QStringLiteral("ref")},
                                     {QStringLiteral("expiresAt"), QStringLiteral("2026-03-01T10:00:00Z")}}))
        << "no userEmail key when there is no e-mail";
}

TEST_F(SecretServiceTest, DamagedDocumentLoadsAsNothingUntilNextSave)
{
    // The cases are not JSON, no expiresAt, an unparseable expiresAt, a non-string userEmail and a
    // non-string accessToken.
    const QByteArray damaged[] = {
        "not json",
        R"({"accessToken":"a","refreshToken":"r"})",
        R"({"accessToken":"a","refreshToken":"r","expiresAt":"yesterday"})",
        R"({"accessToken":"a","refreshToken":"r","expiresAt":"2026-03-01T10:00:00Z","userEmail":7})",
        R"({"accessToken":1,"refreshToken":"r","expiresAt":"2026-03-01T10:00:00Z"})",
    };
    AuthSessionStore store(m_keychain);
    for (const QByteArray& bytes : damaged) {
        m_keychain.saveData(bytes, KeychainStore::Account::SessionTokens);
        EXPECT_EQ(store.load(), std::nullopt) << bytes.constData();
    }
    const SessionTokens good{QStringLiteral("a"), QStringLiteral("r"), at("2026-03-01T10:00:00Z"), std::nullopt};
    store.save(good);
    EXPECT_EQ(store.load(), good);
    // Saving over the damaged bytes replaces them in the same item rather than adding a second
    // one.
    EXPECT_EQ(itemCount(m_service, m_tokensAccount), 1);
}

TEST_F(SecretServiceTest, OtherServiceSeesNothing)
{
    AuthSessionStore(m_keychain).save({QStringLiteral("a"), QStringLiteral("r"), at("2026-03-01T10:00:00Z"), {}});
    PendingAuthSessionExchangeStore(m_keychain).save({QStringLiteral("s"), QStringLiteral("v"), at("2026-03-01T10:00:00Z")});
    // These are the same store types under a different service name, and nothing saved above may
    // be visible to them.
    const KeychainStore other(m_service + QStringLiteral(".other"));
    EXPECT_EQ(AuthSessionStore(other).load(), std::nullopt);
    EXPECT_EQ(PendingAuthSessionExchangeStore(other).load(), std::nullopt);
}

TEST_F(SecretServiceTest, ItemsAreIndependentAndClearIsSilent)
{
    AuthSessionStore tokens(m_keychain);
    PendingAuthSessionExchangeStore exchanges(m_keychain);
    const PendingAuthSessionExchange exchange{QStringLiteral("st"), QStringLiteral("verifier"),
                                              at("2026-03-01T09:59:00Z")};
    exchanges.save(exchange);
    // Saving an exchange must leave the token account empty.
    EXPECT_EQ(tokens.load(), std::nullopt);
    EXPECT_EQ(exchanges.load(), exchange);

    tokens.clear(); // absent: no error
    exchanges.clear();
    exchanges.clear();
    EXPECT_EQ(exchanges.load(), std::nullopt);
    // This is checked through libsecret directly, so a clear that only hid the item from load
    // would fail.
    EXPECT_EQ(itemCount(m_service, KeychainStore::accountString(KeychainStore::Account::PendingExchange)), 0);
}

TEST(SecretServiceUnreachable, SaveAndClearFailAndLoadGivesNothing)
{
    // The threadsafe style re-executes the test binary for the child instead of only forking, so
    // the child starts without a bus connection already open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: libsecret keeps its bus connection for the process's life.
    EXPECT_EXIT(
        {
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrova-bus");
            qunsetenv("DISPLAY");
            KeychainStore keychain(QStringLiteral("org.test.kestrova.unreachable"));
            AuthSessionStore store(keychain);
            bool threw = false;
            try {
                // With the bus address pointing nowhere and DISPLAY removed, this save is expected
                // to throw AppError.
                store.save({QStringLiteral("a"), QStringLiteral("r"), QDateTime::currentDateTimeUtc(), {}});
            } catch (const AppError& error) {
                threw = true;
                // Messages go to stderr, where EXPECT_EXIT matches them in order against the
                // pattern below.
                std::fprintf(stderr, "save failed: %s\n", error.what());
            }
            const bool loadedNothing = !store.load().has_value();
            // A sign-out must learn that the item it meant to remove may still be there.
            bool clearThrew = false;
            try {
                store.clear();
            } catch (const AppError& error) {
                clearThrew = true;
                std::fprintf(stderr, "clear failed: %s\n", error.what());
            }
            std::exit(threw && loadedNothing && clearThrew ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "save failed: .*clear failed: ");
}

TEST(InMemoryPendingExchangeStore, KeepsOneExchange)
{
    InMemoryPendingAuthSessionExchangeStore store;
    EXPECT_EQ(store.load(), std::nullopt);
    const PendingAuthSessionExchange a{QStringLiteral("s1"), QStringLiteral("v1"), at("2026-03-01T09:00:00Z")};
    const PendingAuthSessionExchange b{QStringLiteral("s2"), QStringLiteral("v2"), at("2026-03-01T09:01:00Z")};
    store.save(a);
    // The second save replaces the first, so only one exchange is kept.
    store.save(b);
    EXPECT_EQ(store.load(), b);
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(SessionRecords, RoundTripKeepsWholeSecondsInUtc)
{
    // 12:30:15 at UTC+1 must come back as 11:30:15Z, and the JSON text must hold that converted
    // value.
    const QDateTime local = QDateTime(QDate(2026, 3, 1), QTime(12, 30, 15), Qt::OffsetFromUTC, 3600);
    const SessionTokens tokens{QStringLiteral("a"), QStringLiteral("r"), local, QStringLiteral("x@example.com")};
    const auto decoded = SessionTokens::fromJson(tokens.toJson());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->expiresAt, at("2026-03-01T11:30:15Z"));
    EXPECT_EQ(decoded->userEmail, QStringLiteral("x@example.com"));
    EXPECT_TRUE(tokens.toJson().contains("\"expiresAt\":\"2026-03-01T11:30:15Z\""));
}

} // namespace
