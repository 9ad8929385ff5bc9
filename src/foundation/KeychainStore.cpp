/*
 * Stores, reads and removes binary secrets in the desktop secret service through libsecret's
 * synchronous calls. Each item is found by two string attributes: this store's service name and an
 * account name. The Account overloads map the fixed accounts to strings and forward to the QString
 * versions. Storing and clearing failures are thrown as AppError with the service's error domain,
 * code and message, while a failed lookup reads as no item.
 */
#include "foundation/KeychainStore.h"

#include "foundation/AppError.h"

// glib uses "signals" as an identifier; Qt defines it as a keyword.
#undef signals
#include <libsecret/secret.h>

namespace kestrova {

namespace {

const SecretSchema* itemSchema()
{
    // Static, so the pointer given to libsecret stays valid. The attribute list ends with a
    // null-named entry, which libsecret requires.
    static const SecretSchema schema = {
        "com.corvanlab.kestrova.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// The base query: the item of `account` under `service`.
struct Attributes {
    // UTF-8 copies are kept as members because the table stores only pointers into them. The table
    // must not be used after this object is gone.
    QByteArray service;
    QByteArray account;
    GHashTable* table;

    Attributes(const QString& s, const QString& a)
        : service(s.toUtf8())
        , account(a.toUtf8())
        , table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    // Copying is deleted because a copy would share the table and unref it twice.
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// The Secret Service's own domain and code; frees `error`.
AppError secretServiceError(GError* error)
{
    // A failure that came without a GError gets a fixed domain and code -1.
    if (!error)
        return AppError(QStringLiteral("SecretService"), -1, QStringLiteral("The secret store rejected the item"));
    AppError result(QString::fromUtf8(g_quark_to_string(error->domain)), error->code, QString::fromUtf8(error->message));
    g_error_free(error);
    return result;
}

} // namespace

KeychainStore::KeychainStore(QString service)
    : m_service(std::move(service))
{
}

QString KeychainStore::accountString(Account account)
{
    switch (account) {
    case Account::SessionTokens: return QStringLiteral("supabase_session_tokens");
    case Account::PendingExchange: return QStringLiteral("supabase_pending_auth_session_exchange");
    }
    // An out-of-range Account gives an empty account string.
    return {};
}

void KeychainStore::saveData(const QByteArray& data, Account account) const
{
    saveData(data, accountString(account));
}

std::optional<QByteArray> KeychainStore::readData(Account account) const
{
    return readData(accountString(account));
}

void KeychainStore::clear(Account account) const
{
    clear(accountString(account));
}

void KeychainStore::saveData(const QByteArray& data, const QString& account) const
{
    const Attributes attributes(m_service, account);
    const QByteArray label = QStringLiteral("%1 (%2)").arg(m_service, account).toUtf8();
    SecretValue* value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
    GError* error = nullptr;
    // Storing under the same attributes replaces the existing item.
    const gboolean stored = secret_password_storev_binary_sync(itemSchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                              label.constData(), value, nullptr, &error);
    secret_value_unref(value);
    // On failure the value has already been released, and the GError (if any) becomes the thrown
    // AppError.
    if (!stored)
        throw secretServiceError(error);
}

std::optional<QByteArray> KeychainStore::readData(const QString& account) const
{
    const Attributes attributes(m_service, account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(itemSchema(), attributes.table, nullptr, &error);
    // A lookup error is discarded, so the caller gets nullopt, just as for a missing item.
    if (error)
        g_error_free(error);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<QByteArray> result;
    // A value without bytes also yields nullopt.
    if (bytes)
        result = QByteArray(bytes, qsizetype(length));
    secret_value_unref(value);
    return result;
}

void KeychainStore::clear(const QString& account) const
{
    const Attributes attributes(m_service, account);
    GError* error = nullptr;
    // Nothing to remove answers false without an error; only an error means
    // an item may still be there.
    secret_password_clearv_sync(itemSchema(), attributes.table, nullptr, &error);
    // An error is thrown as AppError, and secretServiceError frees the GError.
    if (error)
        throw secretServiceError(error);
}

} // namespace kestrova
