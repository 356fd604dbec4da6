/*
 * Finds elements by a compound selector and collects text from the tree. Selector text is parsed
 * once into a Selector, whose matches method then tests single nodes, and Find walks the tree and
 * gathers those that pass. The walks use an explicit stack with children pushed in reverse, which
 * yields document order. Results are plain pointers to nodes the tree still owns.
 */
#include <cctype>

#include "internal/htmldom/dom.h"

namespace quorvel::htmldom {

namespace select_detail {

// Bytes from 0x80 up are accepted, so UTF-8 names pass whole without being decoded.
bool identChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Needed for type names because SVG elements keep mixed case: "lineargradient" has to match
// "linearGradient".
bool sameCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Compares whole words with exact case: "note" is found in "footnote note" through the second
// word, while "foot" is not found.
bool hasClass(const Node& n, std::string_view cls) {
  const std::string* v = n.attr("class");
  if (!v) return false;
  std::string_view s = *v;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i && s.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

}  // namespace select_detail

// All parts must hold. A selector with no parts at all accepts any element.
bool Selector::matches(const Node& n) const {
  using select_detail::hasClass;
  if (n.type != NodeType::Element) return false;
  if (!tag.empty() && tag != "*" && !select_detail::sameCaseless(tag, n.name)) return false;
  for (const auto& c : classes)
    if (!hasClass(n, c)) return false;
  for (const auto& id : ids) {
    const std::string* v = n.attr("id");
    if (!v || *v != id) return false;
  }
  for (const auto& [k, want] : attrs) {
    const std::string* v = n.attr(k);
    // Without a wanted value the attribute only has to be present. A wanted empty string demands
    // an empty value.
    if (!v || (want && *v != *want)) return false;
  }
  return true;
}

std::optional<Selector> ParseSelector(std::string_view s) {
  using select_detail::identChar;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  Selector sel;
  std::size_t i = 0;
  // Reads from `i` and leaves it on the first byte that is not part of the name. An empty result
  // means there was no name.
  auto ident = [&]() -> std::string {
    std::size_t start = i;
    while (i < s.size() && identChar(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  };
  if (s[0] == '*') {
    sel.tag = "*";
    i = 1;
  } else if (identChar(s[0])) {
    sel.tag = ident();
  }
  // A type is read only at the front, so "div.a" gives tag "div" and class "a". A space or '>'
  // between parts falls to the last branch and gives nullopt.
  while (i < s.size()) {
    char c = s[i++];
    if (c == '.' || c == '#') {
      std::string name = ident();
      if (name.empty()) return std::nullopt;
      (c == '.' ? sel.classes : sel.ids).push_back(std::move(name));
    } else if (c == '[') {
      std::string name = ident();
      if (name.empty() || i >= s.size()) return std::nullopt;
      if (s[i] == ']') {
        ++i;
        sel.attrs.emplace_back(std::move(name), std::nullopt);
        continue;
      }
      if (s[i] != '=') return std::nullopt;
      ++i;
      std::string value;
      if (i < s.size() && (s[i] == '\'' || s[i] == '"')) {
        char q = s[i++];
        // The value runs to the matching quote, so it may contain ']' or spaces. There are no
        // escapes.
        std::size_t end = s.find(q, i);
        if (end == std::string_view::npos) return std::nullopt;
        value = std::string(s.substr(i, end - i));
        i = end + 1;
      } else {
        value = ident();
      }
      if (i >= s.size() || s[i] != ']') return std::nullopt;
      ++i;
      sel.attrs.emplace_back(std::move(name), std::move(value));
    } else {
      return std::nullopt;
    }
  }
  return sel;
}

std::vector<Node*> Find(Node& root, const Selector& selector) {
  std::vector<Node*> out;
  std::vector<Node*> work;
  // For children A (holding B) and C, C is pushed before A. A is popped first and pushes B, so the
  // visits run A, B, C.
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) work.push_back(it->get());
  while (!work.empty()) {
    Node* n = work.back();
    work.pop_back();
    if (selector.matches(*n)) out.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) work.push_back(it->get());
  }
  return out;
}

std::vector<Node*> Find(Node& root, std::string_view selector) {
  auto sel = ParseSelector(selector);
  if (!sel) return {};
  return Find(root, *sel);
}

Node* First(Node& root, std::string_view selector) {
  // Collects every match before taking the first, so it costs as much as Find.
  auto all = Find(root, selector);
  return all.empty() ? nullptr : all.front();
}

// The node itself is included, so a text node gives its own data. Comments add nothing, but text
// inside script and style elements counts.
std::string Text(const Node& node) {
  std::string out;
  std::vector<const Node*> work{&node};
  while (!work.empty()) {
    const Node* n = work.back();
    work.pop_back();
    if (n->type == NodeType::Text) out += n->data;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) work.push_back(it->get());
  }
  return out;
}

// Texts are joined in list order with no separator. A node listed along with its ancestor
// contributes twice.
std::string Text(const std::vector<Node*>& nodes) {
  std::string out;
  for (const Node* n : nodes) out += Text(*n);
  return out;
}

}  // namespace quorvel::htmldom
