// The HTML document model: selectors, text, removal, serialisation, and
// pages built to exhaust a naive parser.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/htmldom/dom.h"

namespace quorvel::htmldom {
namespace {

// Unwraps the result so that tests hold a Document directly. EXPECT is used because the ASSERT
// macros work only in functions returning void.
Document parse(std::string_view html) {
  auto doc = Parse(html);
  EXPECT_TRUE(doc.has_value());
  return std::move(*doc);
}

// The class .content matches twice, first the div and then the p inside it, because a parent comes
// before its children; both have the text "one". The double space in the div's class list must not
// hide its second class, and the tag P is found as p.
TEST(HtmlDom, SelectorsFindDescendantsInDocumentOrder) {
  Document doc = parse(
      "<title>T</title><body><div id=a class='x  content'><p class=content>one</p></div>"
      "<section role=main><p>two</p></section><sidebar>custom</sidebar><P>three</P></body>");
  struct Case {
    const char* selector;
    std::vector<std::string> texts;
  } cases[] = {
      {"p", {"one", "two", "three"}},
      {".content", {"one", "one"}},
      {"#a", {"one"}},
      {"[role='main']", {"two"}},
      {"[role=\"main\"]", {"two"}},
      {"[role]", {"two"}},
      {"sidebar", {"custom"}},
      {"div.x#a", {"one"}},
      {".nothing", {}},
      {"div > p", {}},  // combinators are not supported: nothing matches
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (Node* n : Find(doc.root(), c.selector)) got.push_back(Text(*n));
    EXPECT_EQ(got, c.texts) << c.selector;
  }
  Node* div = First(doc.root(), "div");
  ASSERT_NE(div, nullptr);
  EXPECT_TRUE(Find(*div, "div").empty()) << "the root of a search is not its own match";
}

TEST(HtmlDom, RemovingNestedMatchesKeepsPointersValid) {
  Document doc = parse("<body><div class=ad>a<div class=ad>b</div></div><p>keep</p></body>");
  // Both pointers are collected before anything is removed, the outer one first. Removing the
  // outer takes the inner along, so removed nodes must stay allocated for the second call to be
  // valid.
  auto ads = Find(doc.root(), ".ad");
  ASSERT_EQ(ads.size(), 2u);
  for (Node* n : ads) doc.remove(n);  // the inner one is already detached with the outer
  EXPECT_EQ(InnerHTML(*First(doc.root(), "body")), "<p>keep</p>");
}

// Text is escaped again on output, but style content is written raw. The parser drops one newline
// right after a pre tag, so the output must carry both or a blank line would be lost on the next
// parse. Misnested b and i come out properly nested, with i reopened after b, and the table gains
// its implied tbody and tr.
TEST(HtmlDom, InnerHTMLSerialisation) {
  struct Case {
    const char* html;
    const char* body;
  } cases[] = {
      {"<p title='a\"b&amp;c'>x &lt; y &amp; z&nbsp;</p>", "<p title=\"a&quot;b&amp;c\">x &lt; y &amp; z&nbsp;</p>"},
      {"<img src=a.png alt=x><br><hr>", "<img src=\"a.png\" alt=\"x\"><br><hr>"},
      {"<p>x</p><style>a > b { }</style>", "<p>x</p><style>a > b { }</style>"},
      {"<pre>\n\nline</pre>", "<pre>\n\nline</pre>"},
      {"<p>x</p><!-- note --><b>bold<i>both</b>italic</i>", "<p>x</p><!-- note --><b>bold<i>both</i></b><i>italic</i>"},
      {"<my-widget data-x=1>w</my-widget>", "<my-widget data-x=\"1\">w</my-widget>"},
      {"<svg viewBox='0 0 1 1'><clipPath></clipPath></svg>", "<svg viewBox=\"0 0 1 1\"><clipPath></clipPath></svg>"},
      {"<table><td>cell</table>", "<table><tbody><tr><td>cell</td></tr></tbody></table>"},
  };
  for (const auto& c : cases) {
    Document doc = parse(c.html);
    Node* body = First(doc.root(), "body");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(InnerHTML(*body), c.body) << c.html;
  }
}

TEST(HtmlDom, AttributesAndText) {
  Document doc = parse("<a href=x onclick=go()>link <b>bold</b></a>");
  Node* a = First(doc.root(), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->attr("href"), "x");
  a->setAttr("href", "y");
  a->removeAttr("onclick");
  a->setAttr("rel", "n");
  // Changing href keeps its place in the order, and a new attribute goes to the end.
  EXPECT_EQ(OuterHTML(*a), "<a href=\"y\" rel=\"n\">link <b>bold</b></a>");
  EXPECT_EQ(Text(*a), "link bold");
}

// A page nested hundreds of thousands deep: the HTML5 tree builder walks the
// open-element stack for every start tag (quadratic time) and gumbo frees
// its tree recursively (stack overflow). Such pages must parse in about a
// second and keep their text.
TEST(HtmlDom, DeepNestingIsFlattened) {
  // The slash in a div tag is ignored by HTML, so that row nests just like plain div. The svg rows
  // repeat a pair of tags, so 100000 rounds also make 200000 start tags, and they mix foreign and
  // ordinary elements.
  struct Case {
    const char* open;
    int count;
  } cases[] = {{"<div>", 200000}, {"<span>", 200000}, {"<div/>", 200000}, {"<svg><g>", 100000}, {"<svg><div>", 100000}};
  for (const auto& c : cases) {
    std::string html;
    for (int i = 0; i < c.count; ++i) html += c.open;
    // This is the only text and sits at the deepest point, so finding it shows that flattening
    // drops tags and not content.
    html += "end";
    // The clock covers Parse alone, not the building of the input.
    auto start = std::chrono::steady_clock::now();
    auto doc = Parse(html);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(doc.has_value()) << c.open;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.open;
    EXPECT_EQ(Text(doc->root()), "end") << c.open;
    std::string out = InnerHTML(doc->root());  // iterative: no stack overflow either
    EXPECT_NE(out.find("end"), std::string::npos);
  }
}

TEST(HtmlDom, NestingLimitKeepsOrdinaryMarkup) {
  std::string list = "<ul>";
  for (int i = 0; i < 2000; ++i) list += "<li>item";  // closes itself: not nesting
  list += "</ul>";
  // Each new li ends the one before it, so 2000 items stay at one level and the list must come
  // back byte for byte under the default limit.
  EXPECT_EQ(LimitNesting(list), list);
  std::string script = "<script>for (i = 0; i < 9; i++) document.write('<div>')</script>";
  // The div inside the script is text, not a tag, so even a limit of 0 leaves the input unchanged.
  EXPECT_EQ(LimitNesting(script, 0), script);
  // With a limit of 1 the first div is kept, while the start tags of the second div and of b are
  // dropped. Their end tags stay in the output; an HTML parser ignores end tags that match no open
  // element.
  EXPECT_EQ(LimitNesting("<div><div><b>x</b></div></div>", 1), "<div>x</b></div></div>");
}

}  // namespace
}  // namespace quorvel::htmldom
