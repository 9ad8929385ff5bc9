// The user's mimeapps.list and desktop entries as the handler registration
// reads and rewrites them: any text, however damaged, gives an answer, and a
// rewritten list names our entry as the default for the type whatever case
// the type is asked in, keeping every line that was not about it.
#include "FuzzSupport.h"
#include "platform/linux/SchemeHandlerRegistration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    const QByteArray contents(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString mimeType = QStringLiteral("x-scheme-handler/kestrova");
    const QString entry = QStringLiteral("com.corvanlab.kestrova.desktop");

    SchemeHandlerRegistration::defaultsInList(contents, mimeType);
    SchemeHandlerRegistration::entryHandles(contents, QStringLiteral("/opt/Kestrova App/bin/kestrova"), mimeType);
    SchemeHandlerRegistration::entryHandles(contents, QStringLiteral("/usr/bin/kestrova"), mimeType);

    const QByteArray rewritten = SchemeHandlerRegistration::withDefault(contents, mimeType, entry);
    fuzz::require(rewritten.endsWith('\n'), "the rewritten list ends with a line feed");
    for (const QString& asked : {mimeType, QStringLiteral("X-Scheme-Handler/Kestrova")})
        fuzz::require(SchemeHandlerRegistration::defaultsInList(rewritten, asked) == QStringList{entry},
                      "the rewritten list names our entry as the default");
    // Lines that are not about the type are all still there.
    const QList<QByteArray> after = rewritten.split('\n');
    for (const QByteArray& line : contents.split('\n')) {
        const int equals = line.indexOf('=');
        const bool aboutType = equals > 0
            && QString::fromUtf8(line.left(equals).trimmed()).compare(mimeType, Qt::CaseInsensitive) == 0;
        if (!aboutType && !line.trimmed().isEmpty())
            fuzz::require(after.contains(line), "other lines are kept");
    }
    // Rewriting again changes nothing.
    fuzz::require(SchemeHandlerRegistration::withDefault(rewritten, mimeType, entry) == rewritten,
                  "a second rewrite is the same");
    return 0;
}
