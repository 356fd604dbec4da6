// Clients that take a connection and then stop moving: bodies trickled a
// byte at a time, answers nobody reads. The program's real route table runs
// behind a server with a small bound and a short window, so that what takes
// the program a minute takes the test a few seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/library_epoch.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client connection, closed on destruction. `receiveBuffer` > 0 makes
// the client's receive buffer that small (an answer fills it at once).
struct Raw {
  int fd = -1;
  explicit Raw(int port, int receiveBuffer = 0) : fd(connectLoopback(port, receiveBuffer)) {}
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads at most `n` bytes (waiting for the first); empty once closed.
  std::string read(size_t n) const {
    std::string out(n, '\0');
    const ssize_t got = ::recv(fd, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  std::string readToEnd() const {
    std::string all;
    for (std::string piece; !(piece = read(65536)).empty();) all += piece;
    return all;
  }
  // Whether the server has closed the connection (without waiting).
  bool closedByServer() const {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) || ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
};

class SlowClients : public ::testing::Test {
 protected:
  void SetUp() override {
    handlers::SetDocumentsDir(lib_.path());
    app::registerRoutes(router_);
    limits_.maxConnections = 8;
    limits_.progressWindow = 1500ms;
    limits_.minProgressBytes = 16 << 10;
    server_ = std::make_unique<TestServer>(router_, limits_);
  }

  std::string head(const std::string& requestLine, const std::string& more = {}) const {
    return requestLine + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n" +
           std::string(handlers::kEpochHeader) + ": " + handlers::LibraryEpoch() + "\r\n" + more + "\r\n";
  }

  // More attackers than there are places, each sending `request` and then
  // nothing the window would count as moving; those refused at once are
  // closed by the server.
  std::vector<std::unique_ptr<Raw>> attack(const std::string& request, int receiveBuffer = 0) {
    std::vector<std::unique_ptr<Raw>> out;
    for (size_t i = 0; i < limits_.maxConnections + 4; ++i) {
      out.push_back(std::make_unique<Raw>(server_->port(), receiveBuffer));
      EXPECT_GE(out.back()->fd, 0);
      out.back()->send(request);
    }
    return out;
  }

  // The page's own request, asked again as a person would until answered:
  // with every place held, a stalled attacker must make room within a few
  // windows (the attackers' windows end one after another).
  void expectAProbeAnswered() {
    const auto until = Clock::now() + 4 * limits_.progressWindow;
    int status = 0;
    while (Clock::now() < until && (status = probe()) != 200) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status, 200) << "the page's request was never answered";
  }
  // More of them while an honest transfer runs beside the attackers: the
  // honest one never makes room, stalled attackers do.
  void expectProbesAnsweredBesideIt() {
    for (int i = 0; i < 3; ++i) expectAProbeAnswered();
  }
  // The honest transfer's connection, asked again until it has a place (a
  // new one is refused while no attacker has stalled yet): `request` is sent
  // and the first answer bytes are read into `first`.
  std::unique_ptr<Raw> admitted(const std::string& request, int receiveBuffer, std::string& first) {
    const auto until = Clock::now() + 4 * limits_.progressWindow;
    for (;;) {
      auto conn = std::make_unique<Raw>(server_->port(), receiveBuffer);
      EXPECT_TRUE(conn->send(request));
      first = conn->read(64 << 10);
      if (!first.starts_with("HTTP/1.1 503") || Clock::now() >= until) return conn;
      std::this_thread::sleep_for(100ms);
    }
  }
  // The attackers refused at once, the one whose place the first probe took
  // and the one whose place the probes beside the transfer took.
  void expectAttackersClosed(const std::vector<std::unique_ptr<Raw>>& attackers) const {
    size_t closed = 0;
    for (const auto& a : attackers) closed += a->closedByServer();
    EXPECT_GE(closed, attackers.size() - limits_.maxConnections + 2);
  }
  int probe() const {
    return request(server_->port(), "GET", "/api/config", {{handlers::kEpochHeader, handlers::LibraryEpoch()}})
        .status;
  }

  TempDir lib_;
  http::Router router_;
  http::ServerLimits limits_;
  std::unique_ptr<TestServer> server_;
};

std::string patterned(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

TEST_F(SlowClients, ATrickledBodyMakesRoomAndASlowMovingUploadFinishes) {
  // Bodies of a megabyte announced, then a byte every quarter second.
  auto attackers = attack(head("POST /api/search", "Content-Type: application/json\r\nContent-Length: 1000000\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (const auto& a : attackers) (void)::send(a->fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(250ms);
    }
  });
  expectAProbeAnswered();

  // A slow link that keeps moving: 3 MB in 32 KiB pieces, about 0.6 MB/s,
  // several windows long.
  const std::string text = patterned(3u << 20, 1);
  // Under way once the server has read the head and asks for the body.
  std::string reply;
  auto conn = admitted(head("POST /api/files/write?path=slow.txt", "Content-Length: " + std::to_string(text.size()) +
                                                                       "\r\nConnection: close\r\nExpect: 100-continue\r\n"),
                       0, reply);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << reply;
  const Raw& honest = *conn;
  std::thread uploader([&] {
    for (size_t at = 0; at < text.size(); at += 32 << 10) {
      ASSERT_TRUE(honest.send(std::string_view(text).substr(at, 32 << 10)));
      std::this_thread::sleep_for(50ms);
    }
  });
  expectProbesAnsweredBesideIt();
  uploader.join();
  reply = honest.readToEnd();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(readText(lib_ / "slow.txt"), text);
  stop = true;
  trickle.join();
  expectAttackersClosed(attackers);
}

TEST_F(SlowClients, AnAnswerNobodyReadsMakesRoomAndASlowlyReadDownloadFinishes) {
  const std::string big = patterned(16u << 20, 2);
  writeText(lib_ / "big.bin", big);
  // The whole file asked for, with a small receive buffer, and never read.
  auto attackers = attack(head("GET /api/files/download?path=big.bin"), 4096);
  expectAProbeAnswered();

  // A slow link that keeps reading: 12 MB in pieces of at most 64 KiB,
  // about 3 MB/s. Its small receive buffer keeps the server sending (and
  // holding its place) for seconds, whatever the system would buffer.
  constexpr size_t kRange = 12u << 20;
  // Under way once the answer has begun.
  std::string received;
  auto conn = admitted(head("GET /api/files/download?path=big.bin",
                            "Range: bytes=0-" + std::to_string(kRange - 1) + "\r\nConnection: close\r\n"),
                       64 << 10, received);
  ASSERT_TRUE(received.starts_with("HTTP/1.1 206")) << received.substr(0, 200);
  const Raw& honest = *conn;
  std::thread downloader([&] {
    for (std::string piece; !(piece = honest.read(64 << 10)).empty();) {
      received += piece;
      std::this_thread::sleep_for(20ms);
    }
  });
  expectProbesAnsweredBesideIt();
  downloader.join();
  const size_t bodyAt = received.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << received.size() << ": " << received.substr(0, 200);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 206")) << received.substr(0, bodyAt);
  EXPECT_TRUE(received.compare(bodyAt + 4, std::string::npos, big, 0, kRange) == 0)
      << "got " << received.size() - bodyAt - 4 << " bytes of the range";
  expectAttackersClosed(attackers);
}

}  // namespace
}  // namespace quorvel::testing
