/*
 * Writes JSON replies for the handlers and answers 405 or 400 itself when a request has the wrong
 * method or body.
 */
#include "cmd/handlers/reply.h"

#include <nlohmann/json.hpp>

namespace quorvel::handlers {

void writeJSON(http::Response& w, const Json& value) { w.json(w.status(), value); }
void writeJSON(http::Response& w, const OrderedJson& value) { w.json(w.status(), value); }

// On false the refusal is already written, so the caller must return without writing more.
bool requireMethod(http::Request& r, http::Response& w, std::string_view method) {
  if (r.method == method) return true;
  w.text(405, kMethodNotAllowed);
  return false;
}

std::optional<Json> readJSONBody(http::Request& r, http::Response& w) {
  auto parsed = parseJSON(r.body);
  if (!parsed) {
    w.text(400, "Invalid JSON: " + parsed.error().message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace quorvel::handlers
