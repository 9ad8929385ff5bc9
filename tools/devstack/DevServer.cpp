/*
 * Builds the development stack and runs it. The constructor creates the data directories, the
 * database and the services that share it, then two httplib servers, one for the API routes and
 * one for the web pages, each behind the same pre-routing filter. start binds both ports before
 * starting their listener threads and then requeues unfinished recordings; stop ends both
 * listeners and joins the threads. Bodiless POSTs reach their handlers through postRoutes, which
 * addPost fills while the route installers run in the constructor, before any request is served.
 */
#include "DevServer.h"

#include "HttpSupport.h"
#include "TextUtil.h"
#include "foundation/SocketOwner.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace kestrova::devstack {

namespace {

// The app's bodiless POSTs (the acknowledgements) carry no Content-Length, and
// httplib answers such requests 400 before any handler runs; they are routed
// here instead, with an empty body.
httplib::Server::HandlerResponse dispatchBodilessPost(ServerContext& context, const httplib::Request& req,
                                                      httplib::Response& res)
{
    // Only a POST with neither Content-Length nor Transfer-Encoding is taken; anything else goes
    // on to httplib's normal routing.
    if (req.method != "POST" || req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
        return httplib::Server::HandlerResponse::Unhandled;
    for (const auto& [pattern, handler] : context.postRoutes) {
        // A copy is made because regex_match writes the captures into matches, which the handler
        // reads. Patterns are tried in registration order and the first full match wins.
        httplib::Request copy = req;
        if (std::regex_match(copy.path, copy.matches, pattern)) {
            handler(copy, res);
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Loopback is shared by every user of the machine, and this service holds one
// user's accounts and recordings: it answers programs of the user it runs as,
// and nobody whose end of the connection is not in this machine's tables.
bool fromThisUser(const httplib::Request& req)
{
    const auto peer = TcpEndpoint::parse(req.remote_addr, std::uint16_t(req.remote_port));
    const auto local = TcpEndpoint::parse(req.local_addr, std::uint16_t(req.local_port));
    if (!peer || !local)
        return false;
    // Unparsable addresses, or no owner found for the connection, refuse the request; otherwise
    // the owner must equal this process's effective user id.
    const std::optional<uid_t> owner = peerOwner(*peer, *local);
    return owner && *owner == ::geteuid();
}

// Other users refused, then delay and injected failures for every request
// except the admin switches.
void installFaults(httplib::Server& server, ServerContext& context, bool apiServer)
{
    server.set_pre_routing_handler([&context, apiServer](const httplib::Request& req, httplib::Response& res) {
        // Refusing other users comes before everything else, including the admin paths and
        // injected faults.
        if (!fromThisUser(req)) {
            res.set_header("Connection", "close");
            sendBackendError(res, 403, "This Kestrova service answers the user it runs as only", "forbidden");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only the API server dispatches bodiless POSTs; on the web server route() always leaves
        // the request to normal routing.
        auto route = [&] {
            return apiServer ? dispatchBodilessPost(context, req, res) : httplib::Server::HandlerResponse::Unhandled;
        };
        // Admin paths also need a loopback remote address, and they skip the delay and the
        // injected failures, so the switches stay reachable while failures are injected.
        if (req.path.rfind("/admin/", 0) == 0) {
            if (!isLoopback(req.remote_addr)) {
                sendBackendError(res, 403, "Admin endpoints answer loopback clients only", "forbidden");
                return httplib::Server::HandlerResponse::Handled;
            }
            return route();
        }
        // The settings are copied once per request, so a change made while this request sleeps
        // does not affect it.
        const FaultSettings settings = context.faults->settings();
        if (settings.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(settings.delayMs));
        // A non-zero status from failureStatus is answered in place of routing, together with
        // Connection: close.
        if (const int status = context.faults->failureStatus()) {
            res.set_header("Connection", "close");
            sendBackendError(res, status, "Injected failure", std::string("injected_failure"));
            return httplib::Server::HandlerResponse::Handled;
        }
        return route();
    });
    if (!context.options.quiet) {
        // Paths only: queries and bodies can carry codes and tokens.
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::cerr << "[devstack] " << req.method << ' ' << req.path << ' ' << res.status << '\n';
        });
    }
    // Any exception becomes a 500 with internal_error; only std::exception messages are logged,
    // and they are not sent to the client.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string message = "Internal error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::cerr << "[devstack] internal error: " << e.what() << '\n';
        } catch (...) {
        }
        sendBackendError(res, 500, message, std::string("internal_error"));
    });
}

int bindPort(httplib::Server& server, const std::string& host, int port)
{
    // Port 0 lets the system choose; bind_to_any_port's result is returned, so port() reports the
    // port actually bound.
    if (port == 0)
        return server.bind_to_any_port(host);
    // A fixed port is returned as is on success and -1 on failure, which start turns into an
    // exception.
    return server.bind_to_port(host, port) ? port : -1;
}

} // namespace

