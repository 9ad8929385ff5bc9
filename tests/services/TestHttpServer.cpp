#include "TestHttpServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

namespace kestrova::test {

namespace {

// Names are lower-cased both when recorded and when looked up, which makes header matching
// case-insensitive; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lowerCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

bool RecordedRequest::hasHeader(const std::string& name) const
{
    const std::string key = lowerCased(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return header.first == key; });
}

std::string RecordedRequest::header(const std::string& name) const
{
    const std::string key = lowerCased(name);
    // When a header repeats, the first value received is returned.
    for (const auto& [headerName, value] : headers) {
        if (headerName == key)
            return value;
    }
    return {};
}

TestHttpServer::TestHttpServer()
    : m_server(std::make_unique<httplib::Server>())
{
    // POST, PUT and PATCH read their body in chunks, so a route's observer sees each chunk and can
    // stop the upload by returning false; without an observer the chunks are gathered and
    // dispatched whole.
    const auto withReader = [this](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
        const Route route = routeFor(request.method, request.path);
        std::string body;
        reader([&](const char* data, std::size_t length) {
            if (route.bodyObserver)
                return route.bodyObserver(data, length);
            body.append(data, length);
            return true;
        });
        dispatch(request, response, std::move(body));
    };
    // For GET and DELETE, httplib has already read the body into the request.
    const auto withoutBody = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response, request.body);
    };
    // The pattern ".*" matches every path, so routing is done by this class's exact table and not
    // by httplib.
    m_server->Get(".*", withoutBody);
    m_server->Delete(".*", withoutBody);
    m_server->Post(".*", withReader);
    m_server->Put(".*", withReader);
    m_server->Patch(".*", withReader);

    // One request per connection: a kept-alive connection would hold stop()
    // for the keep-alive timeout when a server dies before the client's manager.
    m_server->set_keep_alive_max_count(1);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("test server could not bind to 127.0.0.1");
    // Listening starts only after the bind, so m_port is already known when the constructor
    // returns.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a short test could
    // otherwise leave the destructor waiting forever.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer()
{
    // Ending the accept loop lets listen_after_bind return, so the thread can be joined.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

QUrl TestHttpServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

void TestHttpServer::respond(const std::string& method, const std::string& path, ScriptedResponse response)
{
    // The response is captured by value; every matching request gets a copy until a later call
    // replaces it.
    handle(method, path, [response](const RecordedRequest&) { return response; });
}

void TestHttpServer::handle(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard lock(m_mutex);
    // operator[] creates the route if it is missing and replaces only its handler, leaving any
    // body observer in place.
    m_routes[{method, path}].handler = std::move(handler);
}

void TestHttpServer::observeBody(const std::string& method, const std::string& path, BodyChunkObserver observer)
{
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}].bodyObserver = std::move(observer);
}

TestHttpServer::Route TestHttpServer::routeFor(const std::string& method, const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_routes.find({method, path});
    // Returns a copy so that handlers run without holding m_mutex; an empty Route means the path
    // is unscripted.
    return it == m_routes.end() ? Route{} : it->second;
}

void TestHttpServer::dispatch(const httplib::Request& request, httplib::Response& response, std::string body)
{
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    for (const auto& [key, value] : request.params)
        recorded.params.emplace(key, value);
    for (const auto& [key, value] : request.headers)
        recorded.headers.emplace_back(lowerCased(key), value);
    recorded.body = std::move(body);
    {
        std::lock_guard lock(m_mutex);
        // Recorded before any handler runs, so even unscripted requests are counted.
        m_requests.push_back(recorded);
    }

    const Route route = routeFor(request.method, request.path);
    ScriptedResponse scripted;
    if (route.handler)
        scripted = route.handler(recorded);
    else
        scripted = ScriptedResponse{404, "unscripted route", "text/plain", {}};
    response.status = scripted.status;
    for (const auto& [key, value] : scripted.headers)
        response.set_header(key, value);
    // With neither a body nor a content type, no content is attached; the empty 401 refresh case
    // therefore gets no Content-Type.
    if (!scripted.body.empty() || !scripted.contentType.empty())
        response.set_content(scripted.body, scripted.contentType);
}

std::vector<RecordedRequest> TestHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t TestHttpServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

RecordedRequest TestHttpServer::onlyRequest() const
{
    const auto all = requests();
    // Reports a count other than one but still returns the latest request, or an empty one, so the
    // caller can carry on.
    EXPECT_EQ(all.size(), 1u) << "requests received";
    return all.empty() ? RecordedRequest{} : all.back();
}

} // namespace kestrova::test
