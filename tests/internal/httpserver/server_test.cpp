#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <boost/asio.hpp>
#include <thread>

#include "internal/install/listen.h"
#include "tests/support/http_client.h"

namespace quorvel::http {
namespace {

using testing::request;
using Clock = std::chrono::steady_clock;

// A raw client connection, closed on destruction; a `receiveBuffer` above
// zero makes its receive buffer that small.
struct RawConn {
  int fd = -1;
  explicit RawConn(int port, int receiveBuffer = 0) : fd(testing::connectLoopback(port, receiveBuffer)) {}
  ~RawConn() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until the server closes the connection or `wait` passes; what was
  // read goes to `got`. True when the server closed it.
  bool closedWithin(std::chrono::milliseconds wait, std::string* got = nullptr) const {
    const auto until = Clock::now() + wait;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got) got->append(buf, static_cast<size_t>(n));
    }
  }
};

std::string getRequest(int port, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

TEST(Server, MethodsStreamsAndHead) {
  Router r;
  r.handle("/any", [](Request& q, Response& w) { w.write("method=" + q.method); });
  r.handle("/stream", [](Request&, Response& w) {
    w.setHeader("Content-Type", "text/event-stream");
    w.startStream();
    w.writeStream("data: one\n\n");
    w.writeStream("data: two\n\n");
  });
  r.handle("/q", [](Request& q, Response& w) { w.write(q.path + "|" + q.query("path") + "|" + q.query("x")); });
  testing::TestServer s(r);

  auto rep = request(s.port(), "BREW", "/any");
  EXPECT_EQ(rep.body, "method=BREW");  // unknown methods reach the handler
  rep = request(s.port(), "GET", "/stream");
  EXPECT_EQ(rep.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(rep.body, "data: one\n\ndata: two\n\n");
  rep = request(s.port(), "HEAD", "/any");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header("Content-Length"), "11");
  EXPECT_TRUE(rep.body.empty());
  rep = request(s.port(), "GET", "/q?path=%D0%BA%D0%BD%D0%B8%D0%B3%D0%B0/a+b.html&x=1%2B1");
  EXPECT_EQ(rep.body, "/q|книга/a b.html|1+1");
  EXPECT_TRUE(rep.header("Content-Encoding").empty());
}

TEST(Server, HandlerLearnsThatItsClientLeft) {
  std::atomic<int> outcome{0};  // 1: saw the client leave, 2: timed out
  Router r;
  r.handle("/wait", [&](Request& q, Response& w) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!q.ctx.done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    outcome = q.ctx.done() ? 1 : 2;
    w.write("late");
  });
  testing::TestServer s(r);
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())});
    std::string req = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // the client closes its connection
  for (int i = 0; i < 300 && outcome == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(outcome, 1);
}

TEST(Server, SecondListenerFindsThePortBusy) {
  Router r;
  testing::TestServer s(r);
  auto second = install::ListenWithRetry("127.0.0.1:" + std::to_string(s.port()),
                                         std::chrono::milliseconds(250));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("порт занят: ", 0), 0u) << second.error().message();
}

TEST(Server, UnfinishedAndIdleConnectionsAreClosedButAnswersAndUploadsTakeTheirTime) {
  http::ServerLimits limits;
  limits.headDeadline = std::chrono::milliseconds(300);
  limits.idleLimit = std::chrono::milliseconds(300);
  Router r;
  r.handle("/any", [](Request&, Response& w) { w.write("ok"); });
  r.handle("/echo", [](Request& q, Response& w) { w.write(q.body); });
  r.handle("/slow", [&](Request&, Response& w) {
    w.startStream();
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(limits.headDeadline * 2);
      w.writeStream("data: " + std::to_string(i) + "\n\n");
    }
  });
  testing::TestServer s(r, limits);

  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"head cut short", "GET /any HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\nX-A: "},
      {"idle after an answer", getRequest(s.port(), "/any")},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    ASSERT_GE(conn.fd, 0);
    conn.send(c.sent);
    std::string got;
    EXPECT_TRUE(conn.closedWithin(std::chrono::seconds(20), &got)) << c.name;
    if (!c.sent.empty() && c.sent.ends_with("\r\n\r\n")) EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  }

  // The deadline is for the head alone: a body sent slowly, and an answer
  // streamed for longer, run to their end.
  {
    RawConn conn(s.port());
    conn.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
              "\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello");
    std::this_thread::sleep_for(limits.headDeadline * 3);
    conn.send("world");
    std::string got;
    EXPECT_TRUE(conn.closedWithin(std::chrono::seconds(20), &got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(got.ends_with("helloworld")) << got;
  }
  auto streamed = request(s.port(), "GET", "/slow");
  EXPECT_EQ(streamed.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST(Server, ConnectionsBeyondTheBoundMakeRoom) {
  http::ServerLimits limits;
  limits.maxConnections = 8;
  limits.headDeadline = std::chrono::minutes(5);
  limits.idleLimit = std::chrono::minutes(5);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  Router r;
  r.handle("/any", [](Request&, Response& w) { w.write("ok"); });
  r.handle("/hold", [&](Request&, Response& w) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.write("held");
  });
  testing::TestServer s(r, limits);

  // Twenty clients that never finish their request: a new request is still
  // answered, in the place of the one that has waited longest.
  std::vector<std::unique_ptr<RawConn>> stuck;
  for (int i = 0; i < 20; ++i) {
    stuck.push_back(std::make_unique<RawConn>(s.port()));
    stuck.back()->send("GET /any HTTP/1.1\r\n");
  }
  EXPECT_EQ(request(s.port(), "GET", "/any").body, "ok");
  // 21 came, 8 may stay: the 13 oldest were closed, the newest ones not.
  for (int i = 0; i < 13; ++i) EXPECT_TRUE(stuck[i]->closedWithin(std::chrono::seconds(20))) << i;
  for (int i = 13; i < 20; ++i) EXPECT_FALSE(stuck[i]->closedWithin(std::chrono::milliseconds(0))) << i;
  stuck.clear();

  // Every place taken by a running answer: a new connection is refused at
  // once rather than left waiting, and the server serves again afterwards.
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i)
    holders.emplace_back([&] { EXPECT_EQ(request(s.port(), "GET", "/hold").body, "held"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 8; }));
  }
  EXPECT_EQ(request(s.port(), "GET", "/any").status, 503);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
  std::string got;
  for (int i = 0; i < 100 && got != "ok"; ++i) {
    // The holders' connections end just after their answers arrive.
    got = request(s.port(), "GET", "/any").body;
    if (got != "ok") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, "ok");
}

