// Plain text from HTML, for the library search and the AI check's guidance.
#include <string>
#include <string_view>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"

namespace quorvel::handlers {

namespace guidance_detail {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out.append(to);
    i = j + from.size();
  }
  out.append(s, i, std::string::npos);
  return out;
}

}  // namespace guidance_detail

std::string stripHTMLTags(std::string_view html) {
  using guidance_detail::replaceAll;
  std::string text;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      std::size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    text.push_back(html[i++]);
  }
  text = replaceAll(std::move(text), "&nbsp;", " ");
  text = replaceAll(std::move(text), "&amp;", "&");
  text = replaceAll(std::move(text), "&lt;", "<");
  text = replaceAll(std::move(text), "&gt;", ">");
  text = replaceAll(std::move(text), "&quot;", "\"");
  text = replaceAll(std::move(text), "&#39;", "'");
  std::string collapsed;
  bool inSpace = false;
  for (char c : text) {
    bool sp = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    if (sp) {
      if (!inSpace) collapsed.push_back(' ');
      inSpace = true;
    } else {
      collapsed.push_back(c);
      inSpace = false;
    }
  }
  return trimSpace(collapsed);
}

}  // namespace quorvel::handlers
