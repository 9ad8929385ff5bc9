#pragma once

#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace kestrova::test {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params; // decoded query items
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;

    bool hasHeader(const std::string& name) const;
    std::string header(const std::string& name) const; // "" when absent
};

// What a scripted route answers.
struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// A real HTTP server on 127.0.0.1 (an ephemeral port) running in its own
// thread for one test. Routes are scripted per case by method and exact path;
// an unscripted request gets 404 "unscripted route". Every request is recorded.
class TestHttpServer {
public:
    // Runs on the server thread with the whole request, body included.
    using Handler = std::function<ScriptedResponse(const RecordedRequest& request)>;
    // Called on the server thread with each chunk of a request body as it
    // arrives; return false to drop the connection. When set, the body is not kept.
    using BodyChunkObserver = std::function<bool(const char* data, std::size_t length)>;

    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return m_port; }
    // http://127.0.0.1:<port> followed by `path`.
    QUrl url(const QString& path = QString()) const;

    void respond(const std::string& method, const std::string& path, ScriptedResponse response);
    void handle(const std::string& method, const std::string& path, Handler handler);
    void observeBody(const std::string& method, const std::string& path, BodyChunkObserver observer);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // The one request received; fails the test when there were more or none.
    RecordedRequest onlyRequest() const;

private:
    struct Route {
        Handler handler;
        BodyChunkObserver bodyObserver;
    };
    void dispatch(const httplib::Request& request, httplib::Response& response, std::string body);
    Route routeFor(const std::string& method, const std::string& path) const;

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Route> m_routes;
    std::vector<RecordedRequest> m_requests;
};

} // namespace kestrova::test
