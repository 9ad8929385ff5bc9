#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace kestrova {

// An error as the product shows and logs it: a domain text, a code (negative for
// our own audio layer, the platform's own code otherwise) and a message.
class AppError : public std::exception {
public:
    AppError(QString domain, int code, QString message);

    const QString& domain() const { return m_domain; }
    int code() const { return m_code; }
    const QString& message() const { return m_message; }
    // The text a user or the log sees for this error.
    virtual QString description() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_domain;
    int m_code;
    QString m_message;
    QByteArray m_what;
};

} // namespace kestrova
