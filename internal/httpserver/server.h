// The local HTTP server: synchronous, one thread per connection, keep-alive.
// Every method reaches the router; body limits (also on chunked bodies) come
// from the matched route; nothing is compressed behind the handlers' backs.
// A connection may take only so long to send a request head, and only so
// long idle between kept-alive requests; how many are open at once is
// bounded, so clients that never finish cannot use up the process's files,
// and a body or answer that stopped moving gives its place up at the bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

struct ServerLimits {
  // From accepting a connection, or from the first byte of a later request
  // on it, until that request's head is complete.
  std::chrono::milliseconds headDeadline{std::chrono::seconds(30)};
  // How long a kept-alive connection may wait for the next request.
  std::chrono::milliseconds idleLimit{std::chrono::seconds(60)};
  // Connections open at once. At the bound a new connection takes the place
  // of the one that has made no use of its place for longest: one waiting
  // for a request head, or one stalled on its client; when every one is
  // answering or moving, the new one is refused with 503.
  std::size_t maxConnections = 256;
  // A body arriving or an answer leaving has no deadline, but while the
  // server waits on the client for it, the connection must move at least
  // `minProgressBytes` within every `progressWindow`; one that does not is
  // stalled and makes room at the bound. A slow link that keeps moving is
  // never cut. An answer counts the bytes the client has acknowledged.
  std::size_t minProgressBytes = 1024;
  std::chrono::milliseconds progressWindow{std::chrono::seconds(30)};
};

class Server {
 public:
  Server(const Router& router, int port, ServerLimits limits = {});
  ~Server();

  // Serves connections accepted on the listening socket (which the server
  // takes over and closes once close() ended the serving) until close();
  // returns a failure other than being closed.
  Status serve(int listenFd);
  // Stops taking requests: no new connection is accepted, connections
  // waiting for a request are closed, and the answers being written end
  // their connections when they are done.
  void close();
  // After close(): tells streamed answers (event streams, downloads) to end
  // and waits until every connection has ended or `deadline` has passed;
  // true when none is left, and then no connection thread touches the
  // server any more: once serve() has returned too, it may be destroyed.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::http
