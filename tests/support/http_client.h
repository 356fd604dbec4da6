// A small blocking HTTP client for tests, and a server started in-process on
// an ephemeral loopback port with the program's real route table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"

namespace quorvel::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value, any letter case
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request; "Host: 127.0.0.1:<port>" is added unless `headers`
// names a Host. Status 0: no reply came. A "Transfer-Encoding" header sends the body chunked.
HttpReply request(int port, const std::string& method, const std::string& target,
                  const Headers& headers = {}, const std::string& body = {});

// One connection kept alive for request after request, as the page's
// fetch() calls reuse theirs. A status of 0: the reply did not come (the
// connection is then of no further use).
class KeptAliveClient {
 public:
  explicit KeptAliveClient(int port);
  ~KeptAliveClient();
  KeptAliveClient(const KeptAliveClient&) = delete;
  KeptAliveClient& operator=(const KeptAliveClient&) = delete;
  HttpReply send(const std::string& method, const std::string& target, const Headers& headers = {},
                 const std::string& body = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_;
};

// Serves `router` on 127.0.0.1 at an ephemeral port until destroyed.
class TestServer {
 public:
  explicit TestServer(const http::Router& router, http::ServerLimits limits = {});
  ~TestServer();
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The program's real route table (app::registerRoutes) served on an
// ephemeral port; started on first use and kept until the process ends.
TestServer& appServer();

// A blocking TCP socket connected to 127.0.0.1:`port`, or -1. A
// `receiveBuffer` above zero makes the socket's receive buffer that small
// (set before connecting, so that the window the server sees is small too).
int connectLoopback(int port, int receiveBuffer = 0);

// Percent-escapes a library path for a query: ASCII letters and digits,
// "-_.~" and "/" stay, every other byte becomes "%XX".
std::string escapePath(std::string_view s);

}  // namespace quorvel::testing
