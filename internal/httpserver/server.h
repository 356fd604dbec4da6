// The local HTTP server: synchronous, one thread per connection, keep-alive.
// Every method reaches the router; body limits (also on chunked bodies) come
// from the matched route; nothing is compressed behind the handlers' backs.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"
#include "internal/httpserver/router.h"

namespace quorvel::http {

// Refuses requests that another web site could have made the browser send:
// a Host other than the loopback names with our port (DNS rebinding), and a
// state-changing method from a foreign Origin or a cross-site fetch.
// Returns an empty string when the request may go on, else the reason.
std::string crossSiteRefusal(const Request& req, int port);

class Server {
 public:
  Server(const Router& router, int port);
  ~Server();

  // Serves connections accepted on the listening socket (which the server
  // takes over and closes once close() ended the serving) until close();
  // returns a failure other than being closed.
  Status serve(int listenFd);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::http
