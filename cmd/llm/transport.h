// HTTP(S) calls of the language-model clients, on the program's HTTP
// client (internal/httpclient). Every call:
//   - has one time limit, taken from the caller's Context deadline (a call
//     without one gets kMaxCallTime), which covers connecting, the request
//     and the whole reply; an expired limit is the bare kDeadlineExceeded;
//   - never follows a redirect (a bearer token must not travel to another
//     host): a 3xx is returned like any other status;
//   - verifies TLS certificates and host names, always; `caBundle` only
//     replaces the trusted roots for services whose chain is not in the
//     system's store;
//   - speaks only http and https, through no proxy, and keeps at most
//     kMaxReplyBody bytes of a reply.
// Failure texts never hold the request's secrets: each call names the
// secrets it carries and every text it returns has them replaced by "***".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::llm {

inline constexpr std::chrono::milliseconds kMaxCallTime{60000};
inline constexpr std::size_t kMaxReplyBody = 8u << 20;

struct HttpCall {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name;" sends an empty header
  std::string body;
  std::string caBundle;              // a PEM file of trusted roots, or "" for the system's
  std::vector<std::string> secrets;  // texts masked out of every failure
};

struct HttpReply {
  int status = 0;
  std::string statusLine;  // "401 Unauthorized" (the code alone when the server sent no reason)
  std::string body;
};

// One request. A reply of any status is a reply; failures are those of the
// connection, the time limit (kDeadlineExceeded), cancellation (kCanceled)
// and a reply larger than kMaxReplyBody.
Result<HttpReply> send(const Context& ctx, const HttpCall& call);

// `text` with every non-empty secret replaced by "***", and the value of any
// "Bearer" or "Basic" credential as well.
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

// `base` without trailing slashes, followed by `path`.
std::string joinURL(std::string_view base, std::string_view path);

}  // namespace quorvel::llm
