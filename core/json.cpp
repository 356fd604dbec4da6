/*
 * Guards nlohmann's parser and dumper so that callers get a failed Result or an empty string where
 * the library would throw. Both parse functions go through one template that scans the nesting
 * depth first and builds a value only if that passes; both dumps share another template. The
 * quoting at the end stands apart and uses no JSON value.
 */
#include "core/json.h"

#include <nlohmann/json.hpp>

namespace quorvel {

const ErrorKind kJSONTooDeep{"JSON nested too deeply"};

Status checkJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character never ends the string
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // The level is counted before the test, so with a limit of 2 the text [[1]] passes and [[[
        // fails at its third bracket.
        if (++depth > maxDepth) return fail(Error(kJSONTooDeep));
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the count below zero, or later openings would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {
template <class J>
Result<J> parseAny(std::string_view text, int maxDepth) {
  if (auto deep = checkJSONDepth(text, maxDepth); !deep) return fail(deep.error());
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}
template <class J>
std::string dumpAny(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // An empty string can only mean failure, as a dumped value has at least one character.
    return {};
  }
}
}  // namespace

Result<Json> parseJSON(std::string_view text, int maxDepth) { return parseAny<Json>(text, maxDepth); }
Result<OrderedJson> parseOrderedJSON(std::string_view text, int maxDepth) {
  return parseAny<OrderedJson>(text, maxDepth);
}
std::string dumpJSON(const Json& value, int indent) { return dumpAny(value, indent); }
std::string dumpJSON(const OrderedJson& value, int indent) { return dumpAny(value, indent); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes become \x and two hex digits, so 0x1b gives \x1b; bytes from 0x80 up
        // are copied as they are.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace quorvel