// The descriptor of this process whose peer is `client`'s own address: the
// server's side of that connection (the server runs in this process).
int serverSideOf(int client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (plen == sizeof peer && peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
        peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

// With Nagle's algorithm on, a reply's second segment waits for the
// client's delayed acknowledgement of the first (about 40 ms on every
// kept-alive request); the server turns it off on every connection.
TEST(Server, RepliesAreNotHeldForAcknowledgements) {
  Router r;
  r.handle("/any", [](Request&, Response& w) { w.write("ok"); });
  testing::TestServer s(r);
  RawConn conn(s.port());
  ASSERT_GE(conn.fd, 0);
  for (int i = 0; i < 2; ++i) {  // the same connection, kept alive
    conn.send(getRequest(s.port(), "/any"));
    std::string got;
    char buf[4096];
    while (!got.ends_with("\r\n\r\nok")) {
      const ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  const int server = serverSideOf(conn.fd);
  ASSERT_GE(server, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

// The server's own short answers (the refusal of a bad head, of a foreign
// host, of a body too large; the go-ahead for a body) can meet a client that
// reads nothing after earlier answers filled what the system holds for it.
// Such a connection is stalled like any answer and makes room at the bound.
TEST(Server, ShortAnswersToAClientThatReadsNothingMakeRoom) {
  http::ServerLimits limits;
  limits.maxConnections = 4;
  limits.progressWindow = std::chrono::milliseconds(300);
  Router r;
  r.handle("/any", [](Request&, Response& w) { w.write("ok"); }, 16);
  testing::TestServer s(r, limits);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  const std::vector<std::string> requests = {
      "GARBAGE GARBAGE GARBAGE\r\n\r\n",
      "GET /any HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "POST /any HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n",
      "POST /any HTTP/1.1\r\n" + host + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n",
  };
  ASSERT_EQ(requests.size(), limits.maxConnections);
  std::vector<std::unique_ptr<RawConn>> attackers;
  for (const auto& req : requests) {
    auto& a = attackers.emplace_back(std::make_unique<RawConn>(s.port(), 4096));
    ASSERT_GE(a->fd, 0);
    // Unread answers fill the queue of the server's side (written here
    // directly, as the server in this process would have).
    int server = -1;
    for (int i = 0; i < 500 && (server = serverSideOf(a->fd)) < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(server, 0);
    const std::string junk(64 << 10, 'x');
    // Until the system takes no more, the last piece of the queue included.
    for (pollfd p{server, POLLOUT, 0}; ::poll(&p, 1, 100) > 0;)
      if (::send(server, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    for (std::size_t piece = junk.size(); piece > 0; piece /= 2)
      while (::send(server, junk.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(piece)) {
      }
    a->send(req);
    // The server has read the request, so the probes below never find this
    // connection still waiting for one.
    int unread = 1;
    for (int i = 0; i < 500 && (::ioctl(server, FIONREAD, &unread) != 0 || unread > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(unread, 0);
  }
  int status = 0;
  const auto until = Clock::now() + 20 * limits.progressWindow;
  while (Clock::now() < until && (status = request(s.port(), "GET", "/any").status) != 200)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status, 200) << "every place stays held by an answer nobody reads";
}

}  // namespace
}  // namespace quorvel::http
