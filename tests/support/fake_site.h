// A fake outside web site on 127.0.0.1 for capture tests: fixed pages set by
// the test, plus redirect chains, slow and stalled replies, large bodies and
// chosen status codes. It records every request it served.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpserver/router.h"
#include "tests/support/http_client.h"

namespace quorvel::testing {

// Dynamic paths:
//   /redirect?n=N        302 to /redirect?n=N-1; n=0 answers 200 "arrived"
//   /to?url=U            302 to U (any text, any scheme)
//   /slow?ms=M           waits M ms before answering (head included)
//   /stall?n=N&ms=M      sends N bytes of a 200 reply, then waits M ms and ends
//   /big?n=N             200 with N bytes
//   /status?code=C       that status with a short body
//   /echo                200 with the request's own body
//   /__ready             the start-up probe (not recorded)
// Anything else is looked up among the pages set with `page`; unknown paths
// answer 404.
class FakeSite {
 public:
  FakeSite();
  ~FakeSite();
  int port() const { return server_->port(); }
  std::string url(const std::string& path) const;

  void page(const std::string& path, const std::string& body, const std::string& contentType = "text/html; charset=utf-8",
            int status = 200);

  struct Seen {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
  };
  std::vector<Seen> requests() const;
  int count(const std::string& pathPrefix) const;

 private:
  struct Page {
    std::string body, contentType;
    int status = 200;
  };
  mutable std::mutex mu_;
  std::map<std::string, Page> pages_;
  std::vector<Seen> seen_;
  http::Router router_;
  std::unique_ptr<TestServer> server_;
  void serve(http::Request& r, http::Response& w);
};

}  // namespace quorvel::testing
