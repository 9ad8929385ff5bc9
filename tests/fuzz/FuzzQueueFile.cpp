// The queue file "pending_uploads.json": whatever it holds, decoding either
// fails or gives jobs that write and read back equal.
#include "FuzzSupport.h"
#include "model/PendingUploadStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    const auto jobs = PendingUploadStore::decode(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (jobs) {
        const auto again = PendingUploadStore::decode(PendingUploadStore::encode(*jobs));
        fuzz::require(again.has_value(), "a decoded queue re-encodes into something decodable");
        fuzz::require(*again == *jobs, "a decoded queue round-trips unchanged");
    }
    return 0;
}
