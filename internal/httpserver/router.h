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

struct Route {
  std::string pattern;  // as registered
  std::string method;   // "" for every method
  std::vector<std::string> segments;  // of the path pattern
  bool subtree = false;
  Handler handler;
  std::size_t bodyLimit = kDefaultBodyLimit;
};

class Router {
 public:
  // Registers a pattern; a duplicate pattern is a programming error and aborts.
  void handle(std::string pattern, Handler handler, std::size_t bodyLimit = kDefaultBodyLimit);

  // The route serving (method, path), or nullptr.
  const Route* match(std::string_view method, std::string_view path) const;
  // A path parameter ("{version}") of the matched route, or "".
  static std::string pathValue(const Route& route, std::string_view path, std::string_view name);

  std::size_t bodyLimit(std::string_view method, std::string_view path) const;
  // Routes the request; 404 "404 page not found" when nothing matches.
  void serve(Request& req, Response& res) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace quorvel::http
