// The library search's quick test on raw text must never turn away a file
// that the full search finds something in. Checked against the full
// preparation on random documents built from the pieces that make it hard:
// tags inside words, entities, U+FFFD, both letter cases, and the letters
// whose lower case lies elsewhere (İ, the Kelvin sign).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"
#include "cmd/handlers/search_filter.h"

namespace quorvel::testing {
namespace {

using handlers::search_detail::Preparation;
using handlers::search_detail::RawFilter;

std::string prepared(const std::string& raw, Preparation prep) {
  std::string text = raw;
  if (prep == Preparation::kHTML) {
    text = handlers::stripHTMLTags(raw);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 3, "\xEF\xBF\xBD") == 0) {
        i += 3;
        continue;
      }
      out.push_back(text[i++]);
    }
    text = out;
  }
  return handlers::lowerCodePoints(text);
}

TEST(SearchRawFilter, NeverTurnsAwayAFileWithAHit) {
  const std::vector<std::string> pieces = {
      "к", "о", "т", "К", "О", "Т", "ё", "Ё", "е", "Я", "я", "ж", "Ж", "a", "b", "K", "k", "i", "I",
      "İ", "\u212A", "1", "9", " ", "  ", "\n", ".", ",", "<b>", "</b>", "<p>", "</p>", "<p class='a>b'>",
      "<", ">", "&nbsp;", "&amp;", "&lt;", "&amp;lt;", "\xEF\xBF\xBD", "\xFF", "ко", "от", "кот", "Кот",
      "КОТ", "свет", "СВЕТ", "ляч", "ок", "Светлячок"};
  std::mt19937 rnd(20261217);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rnd); };
  int hits = 0, rejected = 0;
  for (int doc = 0; doc < 20000; ++doc) {
    std::string raw;
    const std::size_t len = 1 + pick(40);
    for (std::size_t i = 0; i < len; ++i) raw += pieces[pick(pieces.size())];
    for (Preparation prep : {Preparation::kNone, Preparation::kHTML}) {
      const std::string lower = prepared(raw, prep);
      // A query cut from the document itself (so it holds), and one made up.
      std::vector<std::string> queries;
      if (!lower.empty()) {
        std::size_t a = pick(lower.size()), b = pick(lower.size());
        if (a > b) std::swap(a, b);
        queries.push_back(lower.substr(a, b - a + 1));
      }
      std::string made;
      for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) made += pieces[pick(pieces.size())];
      queries.push_back(handlers::lowerCodePoints(made));
      for (const auto& q : queries) {
        const bool holds = !q.empty() && lower.find(q) != std::string::npos;
        const bool maybe = RawFilter(q).mayContain(raw, prep);
        if (holds) {
          ++hits;
          ASSERT_TRUE(maybe) << "query [" << q << "] in [" << raw << "] html=" << (prep == Preparation::kHTML);
        } else if (!maybe) {
          ++rejected;
        }
      }
    }
  }
  // The filter must also be of use: it turns most misses away.
  EXPECT_GT(hits, 1000);
  EXPECT_GT(rejected, 1000);
}

TEST(SearchRawFilter, JoinsAcrossTags) {
  struct Case {
    std::string raw, query;
    bool maybe;
  } cases[] = {
      {"<p><b>Ко</b>т</p>", "кот", true},                         // short piece inside a word
      {"<h1>Глава первая</h1><p>Светлячок</p>", "перваясвет", true},  // joined blocks
      {"<p>Глава первая.</p><p>Светлячок</p>", "перваясвет", false},  // a full stop between
      {"<p>Глава первая</p>\n<p>Светлячок</p>", "перваясвет", false},  // a line feed between
      {"<p>СВЕТЛЯЧОК</p>", "светлячок", true},
      {"<p>светлячка</p>", "светлячок", false},
      {"<p>светля\xEF\xBF\xBDчок</p>", "светлячок", true},
      {"светля<b>чок", "светлячок", true},   // a tag with no end is text: raw has no hit, but the
                                             // quick test must still not say no for html
  };
  for (const auto& c : cases) {
    const std::string q = handlers::lowerCodePoints(c.query);
    EXPECT_EQ(RawFilter(q).mayContain(c.raw, Preparation::kHTML), c.maybe) << c.raw << " / " << c.query;
  }
}

}  // namespace
}  // namespace quorvel::testing
