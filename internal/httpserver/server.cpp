#include "internal/httpserver/server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <optional>
#include <list>
#include <span>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "internal/platform/platform.h"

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

using Clock = std::chrono::steady_clock;

// The bytes of a reply head: status line, fields and the blank line.
std::string headBytes(const bhttp::response_header<>& head) {
  bhttp::fields::writer fr{head, head.version(), head.result_int()};
  const auto buffers = fr.get();
  std::string out(beast::buffer_bytes(buffers), '\0');
  asio::buffer_copy(asio::buffer(out), buffers);
  return out;
}

// How a transfer that waits on the client moves, told to the connection
// table: a connection that stops moving while the server waits on it may
// have to make room.
class ClientProgress {
 public:
  virtual ~ClientProgress() = default;
  // The server starts waiting on the client; `total` counts the bytes moved
  // so far (on any scale: only differences count).
  virtual void begin(std::int64_t total) = 0;
  virtual void moved(std::int64_t total) = 0;
  virtual void end() = 0;
};

// Bytes sent on `fd` that the client has not acknowledged yet.
std::int64_t unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// Sends every byte of `parts` in as few calls as the socket takes. While the
// socket's buffer is full it waits, telling `progress` at least once a
// second how many bytes the client has acknowledged: what was sent less
// what is still queued. `sent` counts the bytes sent on the socket.
bool sendFully(int fd, std::span<iovec> parts, ClientProgress& progress, std::int64_t& sent) {
  bool waiting = false;
  struct End {
    ClientProgress& p;
    bool& waiting;
    ~End() {
      if (waiting) p.end();
    }
  } end{progress, waiting};
  while (!parts.empty()) {
    if (parts.front().iov_len == 0) {
      parts = parts.subspan(1);
      continue;
    }
    msghdr m{};
    m.msg_iov = parts.data();
    m.msg_iovlen = std::min<std::size_t>(parts.size(), IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (n > 0) {
      sent += n;
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t take = std::min(left, parts.front().iov_len);
        parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + take;
        parts.front().iov_len -= take;
        left -= take;
        if (parts.front().iov_len == 0) parts = parts.subspan(1);
      }
      if (waiting) progress.moved(sent - unacknowledged(fd));
      continue;
    }
    if (!waiting) {
      waiting = true;
      progress.begin(sent - unacknowledged(fd));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
    progress.moved(sent - unacknowledged(fd));
  }
  return true;
}

iovec bytesAt(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

// Writes the reply head and body onto the socket, chunked when asked. A
// reply known whole goes out in one gathered write, so that no part of it
// waits for the client's acknowledgement of another.
class SocketSink : public ReplySink {
 public:
  SocketSink(tcp::socket& sock, unsigned version, bool keepAlive, std::function<void()> onStream,
             ClientProgress& progress)
      : fd_(sock.native_handle()),
        version_(version),
        keepAlive_(keepAlive),
        onStream_(std::move(onStream)),
        progress_(progress) {}

  bool sendHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                std::optional<std::uint64_t> contentLength) override {
    // Called while the handler still runs: the answer is a stream.
    if (onStream_) onStream_();
    const std::string bytes = head(status, headers, contentLength);
    std::array<iovec, 1> parts = {bytesAt(bytes)};
    return send(parts);
  }

  bool sendAll(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body) override {
    const std::string bytes = head(status, headers, body.size());
    std::array<iovec, 2> parts = {bytesAt(bytes), bytesAt(body)};
    return send(parts);
  }

  bool sendBody(std::string_view bytes) override {
    if (!chunked_) {
      std::array<iovec, 1> parts = {bytesAt(bytes)};
      return send(parts);
    }
    if (bytes.empty()) return true;  // an empty chunk would end the body
    char size[24];
    const auto sizeEnd = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16).ptr;
    std::memcpy(sizeEnd, "\r\n", 2);
    std::array<iovec, 3> parts = {bytesAt(std::string_view(size, sizeEnd + 2)), bytesAt(bytes),
                                  bytesAt("\r\n")};
    return send(parts);
  }

  bool finish() override {
    if (!chunked_) return true;
    std::array<iovec, 1> parts = {bytesAt("0\r\n\r\n")};
    return send(parts);
  }

  bool keepAlive() const { return keepAlive_; }
  // A server that stops taking requests answers with "Connection: close".
  void endAfterReply() { keepAlive_ = false; }

 private:
  std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::optional<std::uint64_t> contentLength) {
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
    return headBytes(head.base());
  }

  static std::string httpDate() {
    char buf[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  template <std::size_t N>
  bool send(std::array<iovec, N>& parts) {
    return sendFully(fd_, parts, progress_, sent_);
  }

  int fd_;
  unsigned version_;
  bool keepAlive_;
  std::function<void()> onStream_;
  ClientProgress& progress_;
  std::int64_t sent_ = 0;
  bool chunked_ = false;
  bool raw_ = false;
};

// The throwing read_some that Beast's stream concept asks for besides the
// one with an error code, which `Stream` has.
template <class Stream>
struct ThrowingRead {
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = static_cast<Stream*>(this)->read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

// The socket as Beast reads a request head from it: every read first waits
// for data until the deadline, and fails with timed_out after it. An idle
// kept-alive connection gets the idle limit for its first byte, then the
// head deadline from that byte on.
class HeadReader : public ThrowingRead<HeadReader> {
 public:
  using ThrowingRead::read_some;
  // `afterFirstByte` zero: the deadline stays.
  HeadReader(tcp::socket& sock, Clock::time_point deadline, Clock::duration afterFirstByte)
      : sock_(sock), deadline_(deadline), afterFirstByte_(afterFirstByte) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    const int fd = sock_.native_handle();
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
    }
    const std::size_t n = sock_.read_some(buffers, ec);
    if (n > 0 && afterFirstByte_.count() > 0) {
      deadline_ = Clock::now() + afterFirstByte_;
      afterFirstByte_ = Clock::duration::zero();
    }
    return n;
  }

 private:
  tcp::socket& sock_;
  Clock::time_point deadline_;
  Clock::duration afterFirstByte_;
};

