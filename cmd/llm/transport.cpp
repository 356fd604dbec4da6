#include "cmd/llm/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace quorvel::llm {

namespace transport_detail {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  HttpReply reply;
  bool tooLarge = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
      rest.remove_suffix(1);
    t->reply.statusLine = std::string(rest);
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  if (t->reply.body.size() + len > kMaxReplyBody) {
    t->tooLarge = true;
    return 0;
  }
  t->reply.body.append(data, len);
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->done() ? 1 : 0;
}

// Failure texts in the words the fallback reads (see isNetworkError).
Error transferError(CURLcode rc, const char* errbuf, const std::string& method) {
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(method + ": dial tcp: lookup: no such host (" + detail + ")");
    case CURLE_COULDNT_CONNECT:
      return Error(method + ": dial tcp: connection refused (" + detail + ")");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Error(method + ": connection reset: network failure (" + detail + ")");
    default:
      return Error(method + ": " + detail);
  }
}

}  // namespace transport_detail

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
      text.replace(at, s.size(), "***");
  }
  for (std::string_view scheme : {"Bearer ", "Basic ", "bearer ", "basic "}) {
    for (std::size_t at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at + 1)) {
      std::size_t from = at + scheme.size();
      std::size_t to = from;
      // The credential characters of RFC 6750's token68.
      auto credential = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
      };
      while (to < text.size() && credential(text[to])) ++to;
      if (to > from) text.replace(from, to - from, "***");
    }
  }
  return text;
}

std::string joinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<HttpReply> send(const Context& ctx, const HttpCall& call) {
  using namespace transport_detail;
  globalInit();
  const std::string method = call.method == "GET" ? "Get" : "Post";
  if (ctx.done()) return fail(ctx.err());
  auto limit = kMaxCallTime;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(Error(kDeadlineExceeded));
    limit = std::min(limit, left);
  }
  CURL* c = curl_easy_init();
  if (!c) return fail(Error(method + ": cannot start an HTTP request"));
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  Transfer t;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long ms = static_cast<long>(std::max<std::int64_t>(1, limit.count()));
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!call.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, call.caBundle.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (call.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(list);
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error(kDeadlineExceeded));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(ctx.done() ? ctx.err() : Error(kCanceled));
  if (t.tooLarge) return fail(Error(method + ": response body too large"));
  if (rc != CURLE_OK) {
    Error e = transferError(rc, errbuf, method);
    return fail(Error(maskSecrets(e.message(), call.secrets)));
  }
  t.reply.status = static_cast<int>(status);
  if (t.reply.statusLine.empty()) t.reply.statusLine = std::to_string(status);
  return std::move(t.reply);
}

}  // namespace quorvel::llm
