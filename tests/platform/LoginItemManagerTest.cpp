/*
 * Tests the autostart entry manager in a temporary home folder. The tests cover writing and
 * removing the .desktop entry, reading status from hand-written entries, errors when the folder
 * cannot be made or the executable path holds a line break, quoting of the Exec path, and the
 * default location under XDG_CONFIG_HOME.
 */
#include "platform/linux/LoginItemManager.h"

#include "common/TestSupport.h"
#include "foundation/AppError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

using kestrova::test::readFileBytes;

// An ASSERT inside a void helper returns only from the helper, not from the test, but a failed
// write is still recorded as a test failure.
void writeAll(const QString& path, const QByteArray& data)
{
    ASSERT_TRUE(kestrova::test::writeFileBytes(path, data));
}

// Each test gets its own temporary home. The autostart folder is not created by the fixture, so
// setEnabled(true) must create it.
class LoginItemManagerTest : public ::testing::Test {
protected:
    QTemporaryDir m_home;
    QString autostart() const { return m_home.filePath(QStringLiteral("config/autostart")); }
};

// The entry lives at "<folder>/<name>.desktop". Enabling twice must leave identical bytes, and
// disabling when no entry exists must not throw.
TEST_F(LoginItemManagerTest, EnablingWritesTheEntryAndDisablingRemovesIt)
{
    LoginItemManager manager(autostart(), QStringLiteral("/opt/Kestrova/bin/kestrova"), QStringLiteral("kestrova"));
    EXPECT_EQ(manager.status(), LoginItemManager::Status::notRegistered);

    manager.setEnabled(true);
    EXPECT_EQ(manager.entryPath(), autostart() + QStringLiteral("/kestrova.desktop"));
    const QByteArray entry = readFileBytes(manager.entryPath());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    EXPECT_TRUE(entry.contains("\nExec=\"/opt/Kestrova/bin/kestrova\"\n"));
    EXPECT_EQ(manager.status(), LoginItemManager::Status::enabled);
    EXPECT_TRUE(manager.isEnabled());

    manager.setEnabled(true); // again: same entry, no error
    EXPECT_EQ(readFileBytes(manager.entryPath()), entry);

    manager.setEnabled(false);
    EXPECT_FALSE(QFile::exists(manager.entryPath()));
    EXPECT_EQ(manager.status(), LoginItemManager::Status::notRegistered);
    manager.setEnabled(false); // nothing to remove is fine
}

// Status reads only the [Desktop Entry] group. Hidden=true (spaces around '=' allowed) or
// X-GNOME-Autostart-enabled=false make it notRegistered, Hidden=false keeps it enabled, and Hidden
// in another group is ignored.
TEST_F(LoginItemManagerTest, AnEntryTurnedOffIsNotEnabled)
{
    const struct {
        const char* name;
        QByteArray contents;
        LoginItemManager::Status expected;
    } cases[] = {
        {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\nExec=x\n", LoginItemManager::Status::notRegistered},
        {"hidden with spaces", "[Desktop Entry]\nHidden = true\n", LoginItemManager::Status::notRegistered},
        {"explicitly shown", "[Desktop Entry]\nHidden=false\nExec=x\n", LoginItemManager::Status::enabled},
        {"switched off in GNOME", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n",
         LoginItemManager::Status::notRegistered},
        {"hidden only in another group", "[Desktop Entry]\nExec=x\n[Desktop Action x]\nHidden=true\n",
         LoginItemManager::Status::enabled},
    };
    LoginItemManager manager(autostart(), QStringLiteral("/usr/bin/kestrova"), QStringLiteral("kestrova"));
    ASSERT_TRUE(QDir().mkpath(autostart()));
    // Every case rewrites the same entry path, replacing the previous case's contents.
    for (const auto& c : cases) {
        writeAll(manager.entryPath(), c.contents);
        EXPECT_EQ(manager.status(), c.expected) << c.name;
    }
}

// The failed enable must also leave the status at notRegistered.
TEST_F(LoginItemManagerTest, AnUnwritableFolderRaisesAnError)
{
    // A file where the config folder should be: no folder can be made below it,
    // whatever the user's rights.
    writeAll(m_home.filePath(QStringLiteral("config")), "not a folder");
    LoginItemManager manager(autostart(), QStringLiteral("/usr/bin/kestrova"), QStringLiteral("kestrova"));
    EXPECT_THROW(manager.setEnabled(true), AppError);
    EXPECT_EQ(manager.status(), LoginItemManager::Status::notRegistered);
}

// The path is wrapped in double quotes. A quote, '$' or '`' gets a backslash that is itself
// doubled, so a"b is written as a, two backslashes, then the quote. A single backslash becomes
// four, and '%' becomes "%%".
TEST(LoginItemExec, PathsAreQuotedSoTheyStayOneArgument)
{
    const struct {
        QString path;
        QString expected;
    } cases[] = {
        {QStringLiteral("/usr/bin/kestrova"), QStringLiteral("\"/usr/bin/kestrova\"")},
        {QStringLiteral("/opt/My Apps/kestrova"), QStringLiteral("\"/opt/My Apps/kestrova\"")},
        {QStringLiteral("/opt/a\"b/kestrova"), QStringLiteral("\"/opt/a\\\\\"b/kestrova\"")},
        {QStringLiteral("/opt/$HOME/`id`"), QStringLiteral("\"/opt/\\\\$HOME/\\\\`id\\\\`\"")},
        {QStringLiteral("/opt/100%/kestrova"), QStringLiteral("\"/opt/100%%/kestrova\"")},
        {QStringLiteral("/opt/back\\slash"), QStringLiteral("\"/opt/back\\\\\\\\slash\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginItemManager::quotedExecArgument(c.path), c.expected) << c.path.toStdString();
}

// A line break in the executable path would start a new key line such as Hidden=true, so enabling
// throws AppError and writes no file.
TEST_F(LoginItemManagerTest, APathWithALineBreakIsRefused)
{
    LoginItemManager manager(autostart(), QStringLiteral("/opt/x\nHidden=true"), QStringLiteral("kestrova"));
    EXPECT_THROW(manager.setEnabled(true), AppError);
    EXPECT_FALSE(QFile::exists(manager.entryPath()));
}

// The default constructor places the entry under $XDG_CONFIG_HOME/autostart and puts the running
// executable's path into it. The variable is set back before the test ends.
TEST(LoginItemDefaults, UseTheXdgConfigHome)
{
    QTemporaryDir config;
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    LoginItemManager manager;
    EXPECT_TRUE(manager.entryPath().startsWith(config.path() + QStringLiteral("/autostart/")));
    manager.setEnabled(true);
    EXPECT_TRUE(readFileBytes(manager.entryPath()).contains(QCoreApplication::applicationFilePath().toUtf8()));
    manager.setEnabled(false);
    qputenv("XDG_CONFIG_HOME", previous);
}

} // namespace
