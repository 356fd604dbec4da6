#include "internal/update/transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "internal/update/errors.h"
#include "internal/update/url.h"

namespace quorvel::update {

namespace {

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const BodySink* sink = nullptr;
  int status = 0;                // of the response whose head was read last
  bool refusedStatus = false;    // a final reply other than 200: its body is not wanted
  std::optional<Error> sinkError;
};

// The status line starts every response head (redirects included).
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->status >= 300 && t->status < 400) return len;  // a redirect's own body
  if (t->status != 200) {
    t->refusedStatus = true;
    return 0;
  }
  if (t->sink && *t->sink) {
    if (auto st = (*t->sink)(std::string_view(data, len)); !st) {
      t->sinkError = st.error();
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string statusText(int code) {
  static const std::pair<int, const char*> table[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(code);
  for (const auto& [c, text] : table)
    if (c == code) return out + " " + text;
  return out + " status code " + std::to_string(code);
}

std::string userAgentFor(std::string_view version) { return "quorvel.editor/" + std::string(version); }

Result<int> httpGet(const Context& ctx, const std::string& url, const std::string& userAgent,
                    const BodySink& sink) {
  // The scheme is checked before anything is sent: curl would guess one for
  // an address without it, and must never open anything but http(s).
  auto parsed = parseURL(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail(Error("unsupported protocol scheme " + quote(parsed->scheme)));
  if (ctx.done()) return fail(ctx.err());
  ensureCurl();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return fail(Error("cannot create a transfer"));
  const std::string agent = "User-Agent: " + userAgent;
  // The user agent is the only header of ours; curl's default Accept is
  // taken out.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(curl_slist_append(nullptr, agent.c_str()), "Accept:"), curl_slist_free_all);

  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_multi_add_handle(multi.get(), c);

  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), c);
      return fail(Error(curl_multi_strerror(mc)));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (ctx.done()) {
      curl_multi_remove_handle(multi.get(), c);
      return fail(ctx.err());
    }
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);

  if (t.sinkError) return fail(*t.sinkError);
  if (t.refusedStatus) return t.status;
  if (rc != CURLE_OK) {
    if (ctx.done()) return fail(ctx.err());
    Error e(*errbuf ? errbuf : curl_easy_strerror(rc));
    if (rc == CURLE_PARTIAL_FILE) e.addKind(kBodyCut);
    return fail(e);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

}  // namespace quorvel::update
