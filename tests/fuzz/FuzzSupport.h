#pragma once

// Shared set-up of the fuzz targets: one QCoreApplication for the process, and
// a way to say "this must hold" that stops the run where libFuzzer sees it.

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>

namespace kestrova::fuzz {

inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "kestrova-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

inline void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz: broken invariant: %s\n", what);
        std::abort();
    }
}

inline QString text(const uint8_t* data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
}

} // namespace kestrova::fuzz
