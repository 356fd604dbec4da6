/*
 * Registers overlapping patterns on one Router and checks which of them wins for a table of method
 * and path pairs. Each handler writes its own tag, so running the matched route shows which
 * pattern was chosen. A last check reads a wildcard's value back out of the path.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(Router, MostSpecificPatternWins) {
  Router r;
  auto tag = [](std::string t) { return [t](Request&, Response& w) { w.write(t); }; };
  r.handle("/", tag("root"));
  r.handle("/api/files/tree", tag("tree"));
  // The trailing slash makes this a subtree pattern. It also takes GET /api/remotes/origin/test,
  // because the longer pattern below is for POST alone.
  r.handle("/api/remotes/", tag("remotes-subtree"));
  r.handle("POST /api/remotes/{name}/test", tag("remote-test"));
  r.handle("GET /api/app/versions", tag("versions"));
  r.handle("DELETE /api/app/versions/{version}", tag("delete-version"));

  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/", "root"},
      {"GET", "/api/files/tree", "tree"},
      {"BREW", "/api/files/tree", "tree"},  // unknown methods reach the handler
      {"GET", "/api/files/tree/", "root"},
      {"GET", "/api/remotes/", "remotes-subtree"},
      {"GET", "/api/remotes/a/b", "remotes-subtree"},
      {"POST", "/api/remotes/origin/test", "remote-test"},
      {"GET", "/api/remotes/origin/test", "remotes-subtree"},
      {"GET", "/api/app/versions", "versions"},
      {"HEAD", "/api/app/versions", "versions"},
      {"PUT", "/api/app/versions", "root"},  // wrong method falls to "/"
      {"DELETE", "/api/app/versions/2.1", "delete-version"},
      {"DELETE", "/api/app/versions/", "root"},  // a wildcard needs a segment
      {"GET", "/api/nothing", "root"},
  };
  for (const auto& c : cases) {
    const Route* route = r.match(c.method, c.path);
    // A null route has to end the test here, since the handler is called through it below.
    ASSERT_NE(route, nullptr) << c.method << " " << c.path;
    Request req;
    Response res(nullptr, false);
    route->handler(req, res);
    EXPECT_EQ(res.buffered(), c.want) << c.method << " " << c.path;
  }
  const Route* del = r.match("DELETE", "/api/app/versions/2.1");
  // The route supplies the wildcard's place and the path supplies the text, so the matched path is
  // passed in again.
  EXPECT_EQ(Router::pathValue(*del, "/api/app/versions/2.1", "version"), "2.1");
}

}  // namespace
}  // namespace quorvel::http
