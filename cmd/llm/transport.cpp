#include "cmd/llm/transport.h"

#include <optional>

#include "internal/httpclient/httpclient.h"

namespace quorvel::llm {

namespace transport_detail {

// Failure texts in the words the fallback reads (see isNetworkError).
Error transferError(const Error& err, const std::string& method) {
  const std::string& detail = err.message();
  if (is(err, httpclient::kNoSuchHost)) return Error(method + ": dial tcp: lookup: no such host (" + detail + ")");
  if (is(err, httpclient::kConnectFailed))
    return Error(method + ": dial tcp: connection refused (" + detail + ")");
  if (is(err, httpclient::kConnectionLost))
    return Error(method + ": connection reset: network failure (" + detail + ")");
  return Error(method + ": " + detail);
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
  const std::string method = call.method == "GET" ? "Get" : "Post";
  httpclient::Options opts;
  opts.maxBody = kMaxReplyBody;
  opts.caBundle = call.caBundle;
  opts.decompress = true;
  httpclient::Request req{.method = "GET", .url = call.url, .headers = call.headers, .body = {}};
  if (call.method != "GET") {
    req.method = "POST";
    req.body = call.body;
  }
  auto reply = httpclient::fetch(ctx.withTimeout(kMaxCallTime), std::move(req), opts);
  std::optional<Error> err;
  if (!reply) err = reply.error();
  else if (reply->readError) err = reply->readError;
  if (err) {
    if (is(*err, kDeadlineExceeded) || is(*err, httpclient::kConnectTimeout)) return fail(Error(kDeadlineExceeded));
    if (is(*err, kCanceled)) return fail(*err);
    if (is(*err, httpclient::kBodyTooLarge)) return fail(Error(method + ": response body too large"));
    return fail(Error(maskSecrets(transferError(*err, method).message(), call.secrets)));
  }
  HttpReply out;
  out.status = reply->head.status;
  out.statusLine = std::to_string(out.status) + (reply->head.reason.empty() ? "" : " " + reply->head.reason);
  out.body = std::move(reply->body);
  return out;
}

}  // namespace quorvel::llm
