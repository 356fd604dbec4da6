// The content side of web capture: character sets, titles, slugs, choosing
// and cleaning the main content, links and image names.
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdio>

#include "cmd/handlers/handlers-scraper.h"
#include "internal/docencoding/docencoding.h"

namespace quorvel::handlers {

namespace content_detail {

// Just A to Z change. Bytes of 0x80 and above pass through, so UTF-8 text stays intact and the
// locale has no say.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only `hay` is folded, so `needle` must already be in lower case. Returns the first match at or
// after `from`, or npos.
std::size_t findCaseless(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (std::size_t j = 0; j < needle.size() && ok; ++j) {
      char a = hay[i + j], b = needle[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      ok = a == b;
    }
    if (ok) return i;
  }
  return std::string_view::npos;
}

// The label of the first `meta` start tag that declares a character set.
std::string metaCharset(std::string_view bytes) {
  std::size_t at = 0;
  while ((at = findCaseless(bytes, "<meta", at)) != std::string_view::npos) {
    std::size_t end = bytes.find('>', at);
    // A tag that is never closed runs to the end of the input.
    std::string_view tag = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Steps past the five characters of the match, or the next search would find the same tag
    // again.
    at += 5;
    std::size_t c = 0;
    // The word is sought anywhere in the tag, so a charset attribute and a content value such as
    // "text/html; charset=koi8-r" both work. An occurrence with no equals sign after it is passed
    // over. Blanks around the sign and an opening quote are skipped, and the label ends at a
    // quote, a blank or the end of the tag.
    while ((c = findCaseless(tag, "charset", c)) != std::string_view::npos) {
      std::size_t i = c + 7;
      c = i;
      while (i < tag.size() && asciiSpace(tag[i])) ++i;
      if (i >= tag.size() || tag[i] != '=') continue;
      ++i;
      while (i < tag.size() && asciiSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) ++i;
      std::size_t j = i;
      while (j < tag.size() && tag[j] != '"' && tag[j] != '\'' && tag[j] != '>' && !asciiSpace(tag[j])) ++j;
      if (j > i) return std::string(tag.substr(i, j - i));
    }
  }
  return {};
}

// Go's unicode.IsSpace.
bool unicodeSpace(UChar32 c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims by whole characters from both ends. An ill-formed byte sequence gives a negative `c`; it
// counts as text and stops the trimming.
std::string trimSpace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    UChar32 c;
    std::int32_t i = static_cast<std::int32_t>(begin);
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(end), c);
    if (c < 0 || !unicodeSpace(c)) break;
    begin = static_cast<std::size_t>(i);
  }
  while (end > begin) {
    UChar32 c;
    std::int32_t i = static_cast<std::int32_t>(end);
    U8_PREV(s.data(), static_cast<std::int32_t>(begin), i, c);
    if (c < 0 || !unicodeSpace(c)) break;
    end = static_cast<std::size_t>(i);
  }
  return std::string(s.substr(begin, end - begin));
}

// The first `n` bytes, cut back to a whole character.
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  // Returning early for short input also keeps s[n] within range below. There s[n] is the first
  // byte left out: cutting two Cyrillic letters (4 bytes) at 3 finds a continuation byte, moves
  // back to 2 and keeps one whole letter.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Combining marks are not in the list, so generateSlug treats them as separators.
