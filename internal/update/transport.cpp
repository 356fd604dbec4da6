/*
 * Performs one GET and passes the body to a sink piece by piece. httpGet checks the scheme and the
 * context, starts the exchange, and returns a status other than 200 as a plain result, leaving the
 * caller to judge it. For a 200 it loops over reads until an empty piece marks the end. Transfer
 * failures go through transferError, which puts the context's own error first and carries the
 * cut-body mark over to this module's kind.
 */
#include "internal/update/transport.h"

#include "core/json.h"
#include "internal/httpclient/httpclient.h"
#include "internal/update/errors.h"
#include "internal/update/url.h"

namespace quorvel::update {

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
  // A code outside the table still gets a text: 599 gives "599 status code 599".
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

  httpclient::Options opts;
  opts.redirects = httpclient::Redirects::Follow;
  opts.maxRedirects = 10;
  opts.proxy = httpclient::Proxy::FromEnvironment;
  opts.okBodyOnly = true;
  // The user agent is the only header of ours; curl's default Accept is
  // taken out.
  httpclient::Exchange ex(ctx, {.method = "GET", .url = url, .headers = {"User-Agent: " + userAgent, "Accept:"}, .body = {}},
                          opts);
  auto transferError = [&](const Error& err) -> Error {
    // An ended context may surface as some transport error, so its own error is returned instead;
    // callers can then tell a cancellation or a deadline by kind.
    if (ctx.done()) return ctx.err();
    Error e(err.message());
    // The new error keeps only the message, so the HTTP client's kind is replaced by kBodyCut of
    // this namespace, which FetchArchive looks for.
    if (is(err, httpclient::kBodyCut)) e.addKind(kBodyCut);
    return e;
  };
  if (auto st = ex.start(); !st) return fail(transferError(st.error()));
  // Such a reply is a value here, not an error, and the sink has not been called.
  if (ex.head().status != 200) return ex.head().status;
  for (;;) {
    auto piece = ex.read();
    if (!piece) return fail(transferError(piece.error()));
    if (piece->empty()) return 200;
    // Without a sink the body is read to its end and dropped.
    if (sink) {
      // The sink's error goes back as it is, not through transferError, so the kinds and text set
      // by the caller survive.
      if (auto st = sink(*piece); !st) return fail(st.error());
    }
  }
}

}  // namespace quorvel::update
