#include "cmd/handlers/urlescape.h"

namespace quorvel::handlers {

namespace urlescape_detail {

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string percentEncode(std::string_view s, std::string_view keepPunct, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (alnum(c) || keepPunct.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace urlescape_detail

std::string queryEscape(std::string_view s) { return urlescape_detail::percentEncode(s, "-_.~", true); }

std::string pathSegmentEscape(std::string_view s) {
  return urlescape_detail::percentEncode(s, "-._~$&+:=@", false);
}

}  // namespace quorvel::handlers