bool letterOrNumber(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Removed from the whole page before the main content is chosen, so a header or form inside an
// article goes too.
const char* const kRemoveSelectors[] = {
    "nav",      "header",  "footer",   "aside", "sidebar", ".nav",   ".navigation", ".menu",
    ".sidebar", ".footer", ".header",  "#nav",  "#navigation", "#menu", "#sidebar", "#footer",
    "#header",  "script",  "style",    "noscript", "iframe", "form",  "input",       "button",
    ".ads",     ".advertisement", ".banner", ".cookie-banner", ".popup"};

// Tried in this order, and the first selector with a match wins: an article is taken even if a
// main element stands before it in the page.
const char* const kMainSelectors[] = {"article", "main",     ".content",      "#content",
                                      ".article", "#article", ".post",         "#post",
                                      "[role='main']", ".entry-content", ".post-content"};

// A URL whose scheme runs script when followed, with the blanks and
// controls a browser skips removed first.
bool scriptURL(std::string_view v) {
  // Bytes up to 0x20 are dropped inside the value as well as in front: "Java Script:x" becomes
  // "javascript:x" and is caught.
  std::string s;
  for (char c : v)
    if (static_cast<unsigned char>(c) > 0x20) s.push_back(c);
  s = lowerASCII(s);
  return s.starts_with("javascript:") || s.starts_with("vbscript:");
}

// The captured page is shown by the editor on our own origin: no event
// handler attribute and no script URL may survive, wherever it stands.
void dropActiveAttributes(htmldom::Node& content) {
  // A work list in place of recursion, so a deeply nested page cannot exhaust the call stack.
  // `content` itself is in it and is cleaned too.
  std::vector<htmldom::Node*> work{&content};
  while (!work.empty()) {
    htmldom::Node* n = work.back();
    work.pop_back();
    if (n->type == htmldom::NodeType::Element)
      std::erase_if(n->attrs, [](const auto& a) {
        // The value test covers every attribute, not just href and src. The name test takes
        // anything that begins with "on", in either case.
        return lowerASCII(a.first).starts_with("on") || scriptURL(a.second);
      });
    for (auto& c : n->children) work.push_back(c.get());
  }
}

// ".svg" belongs here: the file API serves every stored file with nosniff and
// a sandbox policy, so an SVG opened on its own runs no script, while one
// renamed ".jpg" is served as a JPEG and shows broken in the document.
const char* const kImageExtensions[] = {".jpg", ".png", ".gif", ".webp", ".bmp", ".avif", ".ico", ".tif", ".tiff",
                                        ".svg"};

// Each input character is looked at once, so the ampersands added here are not escaped again. Both
// kinds of quote are covered, so the result fits a quoted attribute as well as text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace content_detail

std::pair<std::string, std::optional<Error>> convertToUTF8(std::string_view bytes, std::string_view contentType) {
  using namespace content_detail;  // NOLINT: local helpers
  std::string label;
  // A charset in the header wins, and the page's own meta tags are read just when the header has
  // none. The label ends at the next semicolon: from text/html; charset="CP1251"; x=1 comes
  // CP1251, which is lowered and then mapped to windows-1251.
  if (std::size_t at = contentType.find("charset="); at != std::string_view::npos) {
    std::string_view rest = contentType.substr(at + 8);
    rest = rest.substr(0, rest.find(';'));
    auto strip = [](char c) { return asciiSpace(c) || c == '"'; };
    while (!rest.empty() && strip(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && strip(rest.back())) rest.remove_suffix(1);
    label = std::string(rest);
  } else {
    label = metaCharset(bytes);
  }
  label = lowerASCII(trimASCII(label));
  // With no label, or one naming UTF-8, the bytes are returned as they are, not validated.
  if (label.empty() || label == "utf-8" || label == "utf8") return {std::string(bytes), std::nullopt};
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"koi8r", "koi8-r"},        {"koi8-r", "koi8-r"},             {"koi8u", "koi8-u"},
      {"koi8-u", "koi8-u"},       {"cp1250", "windows-1250"},       {"windows-1250", "windows-1250"},
      {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"cp1252", "windows-1252"},
      {"windows-1252", "windows-1252"}, {"latin1", "iso-8859-1"},  {"iso-8859-1", "iso-8859-1"},
      {"latin2", "iso-8859-2"},   {"iso-8859-2", "iso-8859-2"},     {"iso-8859-5", "iso-8859-5"}};
  std::string_view decoder;
  for (const auto& [k, v] : known)
    if (label == k) decoder = v;
  // An unknown label does no harm to pure ASCII, which needs no conversion; any higher byte makes
  // windows-1251 the fallback.
  if (decoder.empty()) {
    bool high = false;
    for (char c : bytes) high = high || static_cast<unsigned char>(c) >= 0x80;
    if (!high) return {std::string(bytes), std::nullopt};
    decoder = "windows-1251";
  }
  auto text = docencoding::Decode(decoder, bytes);
  // On failure the caller gets the original bytes together with the error, and can decide whether
  // to go on.
  if (!text) return {std::string(bytes), text.error()};
  return {std::move(*text), std::nullopt};
}

