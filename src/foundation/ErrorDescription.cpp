/*
 * Turns a captured exception into text by rethrowing it and catching, in turn, AppError, then
 * std::exception, then anything else, which gets the fallback.
 */
#include "foundation/ErrorDescription.h"

#include "foundation/AppError.h"

namespace kestrova {

QString describeError(std::exception_ptr error, const QString& fallback)
{
    if (!error)
        return fallback;
    try {
        std::rethrow_exception(error);
    } catch (const AppError& appError) {
        return appError.description();
    } catch (const std::exception& other) {
        return QString::fromLocal8Bit(other.what());
    } catch (...) {
        return fallback;
    }
}

} // namespace kestrova
