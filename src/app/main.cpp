#include "foundation/AppLogger.h"

#include <QCoreApplication>

using namespace kestrova;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    AppLogger::info(AppLogger::Category::Lifecycle, QStringLiteral("App initialized"));
    return 0;
}
