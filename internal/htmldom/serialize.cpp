#include <algorithm>
#include <initializer_list>

#include "internal/htmldom/dom.h"

namespace quorvel::htmldom {

namespace serialize_detail {

bool oneOf(std::string_view n, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

bool isVoidElement(const Node& n) {
  return n.ns == Namespace::HTML &&
         oneOf(n.name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                        "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool isRawTextParent(const Node* n) {
  return n && n->type == NodeType::Element && n->ns == Namespace::HTML &&
         oneOf(n->name, {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext", "noscript"});
}

void escape(std::string& out, std::string_view s, bool attribute) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && attribute) {
      out += "&quot;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else {
      out.push_back(c);
    }
  }
}

void openTag(std::string& out, const Node& n) {
  out += '<';
  out += n.name;
  for (const auto& [k, v] : n.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    escape(out, v, true);
    out += '"';
  }
  out += '>';
  if (n.ns == Namespace::HTML && oneOf(n.name, {"pre", "textarea", "listing"}) && !n.children.empty() &&
      n.children.front()->type == NodeType::Text && n.children.front()->data.starts_with('\n'))
    out += '\n';
}

// Serialises the children of `node`; with `self` the node's own tags too.
std::string serialize(const Node& node, bool self) {
  std::string out;
  struct Frame {
    const Node* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Node& n) -> bool {  // true when children follow
    switch (n.type) {
      case NodeType::Text:
        if (isRawTextParent(n.parent))
          out += n.data;
        else
          escape(out, n.data, false);
        return false;
      case NodeType::Comment:
        out += "<!--" + n.data + "-->";
        return false;
      case NodeType::Doctype:
        out += "<!DOCTYPE " + n.name + ">";
        return false;
      case NodeType::Document:
        return true;
      case NodeType::Element:
        openTag(out, n);
        return !isVoidElement(n);
    }
    return false;
  };
  auto leave = [&](const Node& n) {
    if (n.type == NodeType::Element) out += "</" + n.name + ">";
  };
  if (self) {
    if (!enter(node)) return out;
  }
  stack.push_back({&node, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->children.size()) {
      const Node& child = *f.node->children[f.next++];
      if (enter(child)) stack.push_back({&child, 0});
      continue;
    }
    const Node* done = f.node;
    stack.pop_back();
    if (done != &node || self) leave(*done);
  }
  return out;
}

}  // namespace serialize_detail

std::string InnerHTML(const Node& node) { return serialize_detail::serialize(node, false); }
std::string OuterHTML(const Node& node) { return serialize_detail::serialize(node, true); }

}  // namespace quorvel::htmldom