void addPost(httplib::Server& server, ServerContext& context, const std::string& pattern,
             httplib::Server::Handler handler)
{
    // The handler is copied into postRoutes before it is moved into httplib, so both hold a usable
    // copy.
    context.postRoutes.emplace_back(std::regex(pattern), handler);
    server.Post(pattern, std::move(handler));
}

DevServer::DevServer(DevstackOptions options)
    : m_context(std::make_unique<ServerContext>())
{
    auto& c = *m_context;
    // An empty clock falls back to nowMicros; every service below receives this same clock.
    if (!options.clock)
        options.clock = nowMicros;
    c.options = std::move(options);
    const std::filesystem::path data = c.options.dataDir;
    c.uploadsDir = data / "uploads";
    c.updatesDir = data / "updates";
    std::filesystem::create_directories(c.uploadsDir);
    std::filesystem::create_directories(c.updatesDir);
    // Replaces the data directory's permissions with owner read, write and execute only.
    std::filesystem::permissions(data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);

    c.db = std::make_unique<SqliteDb>((data / "devstack.sqlite3").string());
    c.auth = std::make_unique<AuthService>(*c.db, c.options.clock, c.options.accessTokenTtlSeconds,
                                           c.options.codeTtlSeconds);
    c.profiles = std::make_unique<ProfileStore>(*c.db, c.options.clock);
    c.transcriptions = std::make_unique<TranscriptionStore>(*c.db, c.options.clock);
    c.faults = std::make_unique<FaultInjector>(
        FaultSettings{c.options.delayMs, c.options.failRate, c.options.failStatus}, c.options.seed);
    const bool quiet = c.options.quiet;
    c.worker = std::make_unique<TranscriptionWorker>(
        *c.transcriptions, c.options.modelDir, c.options.workers, [quiet](const TranscriptionStats& s) {
            if (quiet)
                return;
            std::cerr << "[devstack] transcribed " << s.id << ": " << s.audioSeconds << " s of audio in "
                      << s.processingSeconds << " s (real-time factor "
                      << (s.processingSeconds > 0 ? s.audioSeconds / s.processingSeconds : 0) << ")\n";
        });

    m_api = std::make_unique<httplib::Server>();
    m_web = std::make_unique<httplib::Server>();
    // The filter goes on both servers; only the API server, marked by true, also gets the bodiless
    // POST dispatch.
    installFaults(*m_api, c, true);
    installFaults(*m_web, c, false);
    installAuthRoutes(*m_api, c);
    installBackendRoutes(*m_api, c);
    installAdminRoutes(*m_api, c);
    installWebRoutes(*m_web, c);
}

DevServer::~DevServer()
{
    stop();
}

void DevServer::start()
{
    auto& o = m_context->options;
    // Both ports are bound before any thread starts, so a taken port throws here rather than
    // inside a thread.
    m_port = bindPort(*m_api, o.host, o.port);
    if (m_port < 0)
        throw std::runtime_error("Cannot listen on " + o.host + ":" + std::to_string(o.port));
    m_webPort = bindPort(*m_web, o.host, o.webPort);
    if (m_webPort < 0)
        throw std::runtime_error("Cannot listen on " + o.host + ":" + std::to_string(o.webPort));
    m_apiThread = std::thread([this] { m_api->listen_after_bind(); });
    m_webThread = std::thread([this] { m_web->listen_after_bind(); });
    // Waits up to about 5 seconds, in 1 ms steps, for both listeners to run; it does not throw if
    // they are still not running.
    for (int i = 0; i < 5000 && (!m_api->is_running() || !m_web->is_running()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Recordings that were waiting when the server last stopped.
    for (const auto& row : m_context->transcriptions->unfinished())
        m_context->worker->enqueue(row.id);
}

void DevServer::stop()
{
    // Stopping the servers ends listen_after_bind in both threads, which are then joined; the
    // joinable checks let the destructor call stop again after an explicit call.
    if (m_api)
        m_api->stop();
    if (m_web)
        m_web->stop();
    if (m_apiThread.joinable())
        m_apiThread.join();
    if (m_webThread.joinable())
        m_webThread.join();
}


} // namespace kestrova::devstack
