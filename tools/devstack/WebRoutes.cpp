/*
 * Registers the dev server's browser-facing routes: home and help pages, a sign-in form with a
 * code challenge, update metadata and download, and a health check. Sign-in takes two steps. GET
 * /login checks the app's parameters and renders a form that carries them in hidden fields. POST
 * /login checks them again, signs the user in by e-mail address, issues a code with the challenge,
 * and sends the browser back to the callback. Both update routes go through updateFile, which may
 * write a placeholder archive on first use.
 */
#include "DevServer.h"
#include "Crypto.h"
#include "HttpSupport.h"
#include "TextUtil.h"

#include <fstream>
#include <memory>

namespace kestrova::devstack {

namespace {

struct LoginRequest {
    // The request values for the return address, the app's state, and the code challenge with its
    // method.
    std::string next, state, challenge, method;
};

bool isBase64UrlChallenge(const std::string& s)
{
    // 43 characters is unpadded base64url for a 32-byte SHA-256 digest; only the URL-safe alphabet
    // is accepted.
    if (s.size() != 43)
        return false;
    for (unsigned char ch : s)
        if (!std::isalnum(ch) && ch != '-' && ch != '_')
            return false;
    return true;
}

// Why the request cannot start a sign-in, or empty. Only the configured
// callback is accepted as "next", so the page never redirects anywhere else.
std::string loginProblem(const ServerContext& c, const LoginRequest& r)
{
    // An exact string match, so a different query string or a trailing slash is rejected.
    if (r.next != c.options.callbackUrl)
        return "The return address is not this application's sign-in callback.";
    // State must be present and at most 512 bytes, since it is echoed into the form and into the
    // redirect.
    if (r.state.empty() || r.state.size() > 512)
        return "The sign-in request has no valid state.";
    if (r.method != "S256")
        return "Only the S256 code challenge method is supported.";
    if (!isBase64UrlChallenge(r.challenge))
        return "The code challenge is not a SHA-256 challenge.";
    return {};
}

LoginRequest loginRequest(const httplib::Request& req)
{
    // A missing parameter comes back as an empty string, which loginProblem then rejects.
    return {req.get_param_value("next"), req.get_param_value("app_pkce_state"),
            req.get_param_value("app_pkce_code_challenge"), req.get_param_value("app_pkce_code_challenge_method")};
}

std::string hidden(const char* name, const std::string& value)
{
    // The value comes straight from the request, so it is escaped before it goes into the
    // attribute.
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + htmlEscape(value) + "\">";
}

std::string safeFileName(const std::string& text)
{
    std::string out;
    for (unsigned char ch : text)
        out += (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') ? char(ch) : '_';
    return out;
}

// The update download: the file given by flag, or a generated placeholder
// named like the Linux release archive.
std::filesystem::path updateFile(const ServerContext& c)
{
    if (!c.options.updateFile.empty())
        return c.options.updateFile;
    const auto path = c.updatesDir / ("Kestrova-" + safeFileName(c.options.updateVersion) + ".tar.gz");
    // The placeholder is written once and reused; a file given by flag skips this step.
    if (!std::filesystem::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        out << "Kestrova development update " << c.options.updateVersion << '\n';
    }
    return path;
}

// A browser's navigation asks for HTML by name; programs ask for anything.
bool acceptsHtml(const httplib::Request& req)
{
    // Lower-cased first, so "Text/HTML" matches too.
    return toLower(req.get_header_value("Accept")).find("text/html") != std::string::npos;
}

} // namespace

void installWebRoutes(httplib::Server& server, ServerContext& c)
{
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        sendHtml(res, 200, "Kestrova",
                 "<h1>Kestrova</h1><p>Local development site.</p><p><a href=\"/help\">Help</a></p>");
    });
    server.Get("/help", [](const httplib::Request&, httplib::Response& res) {
        sendHtml(res, 200, "Kestrova Help",
                 "<h1>Kestrova Help</h1>"
                 "<p>Kestrova records your calls: press <b>Start recording</b> in the tray panel, and "
                 "<b>Stop recording</b> when the call ends. The microphone is saved on the left channel and "
                 "the system audio on the right.</p>"
                 "<p>After a recording stops it is uploaded, transcribed and summarised. The transcript, the "
                 "summary and a session note are written into the recording's session folder.</p>"
                 "<p>To sign in, choose <b>Continue in browser</b> and enter your e-mail address on the sign-in "
                 "page. In this development setup no mail is sent: the address itself signs you in.</p>"
                 "<p>If an upload keeps failing, open the panel to see the latest issue, or send the log file "
                 "to support from the settings window.</p>");
    });
    server.Get("/login", [&c](const httplib::Request& req, httplib::Response& res) {
        const LoginRequest r = loginRequest(req);
        if (const auto problem = loginProblem(c, r); !problem.empty()) {
            sendHtml(res, 400, "Sign-in link is not valid",
                     "<h1>Sign-in link is not valid</h1><p>" + htmlEscape(problem)
                         + "</p><p>Start the sign-in again from the Kestrova app.</p>");
            return;
        }
        sendHtml(res, 200, "Sign in to Kestrova",
                 "<h1>Sign in to Kestrova</h1><form method=\"post\" action=\"/login\">"
                 "<p><label for=\"email\">E-mail address</label><br>"
                 "<input id=\"email\" name=\"email\" type=\"email\" required autofocus></p>"
                     + hidden("next", r.next) + hidden("app_pkce_state", r.state)
                     + hidden("app_pkce_code_challenge", r.challenge)
                     + hidden("app_pkce_code_challenge_method", r.method)
                     + "<p><button type=\"submit\">Sign in</button></p></form>"
                       "<p><small>Development server: no e-mail is sent; the address signs you in.</small></p>",
                 schemeOf(c.options.callbackUrl));
    });
    server.Post("/login", [&c](const httplib::Request& req, httplib::Response& res) {
        const LoginRequest r = loginRequest(req);
        // Checked again on POST because the hidden fields come back from the browser and may have
        // been edited.
        if (const auto problem = loginProblem(c, r); !problem.empty()) {
            sendHtml(res, 400, "Sign-in link is not valid",
                     "<h1>Sign-in link is not valid</h1><p>" + htmlEscape(problem) + "</p>");
            return;
        }
        // An address that yields no user gets the form error below and no code.
        const auto user = c.auth->findOrCreateUser(req.get_param_value("email"));
        if (!user) {
            sendHtml(res, 400, "Sign in to Kestrova",
                     "<h1>Sign in to Kestrova</h1><p>Please enter a valid e-mail address.</p>"
                     "<p>Go back and try again.</p>");
            return;
        }
        // The code is issued together with the challenge from the sign-in request.
        const std::string code = c.auth->issueCode(user->id, r.challenge);
        const char joiner = r.next.find('?') == std::string::npos ? '?' : '&';
        const std::string location = r.next + joiner + "code=" + urlEncode(code) + "&state=" + urlEncode(r.state)
            + "&email=" + urlEncode(user->email) + "&callback_id=" + urlEncode(toLower(newUuid()));
        // no-store keeps the response that carries the code out of caches.
        res.set_header("Cache-Control", "no-store");
        const std::string signedIn = "<h1>Signed in</h1><p>Signed in. You can close this page and return to Kestrova.</p>"
                                     "<p><a href=\"" + htmlEscape(location) + "\">Return to Kestrova</a></p>";
        // A browser that follows a redirect to the app's scheme hands it on and
        // keeps showing the filled-in form; it gets a page that says it is done
        // and goes on to the callback itself. Other clients get the redirect.
        if (acceptsHtml(req)) {
            sendHtml(res, 200, "Signed in", signedIn, {}, location);
            return;
        }
        res.set_header("Location", location);
        // 303 makes the client fetch the callback address with GET.
        sendHtml(res, 303, "Signed in", signedIn);
    });
    server.Get("/updates/macos/latest.json", [&c](const httplib::Request&, httplib::Response& res) {
        if (c.options.updateVersion.empty()) {
            sendJson(res, 404, {{"error", "No update has been published"}});
            return;
        }
        res.set_header("Cache-Control", "no-store");
        // download_url is only the file name, which the download route below matches against its
        // path segment.
        sendJson(res, 200, {{"version", c.options.updateVersion},
                            {"download_url", updateFile(c).filename().string()}});
    });
    server.Get("/updates/macos/([^/]+)", [&c](const httplib::Request& req, httplib::Response& res) {
        if (c.options.updateVersion.empty()) {
            sendJson(res, 404, {{"error", "No update has been published"}});
            return;
        }
        const auto path = updateFile(c);
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // Only the current update's file name is served; any other name, or a file whose size
        // can't be read, gets a 404.
        if (req.matches[1].str() != path.filename().string() || ec) {
            sendJson(res, 404, {{"error", "No such file"}});
            return;
        }
        res.set_header("Content-Disposition", "attachment; filename=\"" + path.filename().string() + "\"");
        // The stream is shared so it outlives this handler for as long as httplib keeps the
        // provider.
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        res.set_content_provider(size, "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Each call reads at most 64 KiB from the requested offset;
                                     // httplib calls again for the rest.
                                     std::vector<char> buffer(std::min<size_t>(length, 1 << 16));
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                     const auto got = file->gcount();
                                     // Nothing read means the file ended early or could not be
                                     // read; returning false ends the response.
                                     if (got <= 0)
                                         return false;
                                     sink.write(buffer.data(), static_cast<size_t>(got));
                                     return true;
                                 });
    });
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, {{"service", "kestrova-web"}, {"ok", true}});
    });
}

} // namespace kestrova::devstack
