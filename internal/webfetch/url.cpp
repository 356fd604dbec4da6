// Address handling for outside fetches: reference resolution by RFC 3986
// (curl's own resolution mishandles fragment-only and empty references),
// escaping of characters an address may not carry, and query escaping.
#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "internal/webfetch/webfetch.h"

namespace quorvel::webfetch {

namespace url_detail {

struct Ref {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

// Digits, "+", "-" and "." are allowed only after the first character.
bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Splits by the grammar of RFC 3986 appendix B.
Ref split(std::string_view s) {
  Ref r;
  std::size_t colon = s.find(':');
  std::size_t stop = s.find_first_of("/?#");
  // A colon counts as the end of a scheme only before any "/", "?" or "#", so "a/b:c" is a plain
  // path.
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && schemeChar(s[i], i == 0);
    if (ok) {
      std::string scheme(s.substr(0, colon));
      for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.scheme = scheme;
      s.remove_prefix(colon + 1);
    }
  }
  // The fragment is cut off before the query, since a "?" behind "#" belongs to the fragment.
  if (std::size_t h = s.find('#'); h != std::string_view::npos) {
    r.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    std::size_t slash = s.find('/');
    // "?" and "#" are already gone, so the authority ends at the first "/" or at the end of the
    // text.
    r.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  r.path = std::string(s);
  return r;
}

// Consumes `in` from the front and builds `out` segment by segment. For "/a/b/../c", `out` grows
// to "/a/b", shrinks to "/a" at "/../" and ends as "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two characters, not three: the second "/" stays as the start of the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Takes back the last segment with its slash. At the top `out` is already empty, so "/../x"
      // becomes "/x" and cannot climb higher.
      std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Skips a leading "/" in the search, so each round moves at least one character and the loop
      // ends.
      std::size_t start = in.front() == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::string join(const Ref& r) {
  std::string out;
  if (r.scheme) out += *r.scheme + ":";
  if (r.authority) out += "//" + *r.authority;
  out += r.path;
  if (r.query) out += "?" + *r.query;
  if (r.fragment) out += "#" + *r.fragment;
  return out;
}

// Escapes what may not stand in an address as it is: controls, space,
// non-ASCII bytes and `"<>\^`{|}`. Existing escapes stay.
std::string escapeInvalid(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // "%" is not in the list, which is what keeps existing escapes from being escaped twice. A
    // space becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace url_detail

// Lowercase, and empty when the text has no scheme.
std::string SchemeOf(std::string_view url) {
  auto r = url_detail::split(url);
  return r.scheme.value_or("");
}

// Needs a scheme and an authority, so "mailto:x" gives nothing. The text is normalised first and
// then parsed by curl, so host and port are read from the same string that `normalized` offers for
// the request.
std::optional<URLParts> ParseURL(const std::string& url) {
  URLParts parts;
  auto r = url_detail::split(url_detail::trimSpace(url));
  if (!r.scheme || !r.authority) return std::nullopt;
  parts.normalized = url_detail::escapeInvalid(url_detail::join(r));
  parts.scheme = *r.scheme;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flag lets curl accept schemes it cannot transfer; whether a scheme is usable is for the
  // caller to decide.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, parts.normalized.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  parts.host = host;
  curl_free(host);
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char* port = nullptr;
  // Fills in the scheme's default, such as 443 for https, so that addresses with and without an
  // explicit port compare equal by `port`.
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    parts.port = std::atoi(port);
    curl_free(port);
  }
  // The path as written in the address, without the escaping that `normalized` has.
  parts.path = r.path;
  return parts;
}

// Follows the cases of RFC 3986: what the reference lacks comes from the base, down to the first
// part it does have. The fragment is the exception and is never inherited. Empty when neither text
// has a scheme.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& refText) {
  using namespace url_detail;  // NOLINT: local helpers
  std::string_view trimmed = trimSpace(refText);
  Ref ref = split(trimmed);
  // Already absolute: returned trimmed, but otherwise unchanged, without dot removal or escaping.
  if (ref.scheme) return std::string(trimmed);
  Ref b = split(base);
  if (!b.scheme) return std::nullopt;
  Ref t;
  t.scheme = b.scheme;
  t.fragment = ref.fragment;
  if (ref.authority) {
    t.authority = ref.authority;
    t.path = removeDotSegments(ref.path);
    t.query = ref.query;
  } else {
    t.authority = b.authority;
    if (ref.path.empty()) {
      t.path = b.path;
      t.query = ref.query ? ref.query : b.query;
    } else {
      if (ref.path.front() == '/') {
        t.path = removeDotSegments(ref.path);
      } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
          merged = "/" + ref.path;
        } else {
          std::size_t slash = b.path.rfind('/');
          // Replaces everything after the last "/" of the base path: "/a/b" with "../c" merges to
          // "/a/../c", which is then reduced to "/c".
          merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.query = ref.query;
    }
  }
  if (t.authority && t.path.empty()) t.path = "/";
  return escapeInvalid(join(t));
}

// Form-style escaping for a query value: "a b&c" becomes "a+b%26c". A literal "+" becomes "%2B",
// so it stays distinct from a space.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quorvel::webfetch
