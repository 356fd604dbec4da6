#include "internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace quorvel::httpclient {

const ErrorKind kConnectTimeout{"connect timed out"};
const ErrorKind kIdle{"no data moved"};
const ErrorKind kBodyTooLarge{"response body too large"};
const ErrorKind kAddressRefused{"address not allowed"};
const ErrorKind kNoSuchHost{"no such host"};
const ErrorKind kConnectFailed{"connection failed"};
const ErrorKind kConnectionLost{"connection lost"};
const ErrorKind kCertificate{"certificate not verified"};
const ErrorKind kBodyCut{"body cut short"};

namespace client_detail {

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

// The value of `line` when it is the header `name` (given with its colon).
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return std::nullopt;
  return trimmed(line.substr(name.size()));
}

std::string addressText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  else if (a->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace client_detail

struct Exchange::State {
  Context ctx;
  Request request;
  Options options;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Head parsing;             // the head being read
  bool parsingEnded = false;  // its blank line came
  Head head;                // the final one
  bool headFinal = false;

  std::string buf;
  std::size_t pos = 0;
  std::size_t bodyBytes = 0;
  bool tooLarge = false;
  bool stoppedAtHead = false;
  std::string refused;
  std::optional<Error> stop;  // why we ended the transfer ourselves
  bool started = false;
  bool begun = false;
  bool done = false;
  // A streamed body: the piece being taken, whether the read callback
  // paused for want of one, and whether the body has ended.
  std::string_view piece;
  bool readPaused = false;
  bool bodyEnded = false;
  CURLcode result = CURLE_OK;
  Context::Clock::time_point lastActivity{};
  curl_off_t lastDown = 0, lastUp = 0;

  // A 3xx with a Location that curl goes on to follow is not the final
  // response.
  bool followedNext() const {
    return options.redirects == Redirects::Follow && parsing.status >= 300 && parsing.status < 400 &&
           parsing.status != 304 && !parsing.location.empty();
  }

  void finalize() {
    head = parsing;
    headFinal = true;
    head.redirectURL = resolved(head.location);
  }

  // `location` against the address asked, the way curl resolves a redirect
  // (curl's own answer only exists once the transfer has ended).
  std::string resolved(const std::string& location) const {
    if (location.empty()) return {};
    char* from = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &from) != CURLE_OK || !from) return {};
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    char* out = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, from, 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK)
      return {};
    std::string to = out;
    curl_free(out);
    return to;
  }

  // Why the transfer must end now, if it must.
  std::optional<Error> mustStop() const {
    if (ctx.done()) return ctx.err();
    if (options.idle && Context::Clock::now() - lastActivity >= *options.idle)
      return Error(kIdle).rewrap("no data moved for " + std::to_string(options.idle->count()) + " ms");
    return std::nullopt;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    std::string_view line(data, size * n);
    s->lastActivity = Context::Clock::now();
    if (line.starts_with("HTTP/")) {
      s->parsing = Head{};
      s->parsingEnded = false;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        s->parsing.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
        s->parsing.reason = std::string(client_detail::trimmed(rest.size() > 3 ? rest.substr(3) : std::string_view()));
      }
    } else if (line == "\r\n" || line == "\n") {
      s->parsingEnded = true;
      if (s->parsing.status >= 200 && !s->followedNext()) s->finalize();
    } else if (auto v = client_detail::headerValue(line, "content-type:")) {
      s->parsing.contentType = std::string(*v);
    } else if (auto v = client_detail::headerValue(line, "location:")) {
      s->parsing.location = std::string(*v);
    }
    return size * n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    const std::size_t len = size * n;
    s->lastActivity = Context::Clock::now();
    if (!s->headFinal) return len;  // the body of a redirect being followed
    if (s->options.okBodyOnly && s->head.status != 200) {
      s->stoppedAtHead = true;
      return 0;
    }
    if (s->options.maxBody && s->bodyBytes + len > s->options.maxBody) {
      s->buf.append(data, s->options.maxBody - s->bodyBytes);
      s->bodyBytes = s->options.maxBody;
      s->tooLarge = true;
      return 0;
    }
    s->buf.append(data, len);
    s->bodyBytes += len;
    return len;
  }

  static std::size_t onRead(char* out, std::size_t size, std::size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    if (!s->piece.empty()) {
      std::size_t len = std::min(size * n, s->piece.size());
      std::copy_n(s->piece.data(), len, out);
      s->piece.remove_prefix(len);
      return len;
    }
    if (s->bodyEnded) return 0;
    s->readPaused = true;
    return CURL_READFUNC_PAUSE;
  }

  // Lets curl read again after it paused for want of body.
  void resumeRead() {
    if (!readPaused) return;
    readPaused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  // Curl calls this at least once a second while a transfer waits, so the
  // idle limit holds even inside a long poll.
  static int onProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* s = static_cast<State*>(p);
    if (dlnow != s->lastDown || ulnow != s->lastUp) {
      s->lastDown = dlnow;
      s->lastUp = ulnow;
      s->lastActivity = Context::Clock::now();
    }
    if (auto why = s->mustStop()) {
      s->stop = std::move(why);
      return 1;
    }
    return 0;
  }

  static curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
    auto* s = static_cast<State*>(p);
    if (s->options.refuseAddress && s->options.refuseAddress(&a->addr)) {
      s->refused = client_detail::addressText(&a->addr);
      return CURL_SOCKET_BAD;
    }
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  Status begin() {
    begun = true;
    client_detail::ensureCurl();
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) return fail(Error("cannot start an HTTP request"));
    CURL* c = easy;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.redirects == Redirects::Follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caBundle.c_str());
    if (options.proxy == Proxy::None) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    if (options.decompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // The deadline itself is kept by pump(), so that running out of it
    // always reads as the Context's error.
    if (auto connect = options.connectTimeout) {
      if (auto d = ctx.deadline())
        connect = std::min(*connect, std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now()));
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(connect->count())));
    }
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    if (request.streamBody) {
      // No wait for a "100 Continue" that some servers never send.
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      headers = curl_slist_append(headers, "Expect:");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (request.streamBody) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(c, CURLOPT_READDATA, this);
    } else if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (options.basicAuth) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERNAME, options.basicAuth->first.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, options.basicAuth->second.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_multi_add_handle(multi, c);
    lastActivity = Context::Clock::now();
    return {};
  }

  // Runs the transfer until `ready` holds or it ends.
  template <class Ready>
  void pump(Ready ready) {
    while (!done && !ready()) {
      if (auto why = mustStop()) {
        stop = std::move(why);
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        stop = Error(curl_multi_strerror(mc));
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done || ready()) break;
      auto wait = options.pollInterval;
      if (auto d = ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
        wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // A redirect curl chose not to follow (the last of its kind) is the answer.
    if (done && !headFinal && parsingEnded && parsing.status >= 200 && result == CURLE_OK) finalize();
  }

  // The failure that ended the transfer, if any.
  std::optional<Error> failure() const {
    if (stop) return stop;
    if (!refused.empty()) return Error(kAddressRefused).rewrap(refused);
    if (tooLarge)
      return Error(kBodyTooLarge).rewrap("response body too large (over " + std::to_string(options.maxBody) +
                                         " bytes)");
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && stoppedAtHead)) return std::nullopt;
    const std::string detail = *errbuf ? errbuf : curl_easy_strerror(result);
    switch (result) {
      case CURLE_ABORTED_BY_CALLBACK:
        return ctx.done() ? ctx.err() : Error(kCanceled);
      case CURLE_OPERATION_TIMEDOUT:
        return ctx.done() ? ctx.err() : Error(kConnectTimeout).rewrap(detail);
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error(kNoSuchHost).rewrap(detail);
      case CURLE_COULDNT_CONNECT:
        return Error(kConnectFailed).rewrap(detail);
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return Error(kConnectionLost).rewrap(detail);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CONNECT_ERROR:
        return Error(kCertificate).rewrap(detail);
      case CURLE_PARTIAL_FILE:
        return Error(kBodyCut).rewrap(detail);
      default:
        return Error(detail);
    }
  }

  ~State() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

