#pragma once

#include "AuthService.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kestrova::devstack {

using Json = nlohmann::json;

void sendJson(httplib::Response& res, int status, const Json& body);
// The backend's error shape: {"error": message, "code": code}.
void sendBackendError(httplib::Response& res, int status, const std::string& message,
                      const std::optional<std::string>& code = std::nullopt);
// The authentication service's shape: {"error", "error_description"}.
void sendAuthError(httplib::Response& res, const AuthFailure& failure);
// `formScheme`: one more scheme a form on the page may end up at (a sign-in form's
// answer redirects to the app's callback, and browsers hold that redirect to
// the page's form-action too); nothing is added unless it is a valid scheme.
// `navigateTo`: an address the browser goes on to once the page is shown (a
// refresh in the page's head), empty for none.
void sendHtml(httplib::Response& res, int status, const std::string& title, const std::string& body,
              const std::string& formScheme = {}, const std::string& navigateTo = {});
// The scheme of an absolute address ("kestrova" of "kestrova://auth/callback"), empty when it has none.
std::string schemeOf(const std::string& address);

// The credential of "authorization: Bearer <token>", or empty.
std::string bearerToken(const httplib::Request& req);
bool isLoopback(const std::string& address);
std::optional<Json> parseJsonBody(const std::string& body);

} // namespace kestrova::devstack