std::string pageTitle(htmldom::Node& page) {
  using content_detail::trimSpace;
  std::string t = trimSpace(htmldom::Text(htmldom::Find(page, "title")));
  // The length is in bytes: two Cyrillic letters take four and pass, while "ab" falls through to
  // the headings.
  if (t.size() >= 3) return t;
  // Just the first heading of each level is tried, so a too short h1 leads on to h2, not to a
  // second h1.
  for (const char* level : {"h1", "h2", "h3", "h4", "h5", "h6"}) {
    if (htmldom::Node* h = htmldom::First(page, level)) {
      t = trimSpace(htmldom::Text(*h));
      if (t.size() >= 3) return t;
    }
  }
  if (htmldom::Node* p = htmldom::First(page, "p")) {
    t = trimSpace(htmldom::Text(*p));
    // The limit is in bytes too: 31 Cyrillic letters take 62 and are cut to 30 letters before the
    // dots are added.
    if (t.size() > 60) t = std::string(content_detail::cutUTF8(t, 60)) + "...";
    if (!t.empty()) return t;
  }
  return {};
}

std::string generateSlug(std::string_view title) {
  std::string slug;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(title.size());
  // Letters and numbers are kept in lower case, and a run of anything else, ill-formed bytes
  // included, becomes one dash. "Hello, World!" gives "hello-world-", and the dash at the end is
  // then trimmed.
  while (i < n) {
    UChar32 c;
    U8_NEXT(title.data(), i, n, c);
    if (c >= 0) c = u_tolower(c);
    if (c >= 0 && content_detail::letterOrNumber(c)) {
      // Four bytes hold the longest UTF-8 character; the macro below does not check the room
      // itself.
      char buf[4];
      std::int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, c);
      slug.append(buf, static_cast<std::size_t>(len));
    } else if (slug.empty() || slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 50) {
    // Prefers to cut between words, provided more than 20 bytes remain. With the last dash at 45
    // the slug keeps 45 bytes; with it at 10 too much would be lost, so the cut falls at 50, moved
    // back to a whole character.
    std::size_t dash = slug.substr(0, 50).rfind('-');
    if (dash != std::string::npos && dash > 20)
      slug.resize(dash);
    else
      slug = std::string(content_detail::cutUTF8(slug, 50));
  }
  // A title of punctuation alone leaves nothing here and gets "page-" with five hex digits.
  if (slug.size() > 2) return slug;
  return "page-" + generateRandomString(5);
}

// The leading hex digits of the MD5 of the current time in nanoseconds. The digest has 32 digits,
// so a larger `length` still returns 32.
std::string generateRandomString(int length) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string text = std::to_string(ns);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex.substr(0, static_cast<std::size_t>(length));
}

// Changes `page` in place and returns a node inside it, so the document must outlive the result.
// Null means that neither a main selector nor body matched.
htmldom::Node* extractMainContent(htmldom::Document& page) {
  for (const char* sel : content_detail::kRemoveSelectors)
    for (htmldom::Node* n : htmldom::Find(page.root(), sel)) page.remove(n);
  htmldom::Node* main = nullptr;
  for (const char* sel : content_detail::kMainSelectors)
    if ((main = htmldom::First(page.root(), sel))) break;
  if (!main) main = htmldom::First(page.root(), "body");
  if (!main) return nullptr;
  // The walk starts at the children, so the chosen element keeps its own style, class and id.
  // dropActiveAttributes afterwards does include that element.
  std::vector<htmldom::Node*> work;
  for (auto& c : main->children) work.push_back(c.get());
  while (!work.empty()) {
    htmldom::Node* n = work.back();
    work.pop_back();
    for (const char* a : {"style", "class", "id", "onclick", "onload"}) n->removeAttr(a);
    for (auto& c : n->children) work.push_back(c.get());
  }
  content_detail::dropActiveAttributes(*main);
  return main;
}

