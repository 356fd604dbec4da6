// Fetching outside web pages and images over HTTP(S) with the program's
// HTTP client (internal/httpclient), for the web capture. Only http and
// https are spoken, redirects are followed here (not by the client) so that
// every hop is checked, every request has one time limit that covers its
// redirects and its body, and bodies are capped.
//
// Address rule: the address the user typed may point anywhere. What a page
// names (its redirects, its images) may not reach this machine: loopback,
// link-local, unspecified and the machine's own interface addresses are
// refused at connect time (the address actually connected is checked, so a
// host name that resolves to 127.0.0.1 is caught too). A page-named address
// on the typed address's own host and port stays allowed when the typed
// address itself was reached on such an address (the user chose a local
// site; its own images and redirects belong to that choice).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct sockaddr;

namespace quorvel::webfetch {

extern const ErrorKind kAddressRefused;      // "address not allowed"
extern const ErrorKind kTooManyRedirects;    // "too many redirects"
extern const ErrorKind kBodyTooLarge;        // "response body too large"
extern const ErrorKind kUnsupportedScheme;   // "unsupported protocol scheme"

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  std::chrono::milliseconds timeout{30000};  // one request: redirects and body included
  int maxRequests = 10;                      // requests in one redirect chain, the first included
  std::size_t maxBody = 32u << 20;           // bytes kept of one body
};

// Who named an address: the user (first hop unrestricted) or a fetched page.
enum class Origin { User, Page };

struct Reply {
  int status = 0;
  std::string statusText;   // "404 Not Found": the code and the reason phrase
  std::string contentType;  // of the final response
  std::string url;          // the final address
  std::string body;         // what was read (only for status 200)
  // Reading the body failed after the head had arrived (time-out, broken
  // connection, size cap): `body` holds what came before.
  std::optional<Error> readError;
};

// An HTTP client for one capture. It remembers where the user's address led
// (for the same-site exemption above); use one per capture, from one thread.
class Client {
 public:
  explicit Client(Limits limits = {});

  // GET `url` with `headers`, following up to limits.maxRequests - 1
  // redirects. A failure before a response head arrived (bad address,
  // refused scheme or address, connection, time-out, too many redirects)
  // is returned as an error whose text reads `Get "<url>": <reason>`; any
  // response (whatever its status) is a Reply.
  Result<Reply> get(const Context& ctx, const std::string& url, const Headers& headers, Origin origin);

  // Tests only: treat 127.0.0.0/8 and ::1 as ordinary outside addresses,
  // so a fake site on loopback can stand for a remote one. Never set in
  // the program.
  // Limits of the next requests (the remembered user address stays).
  void setLimits(const Limits& limits) { limits_ = limits; }

  void allowLoopbackForTesting(bool allow) { loopbackAllowedForTesting_ = allow; }

 private:
  Limits limits_;
  std::string userOrigin_;      // "scheme://host:port" of the typed address
  bool userOriginLocal_ = false;  // the typed address was reached on a refused address
  bool loopbackAllowedForTesting_ = false;
};

// True when connecting to `addr` is refused for page-named addresses:
// loopback, link-local, unspecified, IPv4-mapped forms of those, and every
// address of this machine's interfaces. Families other than IPv4 and IPv6
// are refused too.
bool IsRestrictedAddress(const sockaddr* addr, bool allowLoopback = false);
// The same for an address in text form; false for text that is no address.
bool IsRestrictedAddressText(const std::string& ip, bool allowLoopback = false);

// --- addresses -------------------------------------------------------------

// The parts of an absolute address: scheme (lower case), host, port and the
// normalised whole. nullopt when it does not parse.
struct URLParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
  std::string normalized;
};
std::optional<URLParts> ParseURL(const std::string& url);

// Resolves `ref` against the absolute address `base` (RFC 3986). A `ref`
// that has a scheme of its own comes back unchanged. nullopt when it
// cannot be resolved.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref);

// The scheme of an address ("" when it has none), lower case.
std::string SchemeOf(std::string_view url);

// Percent-escaping for a query value: spaces become "+", everything but
// letters, digits and "-_.~" is escaped.
std::string QueryEscape(std::string_view s);

}  // namespace quorvel::webfetch
