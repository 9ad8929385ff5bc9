#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kestrova {

// The top-level values of an INI settings file in the layout QSettings writes
// ("[General]" section, its quoting and escapes), read and written as text only.
// QSettings decodes every value of a section as soon as one is read, and turns
// "@Variant(…)" into whatever type the bytes name, which can abort a headless
// process; this class never constructs anything but strings, so no stored value
// can. Values QSettings would decode into another type ("@Variant(…)", "@Rect(…)",
// lists, …) are reported as not plain.
class IniSettingsFile {
public:
    struct Value {
        QString text; // unescaped; for a value that is not plain, the raw text
        bool plain = false; // one string, not a list or a serialised object
    };

    explicit IniSettingsFile(QString path);

    const QString& path() const { return m_path; }

    // Settings take a few hundred bytes; this bounds what a file in their place can make the app read.
    static constexpr qsizetype maximumSize = 1024 * 1024;

    // Rereads the file; a missing or unreadable file holds nothing. Anything
    // in the file's place that is no regular file (a pipe, a device, a link)
    // or is too large is moved aside to "<file>.corrupt-<time>" with a log line.
    void reload();
    std::optional<Value> value(const QString& key) const;

    // Sets plain string values, keeping every other line of the file as it is,
    // and writes the file atomically. Returns whether it was written.
    bool write(const QList<QPair<QString, QString>>& values);

    // The text QSettings would write for a string value, and the value it would
    // read back from such text.
    static QString escapedValue(const QString& value);
    static Value unescapedValue(const QString& raw);

private:
    QString m_path;
    QStringList m_lines; // the file's logical lines (continuations joined)
};

} // namespace kestrova
