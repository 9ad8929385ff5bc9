// The update manifest: a release it names always has an absolute download address.
#include "FuzzSupport.h"
#include "services/AppUpdateService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    // The manifest's own address is passed in alongside the bytes. Whatever the input holds, the
    // check below requires the resulting download address to be valid and absolute.
    static const QUrl manifest(QStringLiteral("https://updates.example.com/kestrova/manifest.json"));
    // Decoding rejects input by throwing a std::exception, which ends the run quietly, so only a
    // release it actually returns is checked.
    try {
        const AppUpdateRelease release =
            AppUpdateService::decodeManifest(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), manifest);
        fuzz::require(release.downloadURL.isValid() && !release.downloadURL.isRelative(),
                      "a release's download address is absolute");
    } catch (const std::exception&) {
    }
    return 0;
}
