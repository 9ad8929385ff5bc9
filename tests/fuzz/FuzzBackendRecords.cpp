// Backend answers: transcription records, profiles, summaries, errors, and the
// dates in them. Decoding may refuse; it must not do anything worse.
#include "FuzzSupport.h"
#include "services/APIDateDecoding.h"
#include "services/BackendRecords.h"
#include "services/JsonFields.h"

// The same bytes are tried as date text and as JSON. Each record type decodes in its own try, so
// one refusal does not skip the others.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto date = APIDateDecoding::parse(fuzz::text(data, size)))
        fuzz::require(date->isValid(), "a parsed date is valid");
    // The outer catch covers JsonFields::parse refusing the bytes; only exceptions derived from
    // std::exception are treated as refusals.
    try {
        const JsonFields fields = JsonFields::parse(bytes);
        try { TranscriptionRecord::fromJson(fields); } catch (const std::exception&) {}
        try { AppUserProfile::fromJson(fields); } catch (const std::exception&) {}
        try { SummaryGenerationResponse::fromJson(fields); } catch (const std::exception&) {}
        try { ErrorResponse::fromJson(fields); } catch (const std::exception&) {}
        try { TranscriptUtterance::fromJson(fields); } catch (const std::exception&) {}
    } catch (const std::exception&) {
    }
    return 0;
}