// The socket as Beast reads a request body from it: no deadline, but every
// byte received is counted as the client's progress.
class BodyReader : public ThrowingRead<BodyReader> {
 public:
  using ThrowingRead::read_some;
  BodyReader(tcp::socket& sock, ClientProgress& progress) : sock_(sock), progress_(progress) {
    progress_.begin(0);
  }
  ~BodyReader() { progress_.end(); }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    const std::size_t n = sock_.read_some(buffers, ec);
    received_ += static_cast<std::int64_t>(n);
    progress_.moved(received_);
    return n;
  }

 private:
  tcp::socket& sock_;
  ClientProgress& progress_;
  std::int64_t received_ = 0;
};

// A short answer of the server's own (a refusal, the go-ahead for a body).
// It goes out as every answer does, without blocking and counted as the
// client's progress: earlier answers the client never read may have filled
// the socket's buffer, and a blocking write would then hold the connection's
// place for good, where no stalled answer can be made to give it up.
bool writeShort(tcp::socket& sock, ClientProgress& progress, const bhttp::response_header<>& head,
                std::string_view body = {}) {
  const std::string headText = headBytes(head);
  std::array<iovec, 2> parts = {bytesAt(headText), bytesAt(body)};
  std::int64_t sent = 0;
  return sendFully(sock.native_handle(), parts, progress, sent);
}

