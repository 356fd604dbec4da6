// Throwaway git servers on 127.0.0.1 for the server tests, started by the
// test and ended by their pids when the object goes:
//  - smart HTTP: lighttpd + `git http-backend` behind Basic auth (or, at
//    openHttpURL, with only a push's POST behind it);
//  - HTTPS: tests/support/githttp.py with a certificate for "localhost"
//    signed by an authority of the test's own (caFile());
//  - SSH: sshd with a throwaway ed25519 host key, one ed25519 client key in
//    an ssh-agent, and a home folder whose .ssh/known_hosts holds the host
//    key.
// Both HTTP servers take the user "alice" with the password "s3cret".
// Bare repositories live under repos(); makeRepo creates one.
//
// Also: a keyring session (dbus-run-session + gnome-keyring-daemon) for the
// credential store tests, and a listener that accepts and never answers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace quorvel::testing {

class GitServers {
 public:
  // Starts all three; `why` tells what was missing when it fails.
  static std::unique_ptr<GitServers> start(std::string* why);
  // Only the smart-HTTP server (no root needed); the other addresses are
  // unusable then.
  static std::unique_ptr<GitServers> startHttp(std::string* why);
  ~GitServers();

  std::string repos() const { return dir_.path() + "/repos"; }
  // Creates the bare repository `name` (e.g. "book.git") under repos().
  void makeRepo(const std::string& name) const;

  std::string httpURL(const std::string& repo) const;   // http://127.0.0.1:P/git/<repo>
  // The same repository where listings need no password and only the POST
  // of a push asks for one: http://127.0.0.1:P/open/<repo>
  std::string openHttpURL(const std::string& repo) const;
  std::string httpsURL(const std::string& repo) const;  // https://localhost:P/<repo>
  std::string sshURL(const std::string& repo) const;    // ssh://127.0.0.1:P<repos>/<repo>
  std::string caFile() const { return dir_.path() + "/tls/ca.crt"; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string agentSocket() const { return dir_.path() + "/ssh/agent.sock"; }
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret";

 private:
  GitServers() = default;
  void launchHttp();
  TempDir dir_;
  int httpPort_ = 0, httpsPort_ = 0, sshPort_ = 0;
  std::vector<std::unique_ptr<Child>> children_;
};

// A TCP listener on 127.0.0.1 that takes connections into its backlog and
// never reads or writes: a server that has gone silent.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An HTTP server on 127.0.0.1 that is alive but far too slow: it answers
// every request with the head of a 200 reply and then one byte of a body
// that never ends every `every`, until the object goes. Counts the requests.
class TricklingServer {
 public:
  explicit TricklingServer(std::chrono::milliseconds every);
  ~TricklingServer();
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void accept();
  void trickle(int fd);
  std::chrono::milliseconds every_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// Sets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv(const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& unset = {});
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether the programs a test needs are installed (absolute paths or names
// on PATH).
bool haveProgram(const std::string& name);

}  // namespace quorvel::testing
