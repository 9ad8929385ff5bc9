// A backend stand-in for the upload benchmark: takes POST .../transcriptions,
// reads the body as a stream and throws it away, answers a queued record.
// Prints its port on the first line of stdout, and each body's size on stderr.
#include <httplib.h>

#include <cstdio>
#include <string>

int main()
{
    httplib::Server server;
    const auto upload = [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
        std::size_t received = 0;
        reader([&received](const char*, std::size_t length) {
            received += length;
            return true;
        });
        std::fprintf(stderr, "received %zu bytes\n", received);
        response.set_content(R"({"id":"11111111-2222-4333-8444-555555555555","status":"queued","source_type":"recording",)"
                             R"("audio_duration_seconds":1,"summary_mode":"default","utterances":[]})",
                             "application/json");
    };
    server.Post("/functions/v1/transcriptions", upload);
    server.Get("/quit", [&server](const httplib::Request&, httplib::Response& response) {
        response.set_content("bye", "text/plain");
        server.stop();
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
