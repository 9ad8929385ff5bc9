/*
 * Classifies exceptions held in std::exception_ptr by rethrowing each one inside a try block and
 * catching the expected types. The backend decisions consider only a BackendError of kind Server,
 * then match its error code or case-insensitive phrases in its message. The remaining functions
 * pull the domain, code and description from AppError for log lines, with fallbacks for any other
 * exception type.
 */
#include "model/uploads/UploadErrorClassification.h"

#include "foundation/ErrorDescription.h"
#include "services/BackendError.h"
#include "services/URLError.h"

namespace kestrova {

namespace {

// Returns a pointer into storage rather than into the caught exception, because that object is
// gone once the catch block exits. Returns null for no error, any other type, or a non-server
// BackendError.
const BackendError* serverError(const std::exception_ptr& error, BackendError& storage)
{
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const BackendError& backend) {
        if (backend.kind() != BackendError::Kind::Server)
            return nullptr;
        storage = backend;
        return &storage;
    } catch (...) {
        return nullptr;
    }
}

bool containsAny(const QString& text, std::initializer_list<const char*> phrases)
{
    for (const char* phrase : phrases) {
        // A substring match that ignores case, so a phrase inside a longer server message still
        // counts.
        if (text.contains(QLatin1String(phrase), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

bool isTransientUploadCancellation(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const URLError& urlError) {
        return urlError.isCancelled();
    } catch (...) {
        return false;
    }
}

bool shouldRestartUpload(std::exception_ptr error, const PendingUploadJob& job)
{
    // A job that never received a backend transcription id has nothing to restart, whatever the
    // error.
    if (!job.backendTranscriptionID)
        return false;
    // invalidResponse only gives storage a value to overwrite; serverError returns &storage only
    // after assigning the caught error.
    BackendError storage = BackendError::invalidResponse();
    const BackendError* server = serverError(error, storage);
    return server
        && containsAny(server->message(), {"Cannot coerce the result to a single JSON object",
                                              "multiple (or no) rows returned", "backend transcription no longer exists"});
}

bool isSummaryDeliveryExpiredError(std::exception_ptr error)
{
    BackendError storage = BackendError::invalidResponse();
    const BackendError* server = serverError(error, storage);
    if (!server)
        return false;
    // The structured code is checked first; the phrases cover server errors that carry only a
    // message.
    if (server->errorCode() == QStringLiteral("summary_delivery_expired"))
        return true;
    return containsAny(server->message(), {"summary delivery has expired", "summary result is no longer available",
                                              "already acknowledged for this transcription"});
}

bool isNoSpeechDetectedFailure(const std::optional<QString>& errorCode, const std::optional<QString>& message)
{
    if (errorCode && *errorCode == QStringLiteral("no_speech_detected"))
        return true;
    // Either signal is enough: a matching code, or a message containing one of the phrases.
    return message && containsAny(*message, {"no spoken audio", "no speech was detected"});
}

QString errorDescription(std::exception_ptr error)
{
    return describeError(error, QStringLiteral("Unknown error"));
}

QString errorDomain(std::exception_ptr error)
{
    // Unlike the classifiers above, there is no null check here, so error must hold an exception.
    try {
        std::rethrow_exception(error);
    } catch (const AppError& appError) {
        return appError.domain();
    } catch (...) {
        return QStringLiteral("Unknown");
    }
}

int errorCode(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppError& appError) {
        return appError.code();
    } catch (...) {
        return 0;
    }
}

} // namespace kestrova
