#include "internal/webfetch/webfetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <strings.h>

#include <cstring>
#include <mutex>

namespace quorvel::webfetch {

const ErrorKind kAddressRefused{"address not allowed"};
const ErrorKind kTooManyRedirects{"too many redirects"};
const ErrorKind kBodyTooLarge{"response body too large"};
const ErrorKind kUnsupportedScheme{"unsupported protocol scheme"};

namespace fetch_detail {

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool v4Restricted(std::uint32_t hostOrder, bool allowLoopback) {
  if ((hostOrder >> 24) == 127) return !allowLoopback;    // loopback
  if ((hostOrder >> 24) == 0) return true;                // "this network", 0.0.0.0
  if ((hostOrder >> 16) == 0xA9FE) return true;           // 169.254/16 link-local
  return false;
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// One of this machine's interface addresses (loopback ones are judged above).
bool isOwnAddress(const sockaddr* addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: refuse
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next)
    if (i->ifa_addr && sameAddress(i->ifa_addr, addr)) own = true;
  ::freeifaddrs(list);
  return own;
}

std::string addressText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  else if (a->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

struct Transfer {
  const Context* ctx = nullptr;
  bool restricted = false;
  bool allowLoopback = false;
  std::size_t maxBody = 0;
  std::string refusedAddress;
  int status = 0;
  std::string reason;
  bool headDone = false;
  bool tooLarge = false;
  std::string location;
  std::string body;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headDone = false;
    t->location.clear();
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      t->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      std::string_view reason = rest.size() > 3 ? rest.substr(3) : std::string_view();
      while (!reason.empty() && (reason.front() == ' ')) reason.remove_prefix(1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
        reason.remove_suffix(1);
      t->reason = std::string(reason);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->headDone = true;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->location = std::string(v);
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  if (t->status != 200) return 0;  // redirects and failures: the body is not wanted
  if (t->body.size() + len > t->maxBody) {
    t->body.append(data, t->maxBody - t->body.size());
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(p);
  if (t->restricted && IsRestrictedAddress(&a->addr, t->allowLoopback)) {
    t->refusedAddress = addressText(&a->addr);
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->done() ? 1 : 0;
}

const char* reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string originOf(const URLParts& u) {
  return u.scheme + "://" + u.host + ":" + std::to_string(u.port);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error getError(const std::string& url, const Error& cause) {
  return cause.rewrap("Get \"" + url + "\": " + cause.message());
}

}  // namespace fetch_detail

bool IsRestrictedAddress(const sockaddr* addr, bool allowLoopback) {
  using fetch_detail::v4Restricted;
  if (!addr) return true;
  if (addr->sa_family == AF_INET) {
    std::uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    if ((v >> 24) == 127) return !allowLoopback;
    if (v4Restricted(v, allowLoopback)) return true;
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return !allowLoopback;
    if (IN6_IS_ADDR_UNSPECIFIED(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6) || IN6_IS_ADDR_V4COMPAT(&a6)) {
      std::uint32_t v;
      std::memcpy(&v, &a6.s6_addr[12], 4);
      sockaddr_in mapped{};
      mapped.sin_family = AF_INET;
      mapped.sin_addr.s_addr = v;
      return IsRestrictedAddress(reinterpret_cast<const sockaddr*>(&mapped), allowLoopback);
    }
  } else {
    return true;
  }
  return fetch_detail::isOwnAddress(addr);
}

bool IsRestrictedAddressText(const std::string& ip, bool allowLoopback) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return IsRestrictedAddress(reinterpret_cast<const sockaddr*>(&v4), allowLoopback);
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return IsRestrictedAddress(reinterpret_cast<const sockaddr*>(&v6), allowLoopback);
  }
  return false;
}

Client::Client(Limits limits) : limits_(limits) { fetch_detail::ensureCurl(); }

Result<Reply> Client::get(const Context& ctx, const std::string& startURL, const Headers& headers,
                          Origin origin) {
  using namespace fetch_detail;  // NOLINT: local helpers
  const auto deadline = Context::Clock::now() + limits_.timeout;
  const Context reqCtx = ctx.withDeadline(deadline);
  std::string url = startURL;
  for (int hop = 0;; ++hop) {
    std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https")
      return fail(getError(url, Error(kUnsupportedScheme).rewrap("unsupported protocol scheme \"" + scheme + "\"")));
    auto parts = ParseURL(url);
    if (!parts) return fail(getError(url, Error("invalid address")));
    if (reqCtx.done()) return fail(getError(parts->normalized, reqCtx.err()));

    bool userHop = origin == Origin::User && hop == 0;
    Transfer t;
    t.ctx = &reqCtx;
    t.maxBody = limits_.maxBody;
    t.allowLoopback = loopbackAllowedForTesting_;
    t.restricted = !userHop && !(userOriginLocal_ && originOf(*parts) == userOrigin_);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return fail(getError(url, Error("cannot create a transfer")));
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, curl_slist_free_all);
    char errbuf[CURL_ERROR_SIZE] = {};
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (auto d = ctx.deadline()) {
      auto r2 = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
      remaining = std::min(remaining, r2);
    }
    long ms = std::max<long>(1, static_cast<long>(remaining.count()));
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, parts->normalized.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // a proxy would hide the address connected to
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);

    if (userHop) {
      userOrigin_ = originOf(*parts);
      char* ip = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip)
        userOriginLocal_ = IsRestrictedAddressText(ip, false);
    }

    auto transferError = [&]() -> Error {
      if (!t.refusedAddress.empty())
        return Error(kAddressRefused).rewrap("dial " + t.refusedAddress + ": address not allowed");
      if (t.tooLarge) return Error(kBodyTooLarge).rewrap("response body too large (over " +
                                                         std::to_string(limits_.maxBody) + " bytes)");
      if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
        if (ctx.done()) return ctx.err();
        if (rc == CURLE_OPERATION_TIMEDOUT || reqCtx.done())
          return Error(kDeadlineExceeded).rewrap("timeout after " + std::to_string(limits_.timeout.count()) +
                                                 " ms: " + (*errbuf ? errbuf : curl_easy_strerror(rc)));
      }
      return Error(*errbuf ? errbuf : curl_easy_strerror(rc));
    };

    if (!t.headDone) return fail(getError(parts->normalized, transferError()));

    std::optional<std::string> next;
    if (isRedirect(t.status) && !t.location.empty()) next = ResolveReference(parts->normalized, t.location);
    if (next) {
      if (hop + 1 >= limits_.maxRequests)
          return fail(getError(*next, Error(kTooManyRedirects)));
      url = *next;
      continue;
    }

    Reply reply;
    reply.status = t.status;
    std::string reason = t.reason.empty() ? reasonPhrase(t.status) : t.reason;
    reply.statusText = std::to_string(t.status) + (reason.empty() ? "" : " " + reason);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) reply.contentType = ct;
    reply.url = parts->normalized;
    reply.body = std::move(t.body);
    if (rc != CURLE_OK && t.status == 200) reply.readError = transferError();
    return reply;
  }
}

}  // namespace quorvel::webfetch
