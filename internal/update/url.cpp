/*
 * Splits an address into a lower-case scheme and a host, refusing one that is malformed in the
 * parts it reads. parseURL narrows one view of the input step by step: scheme first, then fragment
 * and query cut away, then authority and path, whose escapes badEscape checks. Each refusal goes
 * through parseError, which quotes the whole input. validHTTPURL reduces the outcome to yes or no.
 */
#include "internal/update/url.h"

#include <cctype>

#include "core/json.h"

namespace quorvel::update {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The first malformed "%" escape of s, or "".
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must be present: "a%2" yields "%2" and "a%zzb" yields "%zz", the min keeping the
    // excerpt inside s.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    i += 2;
  }
  return {};
}

Error parseError(std::string_view raw, std::string_view reason) {
  return Error("parse " + quote(raw) + ": " + std::string(reason));
}

}  // namespace

Result<URL> parseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail(parseError(raw, "net/url: invalid control character in URL"));
  URL u;
  std::string_view rest = raw;
  // The scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or sign, so "1a:b" is read as an address without a
      // scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(parseError(raw, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) {
    if (auto bad = badEscape(rest); !bad.empty())
      return fail(parseError(raw, "invalid URL escape " + quote(bad)));
    return u;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  // The last "@" ends the user information, so an earlier "@" in it does not end up in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so only what follows "]" can be a port.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(parseError(raw, "missing ']' in host"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':')
      return fail(parseError(raw, "invalid port " + quote(after) + " after host"));
    port = after;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon);
  }
  // Index 0 is the colon, so a bare "host:" passes with an empty port.
  for (size_t i = 1; i < port.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(port[i])))
      return fail(parseError(raw, "invalid port " + quote(port) + " after host"));
  if (auto bad = badEscape(authority); !bad.empty())
    return fail(parseError(raw, "invalid URL escape " + quote(bad)));
  if (auto bad = badEscape(path); !bad.empty())
    return fail(parseError(raw, "invalid URL escape " + quote(bad)));
  u.host = std::string(authority);
  return u;
}

bool validHTTPURL(std::string_view raw) {
  if (raw.empty()) return false;
  auto u = parseURL(raw);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace quorvel::update