Exchange::Exchange(const Context& ctx, Request request, Options options) : s_(std::make_unique<State>()) {
  s_->ctx = ctx;
  s_->request = std::move(request);
  s_->options = std::move(options);
}

Exchange::~Exchange() = default;

Status Exchange::send(std::string_view piece) {
  if (!s_->request.streamBody) return fail(Error("the body of this HTTP request is not streamed"));
  if (s_->started) return fail(Error("the body of an HTTP request ends when it is started"));
  if (piece.empty() || s_->done) return {};
  if (!s_->begun) {
    if (s_->ctx.done()) return fail(s_->ctx.err());
    if (auto st = s_->begin(); !st) return st;
  }
  // The time spent making the piece is not the server's silence.
  s_->lastActivity = Context::Clock::now();
  s_->piece = piece;
  s_->resumeRead();
  s_->pump([&] { return s_->piece.empty(); });
  s_->piece = {};
  if (s_->done)
    if (auto f = s_->failure()) return fail(*f);
  return {};
}

Status Exchange::start() {
  if (s_->started) return fail(Error("an HTTP exchange is started once"));
  s_->started = true;
  if (s_->ctx.done()) return fail(s_->ctx.err());
  if (!s_->begun)
    if (auto st = s_->begin(); !st) return st;
  if (s_->request.streamBody) {
    s_->bodyEnded = true;
    s_->lastActivity = Context::Clock::now();
    s_->resumeRead();
  }
  s_->pump([&] { return s_->headFinal; });
  if (s_->headFinal) return {};
  if (auto f = s_->failure()) return fail(*f);
  return fail(Error(kConnectionLost).rewrap("the server closed the connection without a response"));
}

const Head& Exchange::head() const { return s_->head; }

Result<std::string> Exchange::read(std::size_t max) {
  if (!s_->headFinal) return fail(Error("no response to read"));
  s_->pump([&] { return s_->pos < s_->buf.size(); });
  if (s_->pos < s_->buf.size()) {
    std::size_t n = std::min(max, s_->buf.size() - s_->pos);
    std::string out = s_->buf.substr(s_->pos, n);
    s_->pos += n;
    if (s_->pos == s_->buf.size()) {
      s_->buf.clear();
      s_->pos = 0;
    }
    return out;
  }
  if (auto f = s_->failure()) return fail(*f);
  return std::string();
}

void Exchange::relimit(const Context& ctx, std::optional<std::chrono::milliseconds> idle) {
  s_->ctx = ctx;
  s_->options.idle = idle;
  s_->lastActivity = Context::Clock::now();
}

std::string Exchange::primaryIP() const {
  char* ip = nullptr;
  if (s_->easy && curl_easy_getinfo(s_->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) return ip;
  return {};
}

Result<Reply> fetch(const Context& ctx, Request request, Options options) {
  Exchange ex(ctx, std::move(request), std::move(options));
  if (auto st = ex.start(); !st) return fail(st.error());
  Reply reply;
  reply.head = ex.head();
  for (;;) {
    auto piece = ex.read();
    if (!piece) {
      reply.readError = piece.error();
      break;
    }
    if (piece->empty()) break;
    reply.body += *piece;
  }
  return reply;
}

}  // namespace quorvel::httpclient
