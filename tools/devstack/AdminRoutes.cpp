/*
 * Installs the dev server's health check and, when the options allow it, the admin routes that
 * end-to-end tests use to shape its behaviour: reading and changing the fault settings held by
 * c.faults, arming a single unauthorized answer for a token, and forgetting a transcription or
 * expiring its summary in c.transcriptions. Bad input gets a 400 with the invalid_request code
 * before any state changes.
 */
#include "DevServer.h"
#include "HttpSupport.h"
#include "TextUtil.h"

namespace kestrova::devstack {

// Switches for end-to-end tests. The pre-routing handler already refuses
// non-loopback clients for every path under /admin/.
void installAdminRoutes(httplib::Server& server, ServerContext& c)
{
    // Registered ahead of the adminRoutes check, so the health check answers even when the admin
    // routes are off.
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, {{"service", "kestrova-devstack"}, {"ok", true}});
    });
    // Off where the server is a user's local backend: any local process, or a
    // web page posting to loopback, could otherwise inject faults or drop records.
    if (!c.options.adminRoutes)
        return;
    // Reads the settings each time it runs, so both the GET reply and the POST reply show the
    // values as they stand at that moment.
    auto faultsJson = [&c] {
        const auto s = c.faults->settings();
        return Json{{"delay_ms", s.delayMs}, {"fail_rate", s.failRate}, {"fail_status", s.failStatus},
                    {"create_answer_delay_ms", s.createAnswerDelayMs}};
    };
    server.Get("/admin/faults", [faultsJson](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, faultsJson());
    });
    addPost(server, c, "/admin/faults", [&c, faultsJson](const httplib::Request& req, httplib::Response& res) {
        const auto body = parseJsonBody(req.body);
        if (!body || !body->is_object()) {
            sendBackendError(res, 400, "Expected a JSON object", std::string("invalid_request"));
            return;
        }
        // Starts from the current settings: every field is optional, and an absent one keeps its
        // value.
        FaultSettings s = c.faults->settings();
        const Json& b = *body;
        // All four fields are checked before any is applied, so one bad field leaves everything
        // unchanged; for example {"fail_rate": 0.5, "delay_ms": -1} is refused whole, and
        // fail_rate stays as it was.
        if (b.contains("delay_ms") && (!b["delay_ms"].is_number_integer() || b["delay_ms"].get<int>() < 0)) {
            sendBackendError(res, 400, "delay_ms must be a whole number >= 0", std::string("invalid_request"));
            return;
        }
        // Any number counts here, integer or not, from 0 to 1 inclusive.
        if (b.contains("fail_rate")
            && (!b["fail_rate"].is_number() || b["fail_rate"].get<double>() < 0 || b["fail_rate"].get<double>() > 1)) {
            sendBackendError(res, 400, "fail_rate must be between 0 and 1", std::string("invalid_request"));
            return;
        }
        if (b.contains("fail_status")
            && (!b["fail_status"].is_number_integer()
                || (b["fail_status"].get<int>() != 500 && b["fail_status"].get<int>() != 503))) {
            sendBackendError(res, 400, "fail_status must be 500 or 503", std::string("invalid_request"));
            return;
        }
        if (b.contains("create_answer_delay_ms")
            && (!b["create_answer_delay_ms"].is_number_integer() || b["create_answer_delay_ms"].get<int>() < 0)) {
            sendBackendError(res, 400, "create_answer_delay_ms must be a whole number >= 0",
                             std::string("invalid_request"));
            return;
        }
        // value() falls back to the current setting, so a body of {"fail_rate": 0.5} changes
        // fail_rate alone.
        s.delayMs = b.value("delay_ms", s.delayMs);
        s.createAnswerDelayMs = b.value("create_answer_delay_ms", s.createAnswerDelayMs);
        s.failRate = b.value("fail_rate", s.failRate);
        s.failStatus = b.value("fail_status", s.failStatus);
        c.faults->setSettings(s);
        sendJson(res, 200, faultsJson());
    });
    addPost(server, c, "/admin/unauthorized-once", [&c](const httplib::Request& req, httplib::Response& res) {
        // An empty body is read as {}, so the route can be posted with no payload.
        const auto body = parseJsonBody(req.body.empty() ? "{}" : req.body);
        if (!body || !body->is_object()) {
            sendBackendError(res, 400, "Expected a JSON object", std::string("invalid_request"));
            return;
        }
        c.faults->unauthorizedOnce(body->value("token", std::string()));
        sendJson(res, 200, {{"armed", true}});
    });
    // The captured id is one path segment with no slash; it passes through canonicalUuid before
    // the lookup.
    addPost(server, c, "/admin/transcriptions/([^/]+)/forget", [&c](const httplib::Request& req, httplib::Response& res) {
        const auto audio = c.transcriptions->forget(canonicalUuid(req.matches[1].str()));
        if (!audio) {
            sendBackendError(res, 404, "No such transcription", std::string("transcription_not_found"));
            return;
        }
        // forget hands back the audio file's path; a removal error is discarded, so a file that
        // cannot be removed still ends in a 200 once the record is gone.
        std::error_code ignored;
        std::filesystem::remove(*audio, ignored);
        sendJson(res, 200, {{"forgotten", true}});
    });
    addPost(server, c, "/admin/transcriptions/([^/]+)/expire-summary",
                [&c](const httplib::Request& req, httplib::Response& res) {
                    // A false result from expireSummary is answered as an unknown transcription.
                    if (!c.transcriptions->expireSummary(canonicalUuid(req.matches[1].str()))) {
                        sendBackendError(res, 404, "No such transcription", std::string("transcription_not_found"));
                        return;
                    }
                    sendJson(res, 200, {{"expired", true}});
                });
}

} // namespace kestrova::devstack
