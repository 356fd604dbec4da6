/*
 * Turns HTML text into an owned, editable tree in three steps: thin out deep nesting in the
 * markup, let gumbo parse the result, and copy gumbo's tree into Nodes before it is freed.
 * LimitNesting is a light scanner that imitates just enough of the HTML5 tree builder to know how
 * many elements are open, and its helpers classify tags by name. Parents own their children
 * through unique_ptr, while parent links are plain pointers. Nodes taken out of a Document move to
 * a list it keeps, so their addresses last as long as it does.
 */
#include "internal/htmldom/dom.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>

namespace quorvel::htmldom {

namespace dom_detail {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 0x7F can be
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tags known to gumbo are named from its table. For others the name is cut from the source text of
// the tag, which gumbo only points at, so the parsed buffer must still be alive.
std::string elementName(const GumboElement& el) {
  std::string name;
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(el.tag);
  } else {
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    name = lower(std::string_view(piece.data ? piece.data : "", piece.data ? piece.length : 0));
  }
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
    GumboStringPiece piece{name.data(), name.size()};
    // Restores the mixed case that SVG requires, for example "foreignobject" becomes
    // "foreignObject". Names without a special form give null and stay as they are.
    if (const char* svg = gumbo_normalize_svg_tagname(&piece)) name = svg;
  }
  return name;
}

Namespace namespaceOf(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return Namespace::SVG;
    case GUMBO_NAMESPACE_MATHML: return Namespace::MathML;
    default: return Namespace::HTML;
  }
}

// Copies gumbo's tree below `from` into `to`, without recursion.
void copyTree(const GumboNode* from, Node* to) {
  // Each entry pairs a gumbo node with its finished counterpart, whose children are still to be
  // filled in.
  std::vector<std::pair<const GumboNode*, Node*>> work{{from, to}};
  while (!work.empty()) {
    auto [g, out] = work.back();
    work.pop_back();
    const GumboVector* kids = nullptr;
    if (g->type == GUMBO_NODE_DOCUMENT) {
      kids = &g->v.document.children;
    } else if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) {
      // Templates use the same union member as elements, so their contents become ordinary
      // children.
      kids = &g->v.element.children;
    }
    if (!kids) continue;
    // Children are appended in order; their own subtrees are filled later
    // (the work list only needs each node's parent in our tree).
    std::vector<std::pair<const GumboNode*, Node*>> pending;
    for (unsigned i = 0; i < kids->length; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids->data[i]);
      auto n = std::make_unique<Node>();
      n->parent = out;
      switch (c->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& el = c->v.element;
          n->type = NodeType::Element;
          n->ns = namespaceOf(el.tag_namespace);
          n->name = elementName(el);
          for (unsigned a = 0; a < el.attributes.length; ++a) {
            const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[a]);
            n->attrs.emplace_back(attr->name ? attr->name : "", attr->value ? attr->value : "");
          }
          // The raw pointer stays valid after the move below, because moving a unique_ptr does not
          // move the node it owns.
          pending.emplace_back(c, n.get());
          break;
        }
        case GUMBO_NODE_COMMENT:
          n->type = NodeType::Comment;
          n->data = c->v.text.text ? c->v.text.text : "";
          break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
          n->type = NodeType::Text;
          n->data = c->v.text.text ? c->v.text.text : "";
          break;
        default:
          continue;
      }
      out->children.push_back(std::move(n));
    }
    // Pushed in reverse so that the first child is taken up first. Sibling order is already fixed
    // by the appends above.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) work.push_back(*it);
  }
}

// --- nesting limit -------------------------------------------------------

bool inList(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool isVoid(std::string_view n) {
  return inList(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                    "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "image"});
}

// Elements the tree builder closes by itself when a sibling starts, and the
// document's own frame: they never pile up.
bool closesItself(std::string_view n) {
  return inList(n, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody",
                    "tfoot", "colgroup", "caption", "rb", "rt", "rtc", "rp", "html", "head", "body"});
}

bool isRawText(std::string_view n) {
  return inList(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                    "noscript", "plaintext"});
}

// HTML start tags that end foreign (SVG, MathML) content.
bool breaksOutOfForeign(std::string_view n) {
  return inList(n, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt",
                    "em", "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li",
                    "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span",
                    "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var", "font"});
}

bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The end of a tag starting at `i` ('<'), quotes respected: the index just
// past '>', or the end of the text.
std::size_t tagEnd(std::string_view s, std::size_t i) {
  // Holds the open quote character, or 0 outside a quoted value. In <a t="x>y"> the '>' at index 7
  // is passed over because the quote is open, and the result is 11.
  char quote = 0;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // Quotes only open an attribute value right after '='.
      std::size_t k = j;
      while (k > i && (s[k - 1] == ' ' || s[k - 1] == '\t' || s[k - 1] == '\n' || s[k - 1] == '\r'))
        --k;
      // In <p a"b> the quote does not follow '=', so it opens nothing and the tag ends at the '>'.
      if (k > i && s[k - 1] == '=') quote = c;
    } else if (c == '>') {
      return j + 1;
    }
  }
  return s.size();
}

// `start` is the index of the first letter, past "<" or "</". The name stops at white space, '/'
// or '>', so "BR/>" gives "br".
std::string tagName(std::string_view s, std::size_t start) {
  std::size_t j = start;
  while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '/' && s[j] != '>')
    ++j;
  return lower(s.substr(start, j - start));
}

// The result counts from the start of `hay`, not from `from`. A start beyond the end is clamped
// and finds nothing unless the needle is empty.
std::size_t findCaseless(std::string_view hay, std::string_view needle, std::size_t from) {
  auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(std::min(from, hay.size())), hay.end(),
                        needle.begin(), needle.end(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
  return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

}  // namespace dom_detail

// --- Node --------------------------------------------------------------------

Node::~Node() {
  // Descendants are moved into one flat list, and each node loses its children before it dies. Its
  // own destructor then finds nothing to do, so the call depth stays constant however deep the
  // tree is.
  std::vector<std::unique_ptr<Node>> work = std::move(children);
  while (!work.empty()) {
    std::unique_ptr<Node> n = std::move(work.back());
    work.pop_back();
    for (auto& c : n->children) work.push_back(std::move(c));
    n->children.clear();
  }
}

// Names are compared with exact case. The pointer leads into `attrs` and lasts only until that
// vector is changed.
const std::string* Node::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs)
    if (k == key) return &v;
  return nullptr;
}

// An existing attribute keeps its place in the order, and a new one goes to the end.
void Node::setAttr(std::string_view key, std::string value) {
  for (auto& [k, v] : attrs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::string(key), std::move(value));
}

void Node::removeAttr(std::string_view key) {
  std::erase_if(attrs, [&](const auto& a) { return a.first == key; });
}

// --- Document ------------------------------------------------------------------

Document::Document() : root_(std::make_unique<Node>()) { root_->type = NodeType::Document; }
// Moving hands over the root pointer and leaves the nodes where they are, so node addresses and
// parent links stay valid. The moved-from document has no root, so root() must not be called on
// it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The node keeps its own subtree. Its parent link is cleared, so removing it a second time does
// nothing, and a node inside a removed subtree can still be removed from it.
void Document::remove(Node* node) {
  if (!node || !node->parent) return;
  auto& siblings = node->parent->children;
  auto it = std::find_if(siblings.begin(), siblings.end(), [&](const auto& p) { return p.get() == node; });
  if (it == siblings.end()) return;
  removed_.push_back(std::move(*it));
  siblings.erase(it);
  node->parent = nullptr;
}

