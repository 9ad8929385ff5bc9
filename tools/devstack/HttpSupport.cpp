/*
 * Helpers that request handlers use to write answers and read requests. They write JSON in the
 * backend's and the authentication service's error shapes, and HTML pages with restrictive
 * security headers and an optional onward refresh. They also extract a bearer token, test for
 * loopback addresses and parse JSON without throwing.
 */
#include "HttpSupport.h"

#include "TextUtil.h"

#include <cctype>

namespace kestrova::devstack {

void sendJson(httplib::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendBackendError(httplib::Response& res, int status, const std::string& message,
                      const std::optional<std::string>& code)
{
    Json body = {{"error", message}};
    if (code)
        body["code"] = *code;
    sendJson(res, status, body);
}

void sendAuthError(httplib::Response& res, const AuthFailure& failure)
{
    sendJson(res, failure.status, {{"error", failure.error}, {"error_description", failure.description}});
}

std::string schemeOf(const std::string& address)
{
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    const std::string scheme = address.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])))
        return {};
    for (const char ch : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
            return {};
    }
    return toLower(scheme);
}

void sendHtml(httplib::Response& res, int status, const std::string& title, const std::string& body,
              const std::string& formScheme, const std::string& navigateTo)
{
    res.status = status;
    std::string formAction = "form-action 'self'";
    // The scheme is checked by adding a colon and parsing it back, and it is added only if it
    // comes back unchanged apart from case. "kestrova" passes, but "x:y" parses to "x", which
    // differs, so nothing is added.
    if (const std::string scheme = schemeOf(formScheme + ":"); !scheme.empty() && scheme == toLower(formScheme))
        formAction += " " + scheme + ":";
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; " + formAction);
    res.set_header("X-Frame-Options", "DENY");
    // The address is HTML-escaped because it sits inside the content attribute of the meta tag.
    const std::string refresh
        = navigateTo.empty() ? std::string() : "<meta http-equiv=\"refresh\" content=\"0; url=" + htmlEscape(navigateTo) + "\">";
    res.set_content("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">" + refresh + "<title>" + htmlEscape(title)
                        + "</title><style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em}"
                          "input,button{font-size:1em;padding:.4em}</style></head><body>\n"
                        + body + "\n</body></html>\n",
                    "text/html; charset=utf-8");
}

std::string bearerToken(const httplib::Request& req)
{
    const std::string header = req.get_header_value("Authorization");
    // "Bearer " is matched in any case. A header of seven characters or fewer gives empty, and the
    // token is trimmed of surrounding spaces.
    if (header.size() > 7 && toLower(header.substr(0, 7)) == "bearer ")
        return trim(header.substr(7));
    return {};
}

bool isLoopback(const std::string& address)
{
    // These are plain prefix tests: ::1, any 127.x address and IPv4-mapped 127.x addresses count
    // as loopback, and anything else does not.
    return address == "::1" || address.rfind("127.", 0) == 0 || address.rfind("::ffff:127.", 0) == 0;
}

std::optional<Json> parseJsonBody(const std::string& body)
{
    // Passing false for exceptions makes a malformed body produce a discarded value instead of an
    // exception.
    auto json = Json::parse(body, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

} // namespace kestrova::devstack
