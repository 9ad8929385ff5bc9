/*
 * Exercises the settings store, which reads and writes the app's settings record across a primary
 * INI domain and a legacy one, plus the INI value escaping it relies on. Most tests build a fresh
 * store over files in the fixture folder through store(). They seed those files either through
 * QSettings or as raw bytes, then load or save and inspect both the record and the files on disk.
 * The cases cover defaults, copying legacy values forward, clamping gains, rejecting output
 * folders, round trips of awkward text, refusing serialised non-plain values, where the default
 * domains live, and setting aside files that are not regular files.
 */
#include "foundation/SettingsStore.h"
#include "foundation/IniSettingsFile.h"

#include "EnvironmentFixture.h"
#include "common/LogRecorder.h"
#include "common/OddFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <limits>

using namespace kestrova;

namespace {

// Points the home and XDG variables into the fixture folder so that every default path resolves
// inside it; m_dir comes from the base fixture.
class SettingsStoreTest : public test::EnvironmentFixture {
protected:
    void SetUp() override
    {
        setEnv("HOME", path("home").toUtf8());
        setEnv("XDG_CONFIG_HOME", path("config").toUtf8());
        setEnv("XDG_DATA_HOME", path("data").toUtf8());
        // store() hands this folder to the store as its temporary folder, and OutputFolderRule
        // tests paths inside and beside it.
        QDir().mkpath(path("tmp"));
    }
    // Converts the name as Latin-1, so only ASCII relative names are expected here.
    QString path(const char* relative) const { return m_dir.filePath(QString::fromLatin1(relative)); }
    // Each call opens a new QSettings, so it sees the file as it is at that moment rather than a
    // cached copy held by an earlier object.
    std::shared_ptr<QSettings> domain(const char* name) const
    {
        return std::make_shared<QSettings>(path(name), QSettings::IniFormat);
    }
    // A fresh store over the files, as a new launch would see them.
    SettingsStore store() const
    {
        // Argument order is configuration, primary domain, legacy domain, then the folder treated
        // as temporary by the output-folder rule.
        return SettingsStore(m_configuration, domain("primary.ini"), domain("legacy.ini"), path("tmp"));
    }
    void write(const char* file, const QString& key, const QVariant& value) const
    {
        auto settings = domain(file);
        settings->setValue(key, value);
        // Syncs before the object is dropped so a store made afterwards reads the value from disk.
        settings->sync();
    }

