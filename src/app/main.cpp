#include "foundation/AppLogger.h"
#include "recording/FinalizeCommand.h"

#include <QCoreApplication>
#include <cstring>

using namespace kestrova;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "finalize") == 0)
        return runFinalizeCommand(QCoreApplication::arguments().mid(2));
    AppLogger::info(AppLogger::Category::Lifecycle, QStringLiteral("App initialized"));
    return 0;
}
