#pragma once

#include "AuthService.h"
#include "DevstackOptions.h"
#include "FaultInjector.h"
#include "ProfileStore.h"
#include "SqliteDb.h"
#include "TranscriptionStore.h"
#include "TranscriptionWorker.h"

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

namespace kestrova::devstack {

// What the route handlers share.
struct ServerContext {
    DevstackOptions options;
    std::filesystem::path uploadsDir;
    std::filesystem::path updatesDir;
    std::unique_ptr<SqliteDb> db;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<ProfileStore> profiles;
    std::unique_ptr<TranscriptionStore> transcriptions;
    std::unique_ptr<FaultInjector> faults;
    std::unique_ptr<TranscriptionWorker> worker;
    // POST routes, also answered when the request has no body and no
    // Content-Length (which httplib alone refuses with 400).
    std::vector<std::pair<std::regex, httplib::Server::Handler>> postRoutes;
};

// Registers a POST route that also takes bodiless requests.
void addPost(httplib::Server& server, ServerContext& context, const std::string& pattern,
             httplib::Server::Handler handler);

// The development stack: the authentication service and the backend functions
// on one port, the web site on another, both plain HTTP on the given host.
class DevServer {
public:
    explicit DevServer(DevstackOptions options);
    ~DevServer();

    // Binds both ports and starts serving; throws std::runtime_error when a port is taken.
    void start();
    void stop();

    int port() const { return m_port; }
    int webPort() const { return m_webPort; }
    ServerContext& context() { return *m_context; }

private:
    std::unique_ptr<ServerContext> m_context;
    std::unique_ptr<httplib::Server> m_api;
    std::unique_ptr<httplib::Server> m_web;
    std::thread m_apiThread;
    std::thread m_webThread;
    int m_port = 0;
    int m_webPort = 0;
};

void installAuthRoutes(httplib::Server& server, ServerContext& context);
void installBackendRoutes(httplib::Server& server, ServerContext& context);
void installAdminRoutes(httplib::Server& server, ServerContext& context);
void installWebRoutes(httplib::Server& server, ServerContext& context);

} // namespace kestrova::devstack
