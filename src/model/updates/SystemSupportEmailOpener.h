#pragma once

#include "model/updates/SupportEmailOpening.h"

#include <functional>

namespace kestrova {

// Composes through `xdg-email --subject … --body … --attach <file> … <address>`,
// which reaches the desktop's mail application with the files attached. Each
// value is one argument of the process; nothing goes through a shell. A
// mail application that keeps xdg-email waiting (it stays in front of the user)
// counts as opened once `answerTimeoutMs` has passed.
class SystemSupportEmailOpener : public SupportEmailOpening {
public:
    explicit SystemSupportEmailOpener(std::function<SupportMailApplicationContext()> defaultMailApplication
        = SupportMailApplicationContext::currentDefaultMailApp);

    QCoro::Task<bool> open(QString recipient, QString subject, QString body, QList<QUrl> attachments) override;

    int answerTimeoutMs = 15000;

private:
    std::function<SupportMailApplicationContext()> m_defaultMailApplication;
};

} // namespace kestrova
