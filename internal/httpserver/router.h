// The route table: exact patterns, subtree patterns ending in "/", and
// method-qualified patterns ("GET /api/app/versions/{version}") whose
// "{name}" segments match one path segment. The most specific match wins; a
// request nothing else takes (a wrong method on a method-qualified pattern
// included) falls to "/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/http.h"

namespace quorvel::http {

// Body size limit of routes that do not name one.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

// What a route takes as its request body. A JSON body is refused before its
// handler runs when it is nested deeper than kMaxJSONDepth, whatever its
// Content-Type says, so no route can be handed one. A raw body (a saved
// document, an uploaded form) is the writer's bytes and never checked.
enum class BodyKind { JSON, Raw };

// The answer (400) to a JSON body nested too deeply.
inline constexpr const char* kBodyTooDeepText =
    "Запрос отклонён: данные в нём вложены слишком глубоко, так их не присылает ни одна страница редактора.";

struct Route {
  std::string pattern;  // as registered
  std::string method;   // "" for every method
  std::vector<std::string> segments;  // of the path pattern
  bool subtree = false;
  Handler handler;
  std::size_t bodyLimit = kDefaultBodyLimit;
  BodyKind body = BodyKind::JSON;
};

class Router {
 public:
  // Registers a pattern; a duplicate pattern is a programming error and aborts.
  void handle(std::string pattern, Handler handler, std::size_t bodyLimit = kDefaultBodyLimit,
              BodyKind body = BodyKind::JSON);

  // The route serving (method, path), or nullptr.
  const Route* match(std::string_view method, std::string_view path) const;
  // A path parameter ("{version}") of the matched route, or "".
  static std::string pathValue(const Route& route, std::string_view path, std::string_view name);

  std::size_t bodyLimit(std::string_view method, std::string_view path) const;
  // Routes the request; 404 "404 page not found" when nothing matches, 400
  // kBodyTooDeepText for a JSON route's body nested too deeply.
  void serve(Request& req, Response& res) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace quorvel::http
