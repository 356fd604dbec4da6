// Reply conventions shared by every handler group.
#pragma once

#include <string_view>

#include "core/json.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

inline constexpr const char* kMethodNotAllowed = "Method not allowed";

// JSON with Content-Type application/json and a trailing line feed, keeping
// a status the caller already set. A value that cannot be encoded answers 500.
void writeJSON(http::Response& w, const Json& value);
void writeJSON(http::Response& w, const OrderedJson& value);

// 405 "Method not allowed" unless the request's method is exactly `method`.
bool requireMethod(http::Request& r, http::Response& w, std::string_view method);

// Reads the request body as JSON. On failure answers 400 "Invalid JSON: ..."
// and returns nothing.
std::optional<Json> readJSONBody(http::Request& r, http::Response& w);

}  // namespace quorvel::handlers
