#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "internal/install/listen.h"
#include "tests/support/http_client.h"

namespace quorvel::http {
namespace {

using testing::request;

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

}  // namespace
}  // namespace quorvel::http
