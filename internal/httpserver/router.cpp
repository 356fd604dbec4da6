/*
 * Keeps routes in registration order and picks one for each request by splitting pattern and path
 * into segments and scoring the routes that fit. Body limit lookup and serving each run the same
 * match, so the limit applied before the body is read belongs to the route that later handles it.
 * Matching hands out pointers into the route vector, so registering another route can leave them
 * dangling; register everything before serving.
 */
#include "internal/httpserver/router.h"

#include <cstdlib>
#include <tuple>

#include "core/log.h"

namespace quorvel::http {

namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 1;  // skip the leading "/"
  // The <= keeps a trailing empty segment: "/a/" gives {"a",""} and "/" gives {""}, while "/a"
  // gives just {"a"}.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

bool isWildcard(const std::string& seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Specificity of a match: literal segments count most, then wildcard
// segments, then an exact (non-subtree) pattern, then a method.
using Score = std::tuple<int, int, int, int>;

bool matches(const Route& r, std::string_view method, const std::vector<std::string>& segs,
             Score& score) {
  if (!r.method.empty()) {
    // Compared with letter case; a GET route also takes HEAD.
    bool ok = r.method == method || (r.method == "GET" && method == "HEAD");
    if (!ok) return false;
  }
  const auto& ps = r.segments;
  // Pattern "/a/b/" has segments {"a","b",""}: a subtree needs the first
  // segments as a prefix, an exact pattern all of them.
  const size_t n = r.subtree ? ps.size() - 1 : ps.size();
  // The extra segment means "/a/" takes "/a/" and "/a/x" but not "/a".
  if (r.subtree ? segs.size() < n + 1 : segs.size() != n) return false;
  int literal = 0, wild = 0;
  for (size_t i = 0; i < n; ++i) {
    if (isWildcard(ps[i])) {
      // "/v/{id}" must not take "/v/", which would yield an empty value.
      if (segs[i].empty()) return false;
      ++wild;
    } else if (ps[i] != segs[i]) {
      return false;
    } else {
      ++literal;
    }
  }
  score = {literal, wild, r.subtree ? 0 : 1, r.method.empty() ? 0 : 1};
  return true;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler, std::size_t bodyLimit, BodyKind body) {
  Route r;
  r.pattern = pattern;
  std::string path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string::npos) {
    r.method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
  }
  if (path.empty() || path.front() != '/') {
    log::printf("invalid route pattern {}", pattern);
    std::abort();
  }
  for (const auto& existing : routes_) {
    // Compares the whole text, so "/a" and "GET /a" can coexist, as can "/a/{x}" and "/a/{y}",
    // where the first registered wins.
    if (existing.pattern == pattern) {
      log::printf("duplicate route pattern {}", pattern);
      std::abort();
    }
  }
  r.subtree = path.back() == '/';
  r.segments = splitPath(path);
  r.handler = std::move(handler);
  r.bodyLimit = bodyLimit;
  r.body = body;
  routes_.push_back(std::move(r));
}

const Route* Router::match(std::string_view method, std::string_view path) const {
  if (path.empty() || path.front() != '/') return nullptr;
  auto segs = splitPath(path);
  const Route* best = nullptr;
  Score bestScore{-1, -1, -1, -1};
  for (const auto& r : routes_) {
    Score s;
    // Scores compare left to right: for "/a/b", "/a/{x}" at {1,1,1,0} beats "/a/" at {1,0,0,0}. On
    // a tie the strict > keeps the earlier route.
    if (matches(r, method, segs, s) && s > bestScore) {
      best = &r;
      bestScore = s;
    }
  }
  return best;
}

std::string Router::pathValue(const Route& route, std::string_view path, std::string_view name) {
  auto segs = splitPath(path);
  // A subtree route can have fewer segments than the path, so both lengths bound the loop.
  for (size_t i = 0; i < route.segments.size() && i < segs.size(); ++i) {
    const auto& p = route.segments[i];
    if (isWildcard(p) && std::string_view(p).substr(1, p.size() - 2) == name) return segs[i];
  }
  return {};
}

std::size_t Router::bodyLimit(std::string_view method, std::string_view path) const {
  const Route* r = match(method, path);
  return r ? r->bodyLimit : kDefaultBodyLimit;
}

void Router::serve(Request& req, Response& res) const {
  const Route* r = match(req.method, req.path);
  if (!r) {
    res.text(404, "404 page not found");
    return;
  }
  if (r->body == BodyKind::JSON && !req.body.empty() && !checkJSONDepth(req.body)) {
    res.text(400, kBodyTooDeepText);
    return;
  }
  r->handler(req, res);
}

}  // namespace quorvel::http
