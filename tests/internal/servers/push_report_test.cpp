// A server says nothing while it works on a large push it received (git
// indexes the pack before it reports): that wait belongs to the push, with
// a limit that grows with what was sent, and running out of it says the
// server did not answer in time, not that it could not be reached.
//
// The real HTTP server sits behind a small relay that holds back the
// server's answer to a large receive-pack request for a set time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/versions/errors.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/sync/transport.h"
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::GitServers;
using testing::git;

// Relays 127.0.0.1:port() to 127.0.0.1:upstream. The answer to a POST to
// git-receive-pack whose request carried more than `large` bytes is held
// for `hold` (none: until the relay ends) before any of it goes on.
class HoldingRelay {
 public:
  HoldingRelay(int upstream, size_t large, std::optional<std::chrono::milliseconds> hold)
      : upstream_(upstream), large_(large), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~HoldingRelay() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    std::vector<int> open;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
      open.swap(open_);
    }
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (int fd : open) ::close(fd);
  }
  int port() const { return port_; }
  int held() const { return held_.load(); }

 private:
  struct Conn {
    int client, server;
    std::atomic<bool> receivePack{false};
    std::atomic<size_t> sent{0};
  };

  void accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_));
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      auto conn = std::make_shared<Conn>();
      conn->client = c;
      conn->server = s;
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(c);
        ::close(s);
        return;
      }
      open_.push_back(c);
      open_.push_back(s);
      threads_.emplace_back([this, conn] { request(*conn); });
      threads_.emplace_back([this, conn] { answer(*conn); });
    }
  }

  // Client to server: notes what the request is and how much it carried.
  void request(Conn& c) {
    char buf[65536];
    bool first = true;
    for (;;) {
      ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (first) {
        std::string_view head(buf, static_cast<size_t>(n));
        c.receivePack = head.starts_with("POST ") && head.substr(0, head.find('\n')).find("git-receive-pack") !=
                                                         std::string_view::npos;
        first = false;
      }
      c.sent += static_cast<size_t>(n);
      if (!sendAll(c.server, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(c.server, SHUT_WR);
  }

  // Server to client: the answer to a large push waits.
  void answer(Conn& c) {
    char buf[65536];
    bool first = true;
    for (;;) {
      ssize_t n = ::recv(c.server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (first && c.receivePack && c.sent > large_) {
        ++held_;
        std::unique_lock lk(mu_);
        if (hold_)
          cv_.wait_for(lk, *hold_, [&] { return stop_; });
        else
          cv_.wait(lk, [&] { return stop_; });
        if (stop_) break;
      }
      first = false;
      if (!sendAll(c.client, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(c.client, SHUT_WR);
  }

  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  int upstream_;
  size_t large_;
  std::optional<std::chrono::milliseconds> hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> held_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Text no compression shrinks much: the pack is about as large.
std::string noise(size_t size) {
  std::mt19937 rng(7);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(size, ' ');
  for (auto& c : s) c = letters[rng() % (sizeof letters - 1)];
  return s;
}

int portOf(const std::string& url) {
  auto start = url.find(':', url.find("://") + 3);
  return std::stoi(url.substr(start + 1, url.find('/', start) - start - 1));
}

using PushReport = testing::LiveServersFixture;

TEST_F(PushReport, TheServersWorkOnALargePushIsWaitedForAndItsSilenceIsTold) {
  const size_t kBody = 3u << 20;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> hold;  // none: the report never comes
    std::chrono::milliseconds perMiB;               // what each MiB sent adds to the wait
    bool pushed;
  } cases[] = {
      // Longer than no byte may move, well within what 3 MiB earn.
      {"the report comes after a long silence", std::chrono::seconds(10), std::chrono::seconds(10), true},
      {"the report never comes", std::nullopt, std::chrono::milliseconds(100), false},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OtherLibrary o;
    const std::string repo = "push-report-" + std::to_string(++serial) + ".git";
    servers_->makeRepo(repo);
    const std::string url = servers_->httpURL(repo);
    HoldingRelay relay(portOf(url), 1u << 20, c.hold);
    const std::string relayed =
        "http://127.0.0.1:" + std::to_string(relay.port()) + url.substr(url.find('/', url.find("://") + 3));
    ASSERT_TRUE(o.svc->saveRemote(false, RemoteSpec{"web", relayed, GitServers::kUser, GitServers::kPassword}));
    o.lib.write("book/big.md", noise(kBody));
    auto [made, vst] = o.svc->CreateVersion("book", "");
    ASSERT_TRUE(vst) << vst.error().message();

    TransferLimits limits;
    // Wide enough that sending the body never stalls this long, even on a
    // busy machine: only the held report may run into the limit.
    limits.idle = std::chrono::seconds(8);
    limits.reportPerMiB = c.perMiB;
    setTransferLimits(limits);
    const auto started = std::chrono::steady_clock::now();
    auto [r, st] = o.svc->pushPaths(Context::background(), "web", {"book"}, false);
    const auto took = std::chrono::steady_clock::now() - started;
    setTransferLimits(TransferLimits{});
    EXPECT_EQ(relay.held(), 1);
    if (c.pushed) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_GE(took, *c.hold);
      const std::string head = git(o.lib.git(), "rev-parse " + localBranch(*refName("book")));
      EXPECT_EQ(git(servers_->repos() + "/" + repo, "rev-parse " + localBranch(*refName("book"))), head);
      EXPECT_EQ(git(o.lib.git(), "rev-parse " + trackingRef("web", *refName("book"))), head);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(is(st.error(), kServerNoAnswer)) << st.error().message();
      EXPECT_NE(st.error().message().find("did not answer in time"), std::string::npos) << st.error().message();
      // The wait was the idle limit and what the body earned, not less.
      EXPECT_GE(took, limits.idle + 2 * c.perMiB);
    }
  }
}

}  // namespace
}  // namespace quorvel::versions