void writeSimple(tcp::socket& sock, ClientProgress& progress, unsigned version, int status,
                 std::string_view text) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  (void)writeShort(sock, progress, res.base(), res.body());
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
  ServerLimits limits;
  asio::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::mutex acceptorMu;  // orders close() against serve() setting up
  std::atomic<bool> closed{false};

  // One open connection. Its fd stays open until the connection's thread
  // removed the entry, so shutting it down under connMu never reaches
  // another socket that took the same number.
  struct Conn {
    int fd = -1;
    bool waiting = true;   // waiting for a request head (new or kept alive)
    bool evicted = false;  // shut down by the server
    bool streaming = false;  // the answer's head went out while its handler runs
    bool onClient = false;   // waits on the client for a body or an answer's bytes
    // When it began waiting for a head, or, while it waits on the client,
    // when it last moved the least a transfer must move in its window.
    Clock::time_point since;
    std::optional<Context> ctx;  // the request being answered
  };
  using ConnIt = std::list<Conn>::iterator;
  std::mutex connMu;
  std::condition_variable connGone;
  std::list<Conn> conns;
  std::size_t live = 0;  // entries not evicted
  // Connection threads not yet ended. A thread still closes its socket (in
  // the io_context) after its entry left `conns`, so only this reaching zero
  // tells that none of them touches the server any more.
  std::size_t threads = 0;

  Impl(const Router& r, int p, ServerLimits l) : router(r), port(p), limits(l) {}

  static void evictLocked(Conn& c) {
    c.evicted = true;
    if (c.ctx) c.ctx->cancel();
    if (c.onClient) {
      // An answer its client stopped reading would otherwise stay queued in
      // the system after the close, waiting for a window that never opens:
      // the connection is reset instead.
      const linger reset{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // Takes a new connection in, making room at the bound by closing the one
  // that has made no use of its place for longest: waiting for a request, or
  // stalled on its client for a whole window; nothing when every connection
  // is answering or moving (or the server is closed).
  std::optional<ConnIt> admit(int fd, Clock::time_point accepted) {
    std::lock_guard lock(connMu);
    if (closed) return std::nullopt;
    if (live >= limits.maxConnections) {
      Conn* oldest = nullptr;
      for (auto& c : conns) {
        if (c.evicted) continue;
        const bool stalled = c.onClient && accepted - c.since >= limits.progressWindow;
        if ((c.waiting || stalled) && (!oldest || c.since < oldest->since)) oldest = &c;
      }
      if (!oldest) return std::nullopt;
      evictLocked(*oldest);
      --live;
    }
    conns.push_back(Conn{fd, true, false, false, false, accepted, std::nullopt});
    ++live;
    return std::prev(conns.end());
  }

  // A connection's progress while it waits on its client.
  class ConnProgress : public ClientProgress {
   public:
    ConnProgress(Impl& impl, ConnIt conn) : impl_(impl), conn_(conn) {}
    void begin(std::int64_t total) override {
      mark_ = total;
      std::lock_guard lock(impl_.connMu);
      conn_->onClient = true;
      conn_->since = Clock::now();
    }
    void moved(std::int64_t total) override {
      if (total - mark_ < static_cast<std::int64_t>(impl_.limits.minProgressBytes)) return;
      mark_ = total;
      std::lock_guard lock(impl_.connMu);
      conn_->since = Clock::now();
    }
    void end() override {
      std::lock_guard lock(impl_.connMu);
      conn_->onClient = false;
    }

   private:
    Impl& impl_;
    ConnIt conn_;
    std::int64_t mark_ = 0;
  };

  void forget(ConnIt it) {
    std::lock_guard lock(connMu);
    if (!it->evicted) --live;
    conns.erase(it);
  }

  void threadStarts() {
    std::lock_guard lock(connMu);
    ++threads;
  }

  // The last thing a connection thread does with the server.
  void threadEnded() {
    {
      std::lock_guard lock(connMu);
      --threads;
      connGone.notify_all();
    }
    platform::releaseFreedMemorySoon();
  }

  // The connection waits for a request (the first one since the accept);
  // false when it is to end instead.
  bool beginWaiting(ConnIt it, bool first) {
    std::lock_guard lock(connMu);
    if (it->evicted || closed) return false;
    it->waiting = true;
    it->streaming = false;
    it->ctx.reset();
    if (!first) it->since = Clock::now();
    return true;
  }

  // A head was read (or reading failed); false when the connection was
  // closed meanwhile and the request must not run.
  bool endWaiting(ConnIt it) {
    std::lock_guard lock(connMu);
    it->waiting = false;
    return !it->evicted;
  }

  void answering(ConnIt it, const Context& ctx) {
    std::lock_guard lock(connMu);
    it->ctx = ctx;
  }

  void streaming(ConnIt it) {
    std::lock_guard lock(connMu);
    it->streaming = true;
  }

  // Beyond the bound with every connection answering: a short refusal,
  // written without waiting, then the connection is closed.
  static void refuse(tcp::socket& sock) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
    (void)::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ec;
    sock.close(ec);
  }

  void session(tcp::socket sock, ConnIt conn, Clock::time_point accepted) {
    beast::flat_buffer buf;
    std::string remote;
    {
      beast::error_code ec;
      auto ep = sock.remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    const int fd = sock.native_handle();
    ConnProgress progress(*this, conn);
    bool first = true;
    while (beginWaiting(conn, first)) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      {
        // The first head counts from the accept; a later one from its first
        // byte, after at most the idle limit without any.
        const bool idle = !first && buf.size() == 0;
        HeadReader reader(sock,
                          idle ? Clock::now() + limits.idleLimit
                               : (first ? accepted : Clock::now()) + limits.headDeadline,
                          idle ? Clock::duration(limits.headDeadline) : Clock::duration::zero());
        bhttp::read_header(reader, buf, parser, ec);
      }
      first = false;
      if (!endWaiting(conn)) break;
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::timed_out)
          writeSimple(sock, progress, 11, 400, "400 Bad Request");
        break;
      }
      auto& hdr = parser.get();
      Request req;
      req.method = std::string(hdr.method_string());
      req.target = std::string(hdr.target());
      std::string_view target = req.target;
      auto qpos = target.find('?');
      auto decoded = unescape(target.substr(0, qpos), false);
      if (!decoded) {
        writeSimple(sock, progress, hdr.version(), 400, "400 Bad Request");
        break;
      }
      req.path = *decoded;
      if (qpos != std::string_view::npos) req.rawQuery = std::string(target.substr(qpos + 1));
      for (const auto& f : hdr) req.headers.emplace_back(f.name_string(), f.value());
      req.remoteAddr = remote;
      const unsigned version = hdr.version();
      const bool keepAlive = hdr.keep_alive();

      if (std::string why = crossSiteRefusal(req, port); !why.empty()) {
        writeSimple(sock, progress, version, 403, why);
        lingerClose(sock);
        break;
      }

      const std::size_t limit = router.bodyLimit(req.method, req.path);
      // The parser checked Content-Length while reading the head, before the
      // route was known: check it against the route's limit here. Chunked
      // bodies are counted against the limit as they arrive.
      if (auto length = parser.content_length(); length && *length > limit) {
        writeSimple(sock, progress, version, 413, "http: request body too large");
        lingerClose(sock);
        break;
      }
      parser.body_limit(limit);
      if (lower(req.header("Expect")) == "100-continue") {
        const bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        if (!writeShort(sock, progress, cont.base())) break;
      }
      // The body has no deadline: an upload may take as long as it takes
      // while it keeps moving.
      {
        BodyReader reader(sock, progress);
        bhttp::read(reader, buf, parser, ec);
      }
      if (ec == bhttp::error::body_limit) {
        writeSimple(sock, progress, version, 413, "http: request body too large");
        lingerClose(sock);
        break;
      }
      if (ec) {
        writeSimple(sock, progress, version, 400, "400 Bad Request");
        break;
      }
      req.body = std::move(parser.get().body());
      req.ctx = Context::background().withDoneProbe([fd] { return clientGone(fd); }).withCancel();
      answering(conn, req.ctx);

      SocketSink sink(sock, version, keepAlive, [this, conn] { streaming(conn); }, progress);
      if (closed) sink.endAfterReply();
      Response res(&sink, lower(req.method) == "head");
      try {
        router.serve(req, res);
      } catch (const std::exception& e) {
        log::printf("http: panic serving {}: {}", req.path, e.what());
        if (!res.streaming()) res.text(500, "Internal Server Error");
      }
      if (closed) sink.endAfterReply();
      req.ctx.cancel();
      // What a burst of requests freed goes back to the system once it is
      // over; the allocator would keep the peak otherwise.
      platform::releaseFreedMemorySoon();
      if (!res.complete() || !sink.keepAlive()) break;
    }
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    forget(conn);
  }
};

