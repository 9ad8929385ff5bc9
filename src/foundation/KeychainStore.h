#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrova {

// Thin wrapper over the user's Secret Service (libsecret, default collection):
// one item per account string under the service name, stored with
// update-or-add semantics. No plain-text fallback: without a reachable Secret
// Service saveData throws and readData gives nothing.
class KeychainStore {
public:
    enum class Account { SessionTokens, PendingExchange };

    explicit KeychainStore(QString service);

    // "supabase_session_tokens" / "supabase_pending_auth_session_exchange"
    static QString accountString(Account account);

    // Throws AppError carrying the Secret Service's own error domain and code.
    void saveData(const QByteArray& data, Account account) const;
    std::optional<QByteArray> readData(Account account) const;
    // An absent item is no error; a service that cannot remove it (or cannot
    // be reached) throws AppError as saveData does.
    void clear(Account account) const;

    // The same operations for any account string.
    void saveData(const QByteArray& data, const QString& account) const;
    std::optional<QByteArray> readData(const QString& account) const;
    void clear(const QString& account) const;

    const QString& service() const { return m_service; }

private:
    QString m_service;
};

} // namespace kestrova
