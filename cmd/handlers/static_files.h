#pragma once

#include <string_view>

#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// The content type of a file name by its extension.
std::string_view contentTypeFor(std::string_view name);

// Serves the embedded front end: "/" is index.html, any other path the
// embedded file of that name, else 404 "404 page not found".
void HandleFrontend(http::Request& r, http::Response& w);

}  // namespace quorvel::handlers