Server::Server(const Router& router, int port, ServerLimits limits)
    : impl_(std::make_unique<Impl>(router, port, limits)) {}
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
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return fail(Error("accept: " + ec.message()));
    }
    const auto accepted = Clock::now();
    // Small replies and stream events go out at once instead of waiting for
    // the acknowledgement of what went before.
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = impl_->admit(sock.native_handle(), accepted);
    if (!conn) {
      Impl::refuse(sock);
      continue;
    }
    // Held here until the thread runs, so that a connection without a thread
    // leaves the table before its socket closes.
    auto owned = std::make_unique<tcp::socket>(std::move(sock));
    impl_->threadStarts();
    try {
      std::thread([impl = impl_.get(), s = owned.get(), c = *conn, accepted] {
        {
          std::unique_ptr<tcp::socket> mine(s);
          impl->session(std::move(*mine), c, accepted);
        }
        impl->threadEnded();
      }).detach();
      (void)owned.release();
    } catch (const std::system_error& e) {
      // No thread to be had: this connection is dropped, the listener goes on.
      log::printf("http: cannot serve a connection: {}", e.what());
      impl_->forget(*conn);
      impl_->threadEnded();
    }
  }
}

void Server::close() {
  {
    std::lock_guard lock(impl_->acceptorMu);
    impl_->closed = true;
    if (impl_->acceptor) {
      beast::error_code ec;
      impl_->acceptor->cancel(ec);
      ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    }
  }
  std::lock_guard lock(impl_->connMu);
  for (auto& c : impl_->conns)
    if (c.waiting && !c.evicted) {
      Impl::evictLocked(c);
      --impl_->live;
    }
}

bool Server::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->connMu);
  for (auto& c : impl_->conns)
    if (c.streaming && c.ctx) c.ctx->cancel();
  return impl_->connGone.wait_until(lock, deadline, [&] { return impl_->threads == 0; });
}

}  // namespace quorvel::http