    // An empty dictionary leaves every configured value, the settings suite name included, at its
    // default.
    AppConfiguration m_configuration = AppConfiguration::fromDictionary({});
};

TEST_F(SettingsStoreTest, NothingStoredGivesDefaults)
{
    const AppSettings settings = store().load();
    EXPECT_EQ(settings.outputDirectory, m_configuration.defaultOutputDirectory());
    // Follows from SetUp: HOME is path("home"), so the default output folder lands under its
    // Documents folder.
    EXPECT_EQ(settings.outputDirectory, path("home/Documents/Kestrova"));
    EXPECT_EQ(settings.selectedMicrophoneID, QStringLiteral("default"));
    EXPECT_EQ(settings.micGain, 1.0);
    EXPECT_EQ(settings.systemGain, 1.0);
    EXPECT_FALSE(settings.autoLevelEnabled);
    EXPECT_FALSE(settings.hasAcceptedRecordingConsentNotice);
    EXPECT_TRUE(settings.transcribeAfterRecording);
    EXPECT_TRUE(settings.generateSummaryAfterTranscription);
    EXPECT_TRUE(settings.askForCallDetailsAfterTranscription);
    EXPECT_TRUE(settings.keepSeparateSourceAudioFiles);
    EXPECT_TRUE(settings.preventSleepDuringRecording);
    EXPECT_TRUE(settings.automaticallyCheckForUpdates);
    // Loading only reads the legacy domain; with nothing stored it does not create that file.
    EXPECT_FALSE(QFile::exists(path("legacy.ini")));
}

TEST_F(SettingsStoreTest, LegacyValuesAreCopiedForwardOnce)
{
    write("legacy.ini", QStringLiteral("micGain"), 2.5);
    write("legacy.ini", QStringLiteral("transcribeAfterRecording"), false);
    // systemGain is set in both domains to check which one takes precedence.
    write("primary.ini", QStringLiteral("systemGain"), 0.5);
    write("legacy.ini", QStringLiteral("systemGain"), 2.0);
    // The legacy bytes are captured here so the test can later prove that load left them
    // untouched.
    QFile legacyFile(path("legacy.ini"));
    ASSERT_TRUE(legacyFile.open(QIODevice::ReadOnly));
    const QByteArray legacyBefore = legacyFile.readAll();
    legacyFile.close();

    const AppSettings settings = store().load();
    EXPECT_EQ(settings.micGain, 2.5);
    EXPECT_FALSE(settings.transcribeAfterRecording);
    EXPECT_EQ(settings.systemGain, 0.5) << "the primary domain wins over the legacy one";

    const auto primary = domain("primary.ini");
    EXPECT_EQ(primary->value(QStringLiteral("micGain")).toDouble(), 2.5);
    ASSERT_TRUE(primary->contains(QStringLiteral("transcribeAfterRecording")));
    EXPECT_FALSE(primary->value(QStringLiteral("transcribeAfterRecording")).toBool());
    // Only keys present in the legacy file are copied; keys it lacks stay absent from the primary
    // file instead of being filled with defaults.
    EXPECT_FALSE(primary->contains(QStringLiteral("selectedMicrophoneID"))) << "absent keys are not invented";

    ASSERT_TRUE(legacyFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(legacyFile.readAll(), legacyBefore) << "the legacy domain is never written";
    legacyFile.close();

    // Once copied, a later legacy change is no longer seen.
    write("legacy.ini", QStringLiteral("micGain"), 0.25);
    // The primary file now holds micGain 2.5, so the 0.25 later written to the legacy file loses.
    EXPECT_EQ(store().load().micGain, 2.5);
}

// Gains are held to the range 0 to 3. For example, 7 loads as 3, -1 loads as 0, and text that is
// not a number ("loud") loads as 0. "nan" and "inf" load as the upper bound and "-inf" as the
// lower.
TEST_F(SettingsStoreTest, GainsAreClampedOnLoadAndSave)
{
    struct Case {
        QVariant stored;
        double loaded;
    } cases[] = {{7.0, 3.0}, {-1.0, 0.0}, {0.0, 0.0}, {2.0, 2.0}, {QStringLiteral("loud"), 0.0},
        // Non-finite values mean what they mean to the model and the recorder.
        {QStringLiteral("nan"), 3.0}, {QStringLiteral("inf"), 3.0}, {QStringLiteral("-inf"), 0.0}};
    // Each case writes both gain keys, then loads through a new store so no earlier value is
    // cached.
    for (const Case& c : cases) {
        write("primary.ini", QStringLiteral("micGain"), c.stored);
        write("primary.ini", QStringLiteral("systemGain"), c.stored);
        const AppSettings settings = store().load();
        EXPECT_EQ(settings.micGain, c.loaded) << c.stored.toString().toStdString();
        EXPECT_EQ(settings.systemGain, c.loaded) << c.stored.toString().toStdString();
    }

    AppSettings settings = store().load();
    settings.micGain = 3.5;
    // Saving clamps as well: 3.5 is written as 3.0 and -2 as 0.0.
    settings.systemGain = -2;
    store().save(settings);
    EXPECT_EQ(domain("primary.ini")->value(QStringLiteral("micGain")).toDouble(), 3.0);
    EXPECT_EQ(domain("primary.ini")->value(QStringLiteral("systemGain")).toDouble(), 0.0);
    // A NaN gain is saved as 3.0, matching what the text "nan" loads as.
    settings.micGain = std::numeric_limits<double>::quiet_NaN();
    store().save(settings);
    EXPECT_EQ(domain("primary.ini")->value(QStringLiteral("micGain")).toDouble(), 3.0);
}

// A stored folder is replaced by the default when it is the temporary folder, the support folder,
// or anything inside either, judged after resolving ".." segments. Matching is by whole path
// component, so "tmp-recordings" and the support path with "2" appended are kept.
TEST_F(SettingsStoreTest, OutputFolderRule)
{
    const QString support = m_configuration.appSupportDirectory();
    struct Case {
        const char* name;
        QString stored;
        bool replaced;
    } cases[] = {
        {"temporary folder", path("tmp"), true},
        {"temporary folder with slash", path("tmp") + QLatin1Char('/'), true},
        {"inside temporary folder", path("tmp/recordings"), true},
        {"dot-dot into temporary folder", path("home/../tmp/x"), true},
        {"support folder", support, true},
        {"inside support folder", support + QStringLiteral("/sessions"), true},
        {"sibling of temporary folder", path("tmp-recordings"), false},
        {"sibling of support folder", support + QStringLiteral("2"), false},
        {"ordinary folder", path("home/Calls"), false},
        {"dot-dot elsewhere", path("tmp/../home/Calls"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("primary.ini", QStringLiteral("outputDirectory"), c.stored);
        const AppSettings settings = store().load();
        // A kept folder comes back cleaned; for example, path("tmp/../home/Calls") loads as
        // path("home/Calls").
        const QString expected = c.replaced ? m_configuration.defaultOutputDirectory() : QDir::cleanPath(c.stored);
        EXPECT_EQ(settings.outputDirectory, expected);
        const QString persisted = domain("primary.ini")->value(QStringLiteral("outputDirectory")).toString();
        // For a kept folder the file still holds the text as written, uncleaned, while a rejected
        // one is overwritten with the default.
        EXPECT_EQ(persisted, c.replaced ? expected : c.stored) << "only a rejected folder is written back";
    }
}

TEST_F(SettingsStoreTest, SavedRecordLoadsBackWhole)
{
    AppSettings settings;
    // The comma would make QSettings read an unquoted value as a list, so the save must quote or
    // escape it to get one string back.
    settings.outputDirectory = path("home/Calls, archive");
    settings.selectedMicrophoneID = QStringLiteral("alsa_input.usb-mic");
    settings.micGain = 0.75;
    settings.systemGain = 2.25;
    settings.autoLevelEnabled = true;
    settings.transcribeAfterRecording = false;
    settings.generateSummaryAfterTranscription = false;
    settings.askForCallDetailsAfterTranscription = false;
    settings.keepSeparateSourceAudioFiles = false;
    settings.preventSleepDuringRecording = false;
    settings.automaticallyCheckForUpdates = false;
    settings.hasAcceptedRecordingConsentNotice = true;
    store().save(settings);
    // Compares the whole record, so every field must survive the save and load.
    EXPECT_EQ(store().load(), settings);
    // Saving writes only the primary domain.
    EXPECT_FALSE(QFile::exists(path("legacy.ini")));
}

// A value QSettings would decode into another type (a GUI type aborts a headless
// process) is never constructed, under our keys or any other, in either file;
// one of our keys holding it takes the legacy value or the default.
TEST_F(SettingsStoreTest, StoredValuesNeverConstructAnythingButPlainValues)
{
    // Raw INI text of a serialised non-plain variant; the cases splice it verbatim into file
    // bytes.
    const QByteArray bitmap = "@Variant(\\0\\0\\0I\\x1)";
    // Raw primary and legacy file bytes (empty means that file is not written), then the micGain,
    // microphone and auto-level values the load must yield.
    const struct {
        const char* name;
        QByteArray primary;
        QByteArray legacy;
        double micGain;
        QString microphone;
        bool autoLevel;
    } cases[] = {
        {"GUI type under micGain", "[General]\nmicGain=" + bitmap + "\n", "", 1.0, "default", false},
        {"GUI type in the legacy file", "", "[General]\nmicGain=" + bitmap + "\nautoLevelEnabled=true\n", 1.0,
         "default", true},
        {"GUI type under a key that is not ours", "[General]\ntheme=" + bitmap + "\nmicGain=2\n", "", 2.0, "default",
         false},
        {"GUI type in another section", "[General]\nmicGain=0.5\n\n[Window]\ngeometry=" + bitmap + "\n", "", 0.5,
         "default", false},
        {"wrong type in the primary file takes the legacy value",
         "[General]\nmicGain=" + bitmap + "\nselectedMicrophoneID=@ByteArray(usb)\n",
         "[General]\nmicGain=2.5\nselectedMicrophoneID=usb\n", 2.5, "usb", false},
        {"other serialised types", "[General]\nmicGain=@Rect(1 2 3 4)\nautoLevelEnabled=@Size(1 2)\n"
                                  "selectedMicrophoneID=@Invalid()\n", "", 1.0, "default", false},
        {"a list is not a string", "[General]\nselectedMicrophoneID=usb, other\nautoLevelEnabled=true, false\n", "",
         1.0, "default", false},
        {"escaped at-sign is a string", "[General]\nselectedMicrophoneID=@@usb\n", "", 1.0, "@usb", false},
        {"quoted and escaped text", "[General]\nselectedMicrophoneID=\"a, \\\"b\\\"\"\n", "", 1.0, "a, \"b\"",
         false},
        {"keys before any section", "micGain=1.5\n[General]\nautoLevelEnabled=true\n", "", 1.5, "default", true},
        {"not text at all", QByteArray("\xff\xfe\0\x01[\x80]=\n=\n[\n", 14), "", 1.0, "default", false},
        {"continued line", "[General]\nselectedMicrophoneID=us\\\nb\n", "", 1.0, "usb", false},
    };
    // In "wrong type in the primary file", both micGain and the @ByteArray microphone are rejected
    // in the primary file, so the legacy 2.5 and "usb" are used. An unquoted "usb, other" is a
    // list and falls back to "default". A key before any section counts as General, and the
    // 14-byte case keeps its embedded NUL because its length is given explicitly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed first so one case's files cannot leak into the next.
        QFile::remove(path("primary.ini"));
        QFile::remove(path("legacy.ini"));
        for (const auto& [file, text] : {std::pair{"primary.ini", c.primary}, std::pair{"legacy.ini", c.legacy}}) {
            if (text.isEmpty())
                continue;
            QFile f(path(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // The QFile closes when it goes out of scope at the end of each pass, so the bytes are
            // on disk before store() reads them.
            f.write(text);
        }
        // The same store both loads and saves, so the save works from what this store read.
        SettingsStore settingsStore = store();
        AppSettings settings = settingsStore.load();
        EXPECT_EQ(settings.micGain, c.micGain);
        EXPECT_EQ(settings.selectedMicrophoneID, c.microphone);
        EXPECT_EQ(settings.autoLevelEnabled, c.autoLevel);
        // Saving keeps what is not ours as it was and makes ours plain again.
        settings.systemGain = 0.25;
        settingsStore.save(settings);
        // A fresh store must read back exactly the record just saved.
        EXPECT_EQ(store().load(), settings);
        QFile saved(path("primary.ini"));
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        const QByteArray text = saved.readAll();
        // Foreign keys keep their raw text only if the primary file had them; the save neither
        // drops them nor adds them.
        EXPECT_EQ(text.contains("theme=" + bitmap), c.primary.contains("theme=" + bitmap));
        EXPECT_EQ(text.contains("geometry=" + bitmap), c.primary.contains("geometry=" + bitmap));
        // Saving rewrites our micGain key as plain text, so no "@" serialised form remains.
        EXPECT_FALSE(text.contains("micGain=@")) << text.toStdString();
    }
}

// The texts below mix commas, a leading "@", edge spaces, quotes, backslashes, non-ASCII, control
// characters and a no-break space, all of which QSettings treats specially or could trim.
TEST_F(SettingsStoreTest, SavedTextReadsBackThroughQSettings)
{
    AppSettings settings;
    const QString awkward[] = {QStringLiteral("/home/x/Calls, archive; 2025=old"), QStringLiteral("@usb"),
                               QStringLiteral(" spaced "), QStringLiteral("tab\there \"quoted\" back\\slash"),
                               QStringLiteral("caf\u00e9 \u65e5\u672c"), QStringLiteral("line\nbreak\x01"),
                               QStringLiteral("\tedge\u00a0")};
    for (const QString& text : awkward) {
        // The text is appended under the home folder so the output-folder rule keeps it rather
        // than replacing it.
        settings.outputDirectory = path("home/") + text;
        settings.selectedMicrophoneID = text;
        store().save(settings);
        EXPECT_EQ(store().load().selectedMicrophoneID, text);
        const auto primary = domain("primary.ini");
        // Reads the file through plain QSettings as well, so the saved text is standard INI and
        // not a form only the store understands.
        EXPECT_EQ(primary->value(QStringLiteral("selectedMicrophoneID")).toString(), text);
        // The unchanged fields are written with their defaults: micGain 1.0 and
        // keepSeparateSourceAudioFiles true.
        EXPECT_EQ(primary->value(QStringLiteral("micGain")).toDouble(), 1.0);
        EXPECT_TRUE(primary->value(QStringLiteral("keepSeparateSourceAudioFiles")).toBool());
    }
}

// Escaping must give back every text, including the awkward ones QSettings
// itself would read back differently.
TEST(IniSettingsEscaping, AnyTextReadsBackAsItself)
{
    // Each case is escaped, then unescaped, and must come back plain and equal. The cases include
    // a NUL or control character followed by octal or hex digits, which an escape must not absorb,
    // and the empty string. They also include a valid surrogate pair and a lone low surrogate.
    const QChar nul(0);
    const QString cases[] = {
        QString(5, nul),
        QString(nul) + QStringLiteral("17"),                      // octal digits after a NUL
        QString(nul) + QStringLiteral("abc") + QString(nul) + QStringLiteral("9"),
        QStringLiteral("\x01") + QStringLiteral("f00d"),          // hex digits after a control character
        QString(QChar(0x01)) + QStringLiteral("f00d"),
        QString(QChar(0x1F)) + QString(nul) + QString(QChar(0x7F)) + QStringLiteral("7"),
        QStringLiteral(" lead"), QStringLiteral("trail "), QStringLiteral("\t edge\t"),
        QString(QChar(0x00A0)) + QStringLiteral("no-break spaces") + QString(QChar(0x2003)),
        QStringLiteral("ends in a backslash\\"), QStringLiteral("\"\""), QStringLiteral(";"), QStringLiteral("a,b"),
        QStringLiteral("@"), QStringLiteral("@@x"), QString(),
        QString(QChar(0xD83D)) + QString(QChar(0xDE00)),           // a pair, and a lone half below
        QString(QChar(0xDC00)) + QStringLiteral("x"),
    };
    for (const QString& text : cases) {
        const IniSettingsFile::Value value = IniSettingsFile::unescapedValue(IniSettingsFile::escapedValue(text));
        EXPECT_TRUE(value.plain) << IniSettingsFile::escapedValue(text).toStdString();
        EXPECT_EQ(value.text, text) << "escaped as " << IniSettingsFile::escapedValue(text).toStdString();
    }
}

// A store built from the configuration alone finds its legacy domain and its primary ".settings"
// domain under XDG_CONFIG_HOME, named after the default suite name.
TEST_F(SettingsStoreTest, DefaultDomainsLiveInConfigFolder)
{
    const QString legacyPath = path("config/com.corvanlab.kestrova.ini");
    {
        QSettings legacy(legacyPath, QSettings::IniFormat);
        legacy.setValue(QStringLiteral("selectedMicrophoneID"), QStringLiteral("usb"));
    }
    SettingsStore defaultStore(m_configuration);
    EXPECT_EQ(defaultStore.load().selectedMicrophoneID, QStringLiteral("usb"));
    QSettings primary(path("config/com.corvanlab.kestrova.settings.ini"), QSettings::IniFormat);
    // The legacy value was copied into the primary file at the default location.
    EXPECT_EQ(primary.value(QStringLiteral("selectedMicrophoneID")).toString(), QStringLiteral("usb"));
}

// A suite name containing ".." is not used to build a path; the store falls back to the default
// domain.
TEST_F(SettingsStoreTest, SuiteNameCannotLeaveConfigFolder)
{
    const AppConfiguration escaping = AppConfiguration::fromDictionary(
        {{QStringLiteral("KestrovaSettingsSuiteName"), QStringLiteral("../../escaped")}});
    SettingsStore escapingStore(escaping);
    escapingStore.save(AppSettings{});
    // Only the default file appears, and nothing named after the supplied suite name exists in the
    // fixture folder.
    EXPECT_FALSE(QFile::exists(path("escaped.ini")));
    EXPECT_TRUE(QFile::exists(path("config/com.corvanlab.kestrova.ini"))) << "the default domain serves instead";
}

} // namespace

// A pipe, a device or a link in the settings file's place is neither waited
// on nor followed: it is set aside with a log line, the defaults apply, and
// the next save writes a file of our own.
TEST_F(SettingsStoreTest, AnOddFileInPlaceOfTheSettingsIsSetAside)
{
    // Each odd-file kind from test::kOddFiles replaces primary.ini in turn; for kinds that carry
    // content, that content is micGain=0.5.
    for (const test::OddFileCase& c : test::kOddFiles) {
        SCOPED_TRACE(c.name);
        const QString file = path("primary.ini");
        const QString elsewhere = path("elsewhere.ini");
        // Clears the link target and earlier set-aside entries so the count checked below covers
        // only this case.
        QFile::remove(elsewhere);
        for (const QString& entry : test::setAsideEntries(file))
            QFile::remove(QFileInfo(file).dir().filePath(entry));
        // Made first: the test's QSettings objects (not the store) read their files when made.
        SettingsStore settingsStore = store();
        ASSERT_TRUE(test::makeOddFile(c.kind, file, elsewhere, "[General]\nmicGain=0.5\n"));

        test::LogRecorder log;
        AppSettings settings = settingsStore.load();
        // The default 1.0 rather than 0.5 shows the odd file's content was not read.
        EXPECT_EQ(settings.micGain, 1.0);
        const QStringList aside = test::setAsideEntries(file);
        // Exactly one set-aside entry must exist for this case.
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("Settings file %1 is unreadable").arg(file)))
            << log.lines().join('\n').toStdString();

        settings.micGain = 1.5;
        settingsStore.save(settings);
        // The save replaces the odd entry with a regular file, not a link.
        EXPECT_TRUE(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink());
        EXPECT_EQ(store().load().micGain, 1.5);
        // Writing through the link would have altered the target; its original bytes must remain.
        if (c.kind == test::OddFile::linkElsewhere) {
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::ReadOnly));
            EXPECT_EQ(target.readAll(), QByteArray("[General]\nmicGain=0.5\n"));
        }
        // Removes the file so the next kind starts with nothing in place.
        QFile::remove(file);
    }
}
