#pragma once

#include "TestHttpServer.h"
#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace kestrova::test {

// A configuration whose service addresses point at the test server.
inline AppConfiguration serviceConfiguration(const TestHttpServer& server,
                                             const QString& backendPath = QStringLiteral("/functions/v1"))
{
    return AppConfiguration::fromDictionary({
        {QStringLiteral("KestrovaSupabaseURL"), server.url().toString()},
        {QStringLiteral("KestrovaSupabaseAnonKey"), QStringLiteral("anon-key-for-tests")},
        {QStringLiteral("KestrovaBackendBaseURL"), server.url(backendPath).toString()},
        {QStringLiteral("KestrovaWebBaseURL"), server.url().toString()},
    });
}

// Runs `task` and returns the error it threw as E, or nothing (failing the
// test) when it succeeded or threw something else.
template <typename E, typename T>
std::optional<E> expectThrows(QCoro::Task<T>&& task)
{
    try {
        runTask(std::move(task));
        ADD_FAILURE() << "expected an error, the operation succeeded";
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
    }
    return std::nullopt;
}

// The loopback address of a port nobody listens on.
inline QUrl closedPortURL()
{
    int port = 0;
    {
        TestHttpServer server;
        port = server.port();
    }
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace kestrova::test
