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
void sendHtml(httplib::Response& res, int status, const std::string& title, const std::string& body);

// The credential of "authorization: Bearer <token>", or empty.
std::string bearerToken(const httplib::Request& req);
bool isLoopback(const std::string& address);
std::optional<Json> parseJsonBody(const std::string& body);

} // namespace kestrova::devstack