// With maxDepth 2, <div><div><div>x</div></div></div> loses only its third start tag. The end tags
// are all copied: the first two empty the stack, and the third finds no match and leaves it alone.
std::string LimitNesting(std::string_view s, int maxDepth) {
  using namespace dom_detail;  // NOLINT: local helpers
  std::string out;
  out.reserve(s.size());
  std::vector<std::string> open;  // counted open elements
  int foreign = 0;                // how many of them are svg or math roots
  auto isForeignRoot = [](const std::string& n) { return n == "svg" || n == "math"; };
  // Shrinks the stack only through here, so that `foreign` stays equal to the number of svg and
  // math entries in it.
  auto popTo = [&](std::size_t size) {
    while (open.size() > size) {
      if (isForeignRoot(open.back())) --foreign;
      open.pop_back();
    }
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    i = lt;
    // Comments are copied whole, so that tags inside them are not counted. An unclosed comment
    // takes the rest of the text.
    if (s.substr(i, 4) == "<!--") {
      std::size_t end = s.find("-->", i + 4);
      std::size_t stop = end == std::string_view::npos ? s.size() : end + 3;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      std::size_t end = s.find('>', i);
      std::size_t stop = end == std::string_view::npos ? s.size() : end + 1;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (i + 2 < s.size() && s[i + 1] == '/' && isAlpha(s[i + 2])) {
      std::string name = tagName(s, i + 2);
      std::size_t stop = tagEnd(s, i);
      out.append(s.substr(i, stop - i));
      i = stop;
      // Looks for the innermost element of that name and closes everything opened inside it as
      // well. With div, b, i open, </b> matches at k = 2 and leaves only div. Without a match the
      // stack is unchanged.
      for (std::size_t k = open.size(); k > 0; --k) {
        if (open[k - 1] == name) {
          popTo(k - 1);
          break;
        }
      }
      continue;
    }
    if (i + 1 < s.size() && isAlpha(s[i + 1])) {
      std::string name = tagName(s, i + 1);
      std::size_t stop = tagEnd(s, i);
      std::string_view tag = s.substr(i, stop - i);
      i = stop;
      // The slash counts only inside SVG or MathML. In HTML content <div/> still opens an element
      // and is counted as one.
      bool selfClosing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
      if (foreign > 0 && breaksOutOfForeign(name)) {
        // Follows the parser, which leaves the foreign content at such a tag: entries are popped
        // up to and including the nearest svg or math. With div, svg, g open, a <p> leaves div.
        while (!open.empty() && foreign > 0) {
          bool root = isForeignRoot(open.back());
          popTo(open.size() - 1);
          if (root) break;
        }
      }
      if (isRawText(name) && !(selfClosing && foreign > 0)) {
        out.append(tag);
        // Nothing ends a plaintext element, so the rest of the page is its content.
        if (name == "plaintext") {
          out.append(s.substr(i));
          break;
        }
        // The content is copied unread, as a '<' in a script is not a tag. The end tag is left for
        // the next round, which copies it without touching the stack, since raw text elements are
        // never pushed.
        std::size_t close = findCaseless(s, "</" + name, i);
        std::size_t to = close == std::string_view::npos ? s.size() : close;
        out.append(s.substr(i, to - i));
        i = to;
        continue;
      }
      if (isVoid(name) || closesItself(name) || (selfClosing && foreign > 0)) {
        out.append(tag);
        continue;
      }
      // Only the tag is left out. The scan goes on behind it, so the element's content is kept and
      // handled like any other.
      if (static_cast<int>(open.size()) >= maxDepth) continue;  // dropped
      if (isForeignRoot(name)) ++foreign;
      open.push_back(std::move(name));
      out.append(tag);
      continue;
    }
    // A '<' that starts no markup, as in "a < b", is plain text. Stepping past it keeps the loop
    // moving.
    out.push_back('<');
    ++i;
  }
  return out;
}

Result<Document> Parse(std::string_view html) {
  // Must outlive the copy below, because gumbo's tree holds pointers into this buffer.
  std::string limited = LimitNesting(html);
  GumboOptions options = kGumboDefaultOptions;
  // Every recorded parse error copies the stack of open elements: unlimited
  // errors on a badly nested page cost quadratic memory.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, limited.data(), limited.size());
  if (!output || !output->document) {
    if (output) gumbo_destroy_output(&options, output);
    return fail(Error("the HTML parser gave no document"));
  }
  Document doc;
  const GumboDocument& gd = output->document->v.document;
  // gumbo keeps the doctype in fields of the document and not among its children, so a node is
  // made for it here, ahead of the copy, to come first.
  if (gd.has_doctype) {
    auto dt = std::make_unique<Node>();
    dt->type = NodeType::Doctype;
    dt->name = gd.name ? gd.name : "";
    dt->parent = &doc.root();
    doc.root().children.push_back(std::move(dt));
  }
  dom_detail::copyTree(output->document, &doc.root());
  // From here on the tree stands alone, since copyTree has copied names, attributes and text into
  // strings of its own.
  gumbo_destroy_output(&options, output);
  return doc;
}

}  // namespace quorvel::htmldom
