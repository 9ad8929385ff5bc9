// The settings files: any content loads (never constructing anything but plain
// values), saves, and loads back as saved; escaping round-trips any text.
#include "FuzzSupport.h"
#include "foundation/IniSettingsFile.h"
#include "foundation/SettingsStore.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    const QString asText = fuzz::text(data, size);
    const IniSettingsFile::Value value = IniSettingsFile::unescapedValue(IniSettingsFile::escapedValue(asText));
    // QString::fromUtf8 may already have replaced bad sequences; what it gives must survive.
    fuzz::require(value.plain && value.text == asText, "an escaped string reads back as itself");

    static QTemporaryDir dir;
    const QString primary = dir.filePath(QStringLiteral("primary.ini"));
    const QString legacy = dir.filePath(QStringLiteral("legacy.ini"));
    // The input goes into the primary file or the legacy one, by its first byte.
    const bool intoLegacy = size > 0 && (data[0] & 1);
    QFile::remove(primary);
    QFile::remove(legacy);
    {
        QFile file(intoLegacy ? legacy : primary);
        if (!file.open(QIODevice::WriteOnly))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const AppConfiguration configuration = AppConfiguration::fromDictionary({});
    auto store = [&] {
        return SettingsStore(configuration, std::make_shared<QSettings>(primary, QSettings::IniFormat),
                             std::make_shared<QSettings>(legacy, QSettings::IniFormat), dir.filePath(QStringLiteral("tmp")));
    };
    const AppSettings loaded = store().load();
    store().save(loaded);
    fuzz::require(store().load() == loaded, "saved settings load back as saved");
    return 0;
}