void convertLinksToAbsolute(htmldom::Node& content, const std::string& address) {
  for (htmldom::Node* a : htmldom::Find(content, "a")) {
    const std::string* href = a->attr("href");
    if (!href || href->empty()) continue;
    const std::string& h = *href;
    if (h.starts_with("#") || h.starts_with("javascript:") || h.starts_with("mailto:") ||
        h.starts_with("tel:") || h.starts_with("http://") || h.starts_with("https://"))
      continue;
    // `h` refers to the attribute's own text, so the new address is worked out before setAttr
    // replaces it. A link that cannot be resolved stays unchanged.
    if (auto abs = webfetch::ResolveReference(address, h)) a->setAttr("href", *abs);
  }
}

std::string generateImageFilename(const std::string& address, int k) {
  const std::string base = "image-" + std::to_string(k);
  auto parts = webfetch::ParseURL(address);
  if (!parts) return base + ".jpg";
  const std::string& path = parts->path;
  // A dot counts just in the last path segment: "/v1.2/photo" has none there and gets ".jpg". With
  // k = 3, "/a/PHOTO.JPEG" is lowered to ".jpeg", changed to ".jpg" and named "image-3.jpg".
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    ext = content_detail::lowerASCII(path.substr(dot));
  if (ext == ".jpeg") ext = ".jpg";
  // Only image extensions: the file is served from our own origin, and a
  // page-chosen ".html" would become a page there.
  bool image = false;
  for (const char* e : content_detail::kImageExtensions) image = image || ext == e;
  return base + (image ? ext : ".jpg");
}

std::string capturedDocument(std::string_view title, std::string_view address, std::string_view html) {
  using content_detail::htmlEscape;
  // Title and address are plain text and need escaping; `html` is markup already and is appended
  // unchanged.
  const std::string t = htmlEscape(title), a = htmlEscape(address);
  std::string out = "\n<div class=\"header-panel\">\n    <h1>" + t + "</h1>\n    <div>Источник: <a href=\"" + a +
                    "\" target=\"_blank\" rel=\"noopener noreferrer\">" + a + "</a></div>\n</div>\n<hr>\n";
  out.append(html);
  return out;
}

bool lenientURLOK(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  // A percent sign needs two hex digits after it: "%41" passes, while "%4" fails because the
  // second digit would lie past the end.
  auto escapesOK = [&](std::string_view part) {
    for (std::size_t i = 0; i < part.size(); ++i)
      if (part[i] == '%' && (i + 2 >= part.size() || !hex(part[i + 1]) || !hex(part[i + 2]))) return false;
    return true;
  };
  if (s.starts_with(':')) return false;  // missing protocol scheme
  std::string_view rest = s;
  if (std::size_t h = rest.find('#'); h != std::string_view::npos) {
    if (!escapesOK(rest.substr(h + 1))) return false;
    rest = rest.substr(0, h);
  }
  // The query is cut off without a look at its escapes, unlike the fragment above.
  rest = rest.substr(0, rest.find('?'));
  std::string scheme = webfetch::SchemeOf(rest);
  if (!scheme.empty()) {
    rest.remove_prefix(scheme.size() + 1);
  } else {
    // With no scheme, a colon in the first path segment is refused: "1:2/x" has its colon at 1 and
    // its slash at 3. With no slash, find gives npos, the largest value, so any colon is refused.
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) return false;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last @ ends the user part, which is dropped unchecked.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    // The colons inside brackets belong to an IPv6 address, not to a port: "[::1]:8080" splits
    // into "[::1]" and ":8080".
    if (authority.starts_with('[')) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return false;
      port = authority.substr(close + 1);
      if (!port.empty() && port.front() != ':') return false;
      authority = authority.substr(0, close + 1);
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
      authority = authority.substr(0, colon);
    }
    // `port` still carries its colon, so a lone colon has no digits to check and passes.
    if (!port.empty())
      for (char c : port.substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    for (char c : authority)
      if (std::string_view(" <>\"{}|\\^`").find(c) != std::string_view::npos) return false;
    if (!escapesOK(authority)) return false;
  }
  return escapesOK(rest);
}

}  // namespace quorvel::handlers
