// The browser process behind the window and its DevTools connection: the
// browser is started with a DevTools port of its own choosing, the address is
// read from its error output, and the driver attaches to the page target and
// talks to it through Target.sendMessageToTarget.
#pragma once

#include <sys/types.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::lorca {

// The origin the driver's DevTools connection announces. The browser accepts
// the connection only when started with "--remote-allow-origins=" + kOrigin.
inline constexpr const char* kOrigin = "http://127.0.0.1";

class Chrome {
 public:
  struct Impl;
  explicit Chrome(std::unique_ptr<Impl> impl);
  // Kills the browser if it still runs and waits until it has ended.
  ~Chrome();
  Chrome(const Chrome&) = delete;
  Chrome& operator=(const Chrome&) = delete;

  // Sends one request to the page and waits for its reply: the reply's value,
  // or a failure when the page answers with an error or the connection ends.
  Result<Json> send(const std::string& method, const Json& params);

  // Closes the DevTools connection, then kills the browser's whole process
  // group unless the browser has already ended.
  Status kill();

  // Becomes ready when the browser process has ended and was reaped.
  std::shared_future<void> exited() const;

  pid_t pid() const;
  const std::string& target() const;
  const std::string& session() const;
  int window() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts `exe` with `args` in a process group of its own, connects to its
// DevTools address, attaches to its page and enables the page's domains.
// Every failure leaves no browser running.
Result<std::unique_ptr<Chrome>> newChromeWithArgs(const std::string& exe,
                                                  const std::vector<std::string>& args);

}  // namespace quorvel::lorca
