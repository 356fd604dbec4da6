// The program's one HTTP(S) client, on libcurl. The language models, the
// update channel, web capture and the git HTTP transport all talk to the
// network through it; each keeps its own rules as Options.
//
// What holds for every exchange, whatever its options:
//   - only http and https are spoken, on the first request and on every
//     redirect curl follows;
//   - TLS certificates and host names are always verified; `caBundle` only
//     replaces the trusted roots;
//   - the time limit is the Context's deadline: connecting, the request,
//     redirects and the whole body included. An exchange that runs out of
//     it, or whose Context is cancelled, ends with the Context's own error
//     (kDeadlineExceeded or kCanceled). `connectTimeout` and `idle` are
//     shorter limits on top of it;
//   - the body is capped at `maxBody` bytes when a cap is set;
//   - a redirect is followed only when the caller asks for it
//     (Redirects::Follow); otherwise a 3xx is a response like any other,
//     which the caller may follow with checks of its own;
//   - proxies: none, unless the caller takes the environment's
//     (http_proxy, https_proxy, no_proxy) with Proxy::FromEnvironment;
//   - no signals, no connection shared between exchanges.
//
// Two forms: Exchange streams a response piece by piece (the git transport,
// the update channel's downloads), and with Request::streamBody also the
// request's body as it is made (a push); fetch() reads one into memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct sockaddr;

namespace quorvel::httpclient {

// Why an exchange failed, besides the Context's kDeadlineExceeded and
// kCanceled. The message of each is the transport's own detail.
extern const ErrorKind kConnectTimeout;  // "connect timed out": connectTimeout passed
extern const ErrorKind kIdle;            // "no data moved": idle passed without a byte either way
extern const ErrorKind kBodyTooLarge;    // "response body too large": maxBody passed
extern const ErrorKind kAddressRefused;  // "address not allowed": refuseAddress said no; the message is the address
extern const ErrorKind kNoSuchHost;      // "no such host"
extern const ErrorKind kConnectFailed;   // "connection failed"
extern const ErrorKind kConnectionLost;  // "connection lost": a send or receive broke, or no reply at all
extern const ErrorKind kCertificate;     // "certificate not verified"
extern const ErrorKind kBodyCut;         // "body cut short": fewer bytes than the announced length

enum class Redirects { Never, Follow };
enum class Proxy { None, FromEnvironment };

struct Options {
  std::optional<std::chrono::milliseconds> connectTimeout;  // reaching the server
  std::optional<std::chrono::milliseconds> idle;            // no byte in either direction
  std::size_t maxBody = 0;                                  // 0: no cap
  Redirects redirects = Redirects::Never;
  int maxRedirects = 10;                                    // with Redirects::Follow
  std::string caBundle;                                     // a PEM file of roots, "" for the system's
  Proxy proxy = Proxy::None;
  bool decompress = false;  // announce and undo every encoding curl knows
  // Read no body of a final response other than 200: the exchange ends at
  // its head (not a failure).
  bool okBodyOnly = false;
  std::optional<std::pair<std::string, std::string>> basicAuth;  // user, password
  // Asked before each connection; true refuses the address.
  std::function<bool(const sockaddr*)> refuseAddress;
  std::chrono::milliseconds pollInterval{50};  // how often the Context is looked at while waiting
};

struct Request {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" takes out one of curl's, "Name;" sends it empty
  // The body of a POST. Not copied (a push can be large): what it points
  // at must outlive the exchange.
  std::string_view body;
  // A POST whose body is handed over piece by piece with Exchange::send()
  // as it is made (chunked over HTTP/1.1), so that no more than a piece is
  // ever held; `body` is not used then.
  bool streamBody = false;
};

// The head of the final response (the last one, after the redirects
// followed).
struct Head {
  int status = 0;
  std::string reason;       // the reply's own phrase ("" with HTTP/2 or none sent)
  std::string contentType;  // the Content-Type value
  std::string location;     // the Location value as sent
  std::string redirectURL;  // Location made absolute against the address asked
};

class Exchange {
 public:
  Exchange(const Context& ctx, Request request, Options options);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // With Request::streamBody: sends the next piece of the body, and returns
  // once all of it was taken (the caller may reuse its bytes then). The
  // first piece starts the request. A failure is the transfer's; when the
  // server answered before the body ended, the rest is dropped and start()
  // gives that answer.
  Status send(std::string_view piece);
  // Sends the request (with a streamed body: ends it) and waits for the
  // head of the final response. A failure means none arrived.
  Status start();
  const Head& head() const;
  // The next piece of the body, at most `max` bytes; empty at its end. A
  // failure is that of the transfer after the head.
  Result<std::string> read(std::size_t max = 64u << 10);
  // The address connected to last ("" when none).
  std::string primaryIP() const;
  // For the rest of the exchange, `ctx` ends it and `idle` (none: no idle
  // limit) replaces the idle limit: for the wait after a request's body is
  // out, which a server may spend at work on it without a byte either way.
  void relimit(const Context& ctx, std::optional<std::chrono::milliseconds> idle);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct Reply {
  Head head;
  std::string body;  // what was read, up to maxBody
  // The body broke off after the head (time limit, broken connection, cap):
  // `body` holds what came before.
  std::optional<Error> readError;
};

// One whole exchange in memory. A failure means no head arrived.
Result<Reply> fetch(const Context& ctx, Request request, Options options);

}  // namespace quorvel::httpclient
