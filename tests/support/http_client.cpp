/*
 * Sends HTTP requests to loopback servers and runs the project's own server inside the test
 * process. Both request() and KeptAliveClient build their message with makeRequest and read the
 * answer with readReply; they differ in whether the connection outlives one exchange. TestServer
 * binds a free port and serves on a background thread until it is destroyed. Connection and write
 * failures are thrown, while a failed read shows up as status 0 or a shortened body.
 */
#include "tests/support/http_client.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "app.h"
#include "internal/httpserver/server.h"
#include "internal/install/listen.h"

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

namespace {

bhttp::request<bhttp::string_body> makeRequest(int port, const std::string& method,
                                               const std::string& target, const Headers& headers,
                                               const std::string& body, bool keepAlive) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool hasHost = false, chunked = false;
  for (const auto& [k, v] : headers) {
    // A transfer-encoding header is taken as a wish for chunked framing, whatever its value; Beast
    // then writes the header and frames the body to match.
    if (strcasecmp(k.c_str(), "transfer-encoding") == 0) {
      chunked = true;
      continue;
    }
    // insert keeps repeated names as separate fields, where set would leave just the last one.
    req.insert(k, v);
    if (strcasecmp(k.c_str(), "host") == 0) hasHost = true;
  }
  if (!hasHost) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // prepare_payload adds the Content-Length. An empty POST or PUT goes through it too and
  // announces 0, while a GET without a body gets no length.
  if (chunked)
    req.chunked(true);
  else if (!body.empty() || method == "POST" || method == "PUT")
    req.prepare_payload();
  req.keep_alive(keepAlive);
  return req;
}

HttpReply readReply(asio::ip::tcp::socket& sock, beast::flat_buffer& buf,
                    const std::string& method) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default body limit, which would cut off large replies with an error.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD reply may announce a length but has no body; without skip the read would wait for bytes
  // that never come.
  if (method == "HEAD") parser.skip(true);
  beast::error_code ec;
  // The error is not thrown, so a connection broken in mid-body still yields the status, the
  // headers and whatever part of the body arrived.
  bhttp::read(sock, buf, parser, ec);
  HttpReply out;
  auto& res = parser.get();
  // A reply that never came is no reply (an unread head would read as 200).
  out.status = parser.is_header_done() ? static_cast<int>(res.result_int()) : 0;
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = res.body();
  return out;
}

}  // namespace

HttpReply request(int port, const std::string& method, const std::string& target,
                  const Headers& headers, const std::string& body) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  // A new connection for each call; a refused one throws.
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  bhttp::write(sock, makeRequest(port, method, target, headers, body, false));
  beast::flat_buffer buf;
  return readReply(sock, buf, method);
}

struct KeptAliveClient::Impl {
  asio::io_context ioc;
  asio::ip::tcp::socket sock{ioc};
  // Kept beside the socket because a read may take in bytes beyond the current reply, and the next
  // read has to begin with those.
  beast::flat_buffer buf;
};

KeptAliveClient::KeptAliveClient(int port) : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
}

KeptAliveClient::~KeptAliveClient() = default;

HttpReply KeptAliveClient::send(const std::string& method, const std::string& target,
                                const Headers& headers, const std::string& body) {
  // Returns only after the reply has been read, so requests on one client follow each other and
  // are not pipelined. port_ is needed just for the default Host header.
  bhttp::write(impl_->sock, makeRequest(port_, method, target, headers, body, true));
  return readReply(impl_->sock, impl_->buf, method);
}

struct TestServer::Impl {
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

TestServer::TestServer(const http::Router& router, http::ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose, and boundPort then tells which port it was. A failure throws
  // before any thread exists.
  auto fd = install::ListenWithRetry("127.0.0.1:0", std::chrono::milliseconds(0));
  if (!fd) throw std::runtime_error(fd.error().message());
  port_ = install::boundPort(*fd);
  impl_->server = std::make_unique<http::Server>(router, port_, limits);
  impl_->thread = std::thread([this, f = *fd] { (void)impl_->server->serve(f); });
}

TestServer::~TestServer() {
  // close() makes serve() return so that the join can finish. Connection threads may outlast it,
  // hence the drain of up to 10 seconds.
  impl_->server->close();
  impl_->thread.join();
  // A connection thread still finishing a reply needs the server object: it
  // is kept for such a one (and shows as a leak under the sanitizers).
  if (!impl_->server->drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
    (void)impl_->server.release();
}

TestServer& appServer() {
  // Built at the first call and shared by the whole process. Both objects are created with new and
  // not deleted, so no server is shut down during static destruction.
  static http::Router* router = [] {
    auto* r = new http::Router;
    app::registerRoutes(*r);
    return r;
  }();
  static TestServer* server = new TestServer(*router);
  return *server;
}

int connectLoopback(int port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect because the TCP window scale is settled in the handshake. 0 keeps the
  // system's default.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

std::string escapePath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: the UTF-8 pair C3
  // A9 becomes %C3%A9. A percent sign is escaped as well, so escaping twice turns a space into
  // %2520.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace quorvel::testing
