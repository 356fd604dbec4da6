// A small HTML document model: a page parsed by HTML5 rules (gumbo) and
// copied into a tree of our own that can be searched with simple selectors,
// edited (remove elements, change attributes) and serialised back.
//
// gumbo has no serializer and no way to edit its tree, hence the copy. Every
// walk here is iterative: hostile pages nest elements hundreds of thousands
// deep, and a recursive walk would run out of stack.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvel::htmldom {

enum class NodeType { Document, Element, Text, Comment, Doctype };
enum class Namespace { HTML, SVG, MathML };

struct Node {
  NodeType type = NodeType::Element;
  Namespace ns = Namespace::HTML;
  std::string name;  // element tag (lower case for HTML elements), doctype name
  std::string data;  // text or comment content
  std::vector<std::pair<std::string, std::string>> attrs;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();  // frees the subtree without recursion

  // The value of an attribute, or nullptr.
  const std::string* attr(std::string_view key) const;
  void setAttr(std::string_view key, std::string value);
  void removeAttr(std::string_view key);
  bool isElement(std::string_view tag) const { return type == NodeType::Element && name == tag; }
};

class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node& root() { return *root_; }
  const Node& root() const { return *root_; }

  // Detaches `node` (not the root) from the tree. The node stays valid until
  // the document is destroyed, so pointers into a removed subtree held by a
  // caller (nested matches of one selector) do not dangle.
  void remove(Node* node);

 private:
  friend Result<Document> Parse(std::string_view html);
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Node>> removed_;
};

// Element nesting deeper than this is flattened before parsing (see Parse).
inline constexpr int kMaxNesting = 256;

// Parses a whole page. Start tags that would open elements beyond
// kMaxNesting levels are dropped first (their content stays): the HTML5 tree
// builder checks element scopes by walking the stack of open elements, so
// deep nesting costs quadratic time, and gumbo frees its tree recursively.
// Fails only when gumbo gives no tree.
Result<Document> Parse(std::string_view html);

// The markup with over-deep start tags removed (what Parse feeds gumbo).
std::string LimitNesting(std::string_view html, int maxDepth = kMaxNesting);

// One compound selector: an optional type and any number of ".class",
// "#id" and "[attr]" / "[attr='value']" parts. Combinators are not supported.
struct Selector {
  std::string tag;
  std::vector<std::string> classes;
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
  bool matches(const Node& n) const;
};

// Parses a selector; nullopt for text outside the supported forms.
std::optional<Selector> ParseSelector(std::string_view text);

// Every element below `root` (root itself excluded) that matches, in
// document order. An unsupported selector matches nothing.
std::vector<Node*> Find(Node& root, std::string_view selector);
std::vector<Node*> Find(Node& root, const Selector& selector);

// The first match, or nullptr.
Node* First(Node& root, std::string_view selector);

// The text of a subtree (every text node, in order).
std::string Text(const Node& node);
// The combined text of several subtrees.
std::string Text(const std::vector<Node*>& nodes);

// The HTML of a node's children, serialised by the HTML fragment
// serialisation rules (text escaped, void elements without end tags, raw
// text elements verbatim).
std::string InnerHTML(const Node& node);
// The node itself and its children.
std::string OuterHTML(const Node& node);

}  // namespace quorvel::htmldom
