/*
 * Turns .env text into key and value pairs. parse cuts the text at line feeds and hands each piece
 * to parseLine, whose nullopt means a line to skip and whose error ends the whole parse.
 * splitLines is a separate path that keeps each line end beside its text, so joining the pieces
 * gives back the input; its views point into the caller's text, which must outlive them.
 */
#include "core/dotenv.h"

#include <cctype>

namespace quorvel::dotenv {

namespace {
// A carriage return is dropped at the end only, which is what lets CRLF lines parse although parse
// cuts at the line feed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
bool keyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}
}  // namespace

Result<std::optional<std::pair<std::string, std::string>>> parseLine(std::string_view line) {
  std::string_view s = trim(line);
  if (s.empty() || s.front() == '#') return std::nullopt;
  // The blank after the word is required, so a key such as exported stays whole.
  if (s.starts_with("export ") || s.starts_with("export\t")) s = trim(s.substr(7));
  auto eq = s.find('=');
  if (eq == std::string_view::npos)
    return fail(Error("unexpected character in .env line " + std::string(line)));
  std::string_view key = trim(s.substr(0, eq));
  if (key.empty()) return fail(Error("empty key in .env line " + std::string(line)));
  for (char c : key)
    if (!keyChar(c)) return fail(Error("invalid key " + std::string(key) + " in .env"));
  std::string_view rest = trim(s.substr(eq + 1));
  std::string value;
  if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
    char q = rest.front();
    size_t i = 1;
    bool closed = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == q) {
        closed = true;
        break;
      }
      // Takes the next character along with the backslash, so an escaped quote does not end the
      // value. An unlisted escape yields the character itself.
      if (q == '"' && c == '\\' && i + 1 < rest.size()) {
        char n = rest[++i];
        switch (n) {
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          default: value.push_back(n);
        }
        continue;
      }
      value.push_back(c);
    }
    if (!closed) return fail(Error("unterminated quoted value for " + std::string(key) + " in .env"));
    std::string_view after = trim(rest.substr(i + 1));
    if (!after.empty() && after.front() != '#')
      return fail(Error("unexpected text after quoted value for " + std::string(key) + " in .env"));
  } else {
    // The blank before # matters: a#b stays whole, while a #b gives a. Without a comment hash
    // stays npos and substr takes everything.
    auto hash = rest.find(" #");
    if (hash == std::string_view::npos) hash = rest.find("\t#");
    value = std::string(trim(rest.substr(0, hash)));
  }
  return std::make_optional(std::make_pair(std::string(key), std::move(value)));
}

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), {}});
      break;
    }
    // For A=1 followed by CRLF, nl is 4: the text is bytes 0 to 2 and the line end bytes 3 and 4.
    if (nl > pos && text[nl - 1] == '\r')
      lines.push_back({text.substr(pos, nl - 1 - pos), text.substr(nl - 1, 2)});
    else
      lines.push_back({text.substr(pos, nl - pos), text.substr(nl, 1)});
    pos = nl + 1;
  }
  return lines;
}

Result<Entries> parse(std::string_view text) {
  Entries out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto entry = parseLine(text.substr(pos, nl - pos));
    if (!entry) return fail(entry.error());
    if (*entry) out.push_back(std::move(**entry));
    pos = nl + 1;
  }
  return out;
}

}  // namespace quorvel::dotenv
