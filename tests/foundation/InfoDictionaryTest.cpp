// Built with kestrova_info_dictionary(), as the application is: the dictionary
// beside the binary carries the project's version and name.
#include "foundation/AppConfiguration.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace kestrova;

TEST(InstalledInfoDictionary, CarriesProjectVersionBesideTheBinary)
{
    qunsetenv("KESTROVA_INFO_FILE");
    ASSERT_TRUE(QFileInfo::exists(AppConfiguration::infoDictionaryPath())) << AppConfiguration::infoDictionaryPath().toStdString();
    const AppConfiguration configuration = AppConfiguration::load();
    EXPECT_EQ(configuration.appVersion, QStringLiteral(KESTROVA_PROJECT_VERSION));
    EXPECT_EQ(configuration.appDisplayName, QStringLiteral("Kestrova"));
    EXPECT_EQ(configuration.bundleIdentifier, QStringLiteral("com.corvanlab.kestrova"));
}
