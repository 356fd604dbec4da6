// Plain text from HTML, for the library search and the AI check's guidance;
// the guidance files beside a document.
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/handlers/handlers-ai.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"
#include "core/files.h"
#include "internal/library/errors.h"
#include "internal/library/paths.h"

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

namespace guidance_detail {

// Elements whose start and end begin a new line of guidance text; without
// the break, "<h1>Стиль</h1><p>Диалоги" would reach the service as
// "СтильДиалоги".
bool breaksLine(std::string_view tag) {
  static const std::set<std::string, std::less<>> kBlocks = {
      "address", "article", "aside",  "blockquote", "br",     "caption", "dd",     "details", "div",
      "dl",      "dt",      "fieldset", "figcaption", "figure", "footer", "form",   "h1",      "h2",
      "h3",      "h4",      "h5",     "h6",         "header", "hr",      "li",     "main",    "nav",
      "ol",      "p",       "pre",    "section",    "summary", "table",  "tr",     "ul"};
  return kBlocks.contains(tag);
}

// The lower-case element name of a tag's text between "<" and ">" ("/p" and
// "br/" give "p" and "br"); empty for comments, declarations and the like.
std::string tagName(std::string_view tag) {
  if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
  std::string name;
  for (char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c))) break;
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return name;
}

// A guidance file's plain text: one line per block of the markup (each line
// as stripHTMLTags gives it), empty lines left out.
std::string guidanceText(std::string_view html) {
  std::string out;
  auto flush = [&](std::string_view piece) {
    std::string line = stripHTMLTags(piece);
    if (line.empty()) return;
    if (!out.empty()) out.push_back('\n');
    out += line;
  };
  std::size_t start = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    std::size_t close = html.find('>', i + 1);
    if (close == std::string_view::npos) break;
    if (breaksLine(tagName(html.substr(i + 1, close - i - 1)))) {
      flush(html.substr(start, i - start));
      start = close + 1;
    }
    i = close;
  }
  flush(html.substr(start));
  return out;
}

}  // namespace guidance_detail

const std::vector<std::string> kGuidanceMarkers = {
    "[ии]",        "[для ии]",      "[искин]",          "[для искина]",
    "[ai]",        "[for ai]",      "[особенности текста]", "[для проверки]",
    "[проверка текста]", "[правила проверки текста]", "[правила проверки]", "[check guidance]",
    "[check rules]",
};

Result<std::vector<std::string>> FindGuidanceFiles(const std::string& root, const std::string& docPath) {
  std::vector<std::string> found;
  auto abs = library::ResolveLibraryPath(root, docPath);
  if (!abs) {
    if (is(abs.error(), library::kPathRefused)) return found;
    return fail(abs.error());
  }
  std::string_view doc = *abs;
  while (doc.size() > 1 && doc.back() == '/') doc.remove_suffix(1);
  std::string_view rootView = root;
  while (rootView.size() > 1 && rootView.back() == '/') rootView.remove_suffix(1);
  if (doc == rootView) return found;  // "." names the library itself, which has no folder beside it
  const auto slash = doc.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(doc.substr(0, slash));
  auto names = sortedDirNames(dir);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    const std::string lowered = lowerCodePoints(name);
    bool marked = false;
    for (const auto& m : kGuidanceMarkers) marked = marked || lowered.find(m) != std::string::npos;
    if (!marked) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // Links are not followed: a guidance text goes to an outside service,
    // and a link could lead it to any file of the machine.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    found.push_back(path);
  }
  return found;
}

Result<std::string> ReadGuidanceContent(const std::vector<std::string>& files) {
  std::string joined;
  for (const auto& f : files) {
    auto bytes = readFile(f);
    if (!bytes) continue;
    std::string text = guidance_detail::guidanceText(*bytes);
    if (text.empty()) continue;
    if (!joined.empty()) joined += "\n\n---\n\n";
    joined += text;
  }
  return joined;
}

std::string GetGuidanceForFile(const std::string& root, const std::string& docPath) {
  if (docPath.empty()) return "";
  auto files = FindGuidanceFiles(root, docPath);
  if (!files) return "";
  auto text = ReadGuidanceContent(*files);
  return text ? *text : "";
}

}  // namespace quorvel::handlers
