#include "internal/httpserver/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace quorvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isLoopbackHost(std::string_view hostPort, int port) {
  std::string h = lower(hostPort);
  const std::string p = std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h == std::string(name) + ":" + p) return true;
    if (port == 80 && h == name) return true;
  }
  return false;
}

// Writes the reply head and body onto the socket, chunked when asked.
class SocketSink : public ReplySink {
 public:
  SocketSink(tcp::socket& sock, unsigned version, bool keepAlive)
      : sock_(sock), version_(version), keepAlive_(keepAlive) {}

  bool sendHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                std::optional<std::uint64_t> contentLength) override {
    bhttp::response<bhttp::empty_body> head;
    head.version(version_);
    head.result(static_cast<unsigned>(status));
    bool hasDate = false;
    for (const auto& [k, v] : headers) {
      head.insert(k, v);
      if (lower(k) == "date") hasDate = true;
    }
    if (!hasDate) head.set(bhttp::field::date, httpDate());
    head.keep_alive(keepAlive_);
    chunked_ = !contentLength.has_value();
    if (chunked_) {
      if (version_ < 11) {
        // HTTP/1.0 has no chunks: the body ends with the connection.
        keepAlive_ = false;
        head.keep_alive(false);
        chunked_ = false;
        raw_ = true;
      } else {
        head.chunked(true);
      }
    } else {
      head.content_length(*contentLength);
    }
    if (!head.has_content_length() && !chunked_ && !raw_ && status >= 200 && status != 204 &&
        status != 304)
      head.content_length(0);
    bhttp::response_serializer<bhttp::empty_body> sr(head);
    beast::error_code ec;
    bhttp::write_header(sock_, sr, ec);
    return !ec;
  }

  bool sendBody(std::string_view bytes) override {
    beast::error_code ec;
    if (chunked_) {
      asio::write(sock_, bhttp::make_chunk(asio::buffer(bytes.data(), bytes.size())), ec);
    } else {
      asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    return !ec;
  }

  bool finish() override {
    if (!chunked_) return true;
    beast::error_code ec;
    asio::write(sock_, bhttp::make_chunk_last(), ec);
    return !ec;
  }

  bool keepAlive() const { return keepAlive_; }

 private:
  static std::string httpDate() {
    char buf[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  tcp::socket& sock_;
  unsigned version_;
  bool keepAlive_;
  bool chunked_ = false;
  bool raw_ = false;
};

void writeSimple(tcp::socket& sock, unsigned version, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(sock, res, ec);
}

// After refusing a request whose body is still arriving, read and drop what
// the client keeps sending for a while, so it gets to read the refusal
// instead of a connection reset.
void lingerClose(tcp::socket& sock) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  const int fd = sock.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t drained = 0;
  char buf[65536];
  while (drained < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

bool clientGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::string crossSiteRefusal(const Request& req, int port) {
  if (!isLoopbackHost(req.header("Host"), port)) return "host not allowed";
  const std::string m = lower(req.method);
  if (m == "get" || m == "head" || m == "options") return {};
  if (req.hasHeader("Origin")) {
    const std::string origin = lower(req.header("Origin"));
    const std::string p = std::to_string(port);
    if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p &&
        origin != "http://[::1]:" + p)
      return "cross-origin request refused";
  }
  if (req.hasHeader("Sec-Fetch-Site")) {
    const std::string site = lower(req.header("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return "cross-origin request refused";
  }
  return {};
}

struct Server::Impl {
  const Router& router;
  int port;
  asio::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::mutex acceptorMu;  // orders close() against serve() setting up
  std::atomic<bool> closed{false};

  Impl(const Router& r, int p) : router(r), port(p) {}

  void session(tcp::socket sock) {
    beast::flat_buffer buf;
    std::string remote;
    {
      beast::error_code ec;
      auto ep = sock.remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    const int fd = sock.native_handle();
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      bhttp::read_header(sock, buf, parser, ec);
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
            ec != asio::error::connection_reset)
          writeSimple(sock, 11, 400, "400 Bad Request");
        return;
      }
      auto& hdr = parser.get();
      Request req;
      req.method = std::string(hdr.method_string());
      req.target = std::string(hdr.target());
      std::string_view target = req.target;
      auto qpos = target.find('?');
      auto decoded = unescape(target.substr(0, qpos), false);
      if (!decoded) {
        writeSimple(sock, hdr.version(), 400, "400 Bad Request");
        return;
      }
      req.path = *decoded;
      if (qpos != std::string_view::npos) req.rawQuery = std::string(target.substr(qpos + 1));
      for (const auto& f : hdr) req.headers.emplace_back(f.name_string(), f.value());
      req.remoteAddr = remote;
      const unsigned version = hdr.version();
      const bool keepAlive = hdr.keep_alive();

      if (std::string why = crossSiteRefusal(req, port); !why.empty()) {
        writeSimple(sock, version, 403, why);
        lingerClose(sock);
        return;
      }

      const std::size_t limit = router.bodyLimit(req.method, req.path);
      // The parser checked Content-Length while reading the head, before the
      // route was known: check it against the route's limit here. Chunked
      // bodies are counted against the limit as they arrive.
      if (auto length = parser.content_length(); length && *length > limit) {
        writeSimple(sock, version, 413, "http: request body too large");
        lingerClose(sock);
        return;
      }
      parser.body_limit(limit);
      if (lower(req.header("Expect")) == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        bhttp::write(sock, cont, ec);
        if (ec) return;
      }
      bhttp::read(sock, buf, parser, ec);
      if (ec == bhttp::error::body_limit) {
        writeSimple(sock, version, 413, "http: request body too large");
        lingerClose(sock);
        return;
      }
      if (ec) {
        writeSimple(sock, version, 400, "400 Bad Request");
        return;
      }
      req.body = std::move(parser.get().body());
      req.ctx = Context::background().withDoneProbe([fd] { return clientGone(fd); });

      SocketSink sink(sock, version, keepAlive);
      Response res(&sink, lower(req.method) == "head");
      try {
        router.serve(req, res);
      } catch (const std::exception& e) {
        log::printf("http: panic serving {}: {}", req.path, e.what());
        if (!res.streaming()) res.text(500, "Internal Server Error");
      }
      req.ctx.cancel();
      if (!res.complete() || !sink.keepAlive()) break;
    }
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
};

Server::Server(const Router& router, int port) : impl_(std::make_unique<Impl>(router, port)) {}
Server::~Server() = default;

Status Server::serve(int listenFd) {
  beast::error_code ec;
  {
    std::lock_guard lock(impl_->acceptorMu);
    impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->ioc);
    impl_->acceptor->assign(tcp::v4(), listenFd, ec);
    if (ec) return fail(Error("serve: " + ec.message()));
    // Closed before serving began: accept would wait forever.
    if (impl_->closed) {
      impl_->acceptor->close(ec);
      return {};
    }
  }
  for (;;) {
    tcp::socket sock(impl_->ioc);
    impl_->acceptor->accept(sock, ec);
    if (impl_->closed) {
      // The port is let go at once: another program may be waiting to
      // listen on it.
      std::lock_guard lock(impl_->acceptorMu);
      impl_->acceptor->close(ec);
      return {};
    }
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return fail(Error("accept: " + ec.message()));
    }
    std::thread([impl = impl_.get(), s = std::move(sock)]() mutable {
      impl->session(std::move(s));
    }).detach();
  }
}

void Server::close() {
  std::lock_guard lock(impl_->acceptorMu);
  impl_->closed = true;
  if (impl_->acceptor) {
    beast::error_code ec;
    impl_->acceptor->cancel(ec);
    ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  }
}

}  // namespace quorvel::http
