/*
 * Tests registering the app's desktop entry as the handler of its URL scheme, entirely inside a
 * temporary root. The fixture points every folder and mimeapps.list the registration reads or
 * writes into that root. The cases check four things. The registration takes the scheme's default
 * only when no installed app already holds it, matching case-insensitively. A symlinked list is
 * written through to its target with its mode kept. The entry is rewritten only when the
 * executable changes. xdg-mime, queried against the same root, reports the entry.
 */
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "platform/linux/SchemeHandlerRegistration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// The entry's file name is the application id the registration is built with, plus ".desktop".
const QString kEntry = QStringLiteral("com.corvanlab.kestrova.desktop");

// Each test gets a fresh QTemporaryDir, removed with the fixture.
class SchemeHandler : public ::testing::Test {
protected:
    QTemporaryDir root;
    // The space in this path makes the entry's Exec line need quoting; the /usr/bin path below
    // shows the unquoted form.
    QString exe = QStringLiteral("/opt/Kestrova App/bin/kestrova");

    QString path(const QString& relative) const { return root.filePath(relative); }
    // The lookup fields are public and set after construction. The user applications folder comes
    // first and a system folder second; an app planted in the system folder counts as installed.
    SchemeHandlerRegistration registration(const QString& executable) const
    {
        SchemeHandlerRegistration r(QStringLiteral("com.corvanlab.kestrova"), QStringLiteral("kestrova"), executable,
            QStringLiteral("Kestrova"));
        r.applicationsDirectory = path(QStringLiteral("data/applications"));
        r.userMimeAppsList = path(QStringLiteral("config/mimeapps.list"));
        r.otherMimeAppsLists = {path(QStringLiteral("etc/mimeapps.list"))};
        r.applicationDirectories = {r.applicationsDirectory, path(QStringLiteral("system/applications"))};
        return r;
    }
    // A failed ASSERT here returns from this helper only, not from the calling test.
    void write(const QString& relative, const QByteArray& contents) const
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // A missing file reads as empty, which lets the not-default case compare it with an empty
    // userList.
    QByteArray read(const QString& relative) const
    {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(SchemeHandler, RegistersTheEntryAndTakesTheSchemeOnlyWhenNobodyHasIt)
{
    struct Case {
        const char* name;
        // Empty means the file is not written at all, so no list and an empty list are the same
        // case.
        QByteArray userList;   // written before, when not empty
        QByteArray systemList;
        bool otherInstalled;   // "other.desktop" exists in the system applications folder
        bool expectDefault;
        QString otherDefault;
    };
    const QByteArray otherDefault = "[Default Applications]\nx-scheme-handler/kestrova=other.desktop;\n";
    // "Gone" means the list names other.desktop but no such file exists, so the default is stale
    // and the registration takes the scheme over.
    const Case cases[] = {
        {"nobody", {}, {}, false, true, {}},
        {"user list names another installed app", otherDefault, {}, true, false, QStringLiteral("other.desktop")},
        {"system list names another installed app", {}, otherDefault, true, false, QStringLiteral("other.desktop")},
        {"a default for an app that is gone", otherDefault, {}, false, true, {}},
        // MIME types are not case-sensitive: the user's own spelling counts.
        {"user list names another installed app in mixed case",
            "[Default Applications]\nX-Scheme-Handler/Kestrova=other.desktop\n", {}, true, false, QStringLiteral("other.desktop")},
        {"a mixed-case default for an app that is gone", "[Default Applications]\nX-Scheme-Handler/Kestrova=other.desktop;\n",
            {}, false, true, {}},
        {"other settings are kept",
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\ntext/html=browser.desktop;\n",
            {}, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the root is emptied and remade before each.
        QDir(path(QString())).removeRecursively();
        QDir().mkpath(path(QString()));
        if (!c.userList.isEmpty())
            write(QStringLiteral("config/mimeapps.list"), c.userList);
        if (!c.systemList.isEmpty())
            write(QStringLiteral("etc/mimeapps.list"), c.systemList);
        if (c.otherInstalled)
            write(QStringLiteral("system/applications/other.desktop"), "[Desktop Entry]\nType=Application\n");

        const auto result = registration(exe).ensureRegistered();
        EXPECT_TRUE(result.entryWritten);
        EXPECT_EQ(result.isDefault, c.expectDefault);
        EXPECT_EQ(result.otherDefault, c.otherDefault);
        const QByteArray entry = read(QStringLiteral("data/applications/") + kEntry);
        EXPECT_TRUE(entry.contains("MimeType=x-scheme-handler/kestrova;\n"));
        // Quoted because the executable path has a space; %u passes the URL being opened.
        EXPECT_TRUE(entry.contains("Exec=\"/opt/Kestrova App/bin/kestrova\" %u\n")) << entry.toStdString();
        const QByteArray list = read(QStringLiteral("config/mimeapps.list"));
        if (c.expectDefault) {
            EXPECT_TRUE(list.contains("x-scheme-handler/kestrova=com.corvanlab.kestrova.desktop;")) << list.toStdString();
            EXPECT_FALSE(list.contains("other.desktop"));
            // Counted in lower case: a stale mixed-case line must be replaced, not joined by a
            // second one.
            EXPECT_EQ(list.toLower().count("x-scheme-handler/kestrova="), 1) << list.toStdString();
        } else {
            // When another app keeps the scheme, the user's list is left byte for byte, including
            // when it did not exist.
            EXPECT_EQ(list, c.userList);
        }
        // Unrelated sections and keys must survive the rewrite.
        for (const QByteArray& kept : {QByteArray("text/plain=editor.desktop;"), QByteArray("text/html=browser.desktop;")}) {
            if (c.userList.contains(kept)) {
                EXPECT_TRUE(list.contains(kept));
            }
        }
    }
}

TEST_F(SchemeHandler, AListLinkedFromElsewhereIsWrittenWhereItLivesWithItsMode)
{
    // A dotfile manager keeps the list in its own folder and links it in.
    write(QStringLiteral("dotfiles/mimeapps.list"), "[Default Applications]\ntext/html=browser.desktop;\n");
    // Mode 0644 on the link's target, checked again after the write.
    ASSERT_TRUE(QFile::setPermissions(path(QStringLiteral("dotfiles/mimeapps.list")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QDir().mkpath(path(QStringLiteral("config")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("dotfiles/mimeapps.list")), path(QStringLiteral("config/mimeapps.list"))));

    ASSERT_TRUE(registration(exe).ensureRegistered().madeDefault);
    // The link stays a link; the new contents land in the file it points to.
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("config/mimeapps.list"))).isSymLink());
    const QByteArray list = read(QStringLiteral("dotfiles/mimeapps.list"));
    EXPECT_TRUE(list.contains("text/html=browser.desktop;\n")) << list.toStdString();
    EXPECT_TRUE(list.contains("x-scheme-handler/kestrova=com.corvanlab.kestrova.desktop;\n")) << list.toStdString();
    // WriteGroup is in the mask so a mode widened to group-writable would fail the comparison.
    EXPECT_EQ(QFile::permissions(path(QStringLiteral("dotfiles/mimeapps.list")))
                  & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // No temporary left beside either.
    EXPECT_EQ(QDir(path(QStringLiteral("dotfiles"))).entryList(QDir::Files | QDir::Hidden), QStringList{"mimeapps.list"});
    // QDir::System makes the symlink itself count, so exactly one entry means no temporary was
    // left next to it.
    EXPECT_TRUE(QDir(path(QStringLiteral("config"))).entryList(QDir::Files | QDir::Hidden | QDir::System).size() == 1);
}

TEST_F(SchemeHandler, RewritesTheEntryOnlyWhenItStartsAnotherExecutable)
{
    EXPECT_TRUE(registration(exe).ensureRegistered().entryWritten);
    // Same executable again: nothing is written and the default is not taken again, though it is
    // still reported as held.
    const auto again = registration(exe).ensureRegistered();
    EXPECT_FALSE(again.entryWritten);
    EXPECT_TRUE(again.isDefault);
    EXPECT_FALSE(again.madeDefault);
    EXPECT_TRUE(registration(QStringLiteral("/usr/bin/kestrova")).ensureRegistered().entryWritten);
    EXPECT_TRUE(read(QStringLiteral("data/applications/") + kEntry).contains("Exec=/usr/bin/kestrova %u\n"));
}

// The desktop's own lookup (xdg-mime, which xdg-open uses) finds the handler.
TEST_F(SchemeHandler, XdgMimeReportsTheRegisteredHandler)
{
    // The desktop's own lookup is only available where xdg-utils is installed; otherwise the test
    // is skipped.
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        KESTROVA_SKIP_MISSING() << "xdg-utils is not installed";
    SchemeHandlerRegistration r = registration(exe);
    ASSERT_TRUE(r.ensureRegistered().madeDefault);
    QProcess query;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The XDG variables point xdg-mime at the same root the registration used; XDG_CONFIG_DIRS
    // matches otherMimeAppsLists.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), path(QStringLiteral("etc")));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), path(QStringLiteral("system")));
    // Without a desktop named, xdg-mime uses its generic lookup instead of handing the query to a
    // desktop-specific tool.
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    env.remove(QStringLiteral("DE"));
    query.setProcessEnvironment(env);
    query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/kestrova")});
    ASSERT_TRUE(query.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(query.readAllStandardOutput()).trimmed(), kEntry);
}

} // namespace
