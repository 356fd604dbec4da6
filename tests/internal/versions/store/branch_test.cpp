/*
 * Fixes the names under which versioned paths get their branches, since a changed name would cut a
 * path off from its saved history. A name joins a slug of the path's last part to eight hash
 * digits, once the path is checked and its spelling made uniform. The exclusion lists kept as JSON
 * are tested here too.
 */
#include "internal/versions/store/branch.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "core/json.h"
#include "internal/versions/errors.h"

namespace quorvel::versions {
namespace {

TEST(BranchNames, KnownPaths) {
  // Letter case, a backslash for a slash and a decomposed й give the same name as the plain
  // spelling. A last part that leaves no slug becomes "path", and the long title is cut after 40
  // characters, at "goes-on".
  struct Case {
    std::string path, want;
  } cases[] = {
      {"Моя книга", "moya-kniga-72820ee3"},
      {"Роман/Глава 1.html", "glava-1-html-d15daaaf"},
      {"Роман\\Глава 1.html", "glava-1-html-d15daaaf"},
      {"Черновики/Щука и Ёж", "schuka-i-ezh-6811cd33"},
      {"Книга", "kniga-3fedd6ed"},
      {"книга", "kniga-3fedd6ed"},
      {"КНИГА", "kniga-3fedd6ed"},
      {"Мой роман", "moy-roman-ff38f8b5"},
      {"Мои\xCC\x86 роман", "moy-roman-ff38f8b5"},  // й as и + U+0306
      {"ЪЬ", "path-45ab539b"},
      {"A Very Long Title Of A Book That Goes On And On Forever", "a-very-long-title-of-a-book-that-goes-on-b8952b46"},
  };
  for (const auto& c : cases) {
    auto got = refName(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(BranchNames, RefusedAndAcceptedPaths) {
  for (std::string p : {"CON.txt", "a/lpt9", "a//b", "a/", "/a", ".", ".git/x", "a/.GIT", "", "a/../b", "a\x01", "a\x7f"}) {
    auto got = refName(p);
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(is(got.error(), kNotLibraryPath));
    EXPECT_EQ(got.error().message(), "not a library path: " + quote(p));
  }
  // The reserved device numbers run from 1 to 9, so com0 passes, and a path need not be valid
  // UTF-8.
  for (std::string p : {"com0", "con1", "a:b", "trailing.", "git~1", "a/\xff\xfe"}) EXPECT_TRUE(refName(p)) << p;
}

TEST(BranchNames, SlugShape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"--a  b--", "a-b"},
      {"Hello_World.txt", "hello-world-txt"},
      {"日本語", ""},
      {"x\xff" "y", "x-y"},
      {"Щёлк", "elk"},  // slugify does not fold: upper-case Щ is not in the table
      // 39 letters, then a run of hyphens cut at 40: no hyphen at the end.
      {std::string(39, 'a') + "--b", std::string(39, 'a')},
  };
  for (const auto& c : cases) {
    std::string got = slugify(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), 40u);
  }
  EXPECT_EQ(pathHash8(""), "e69de29b");
}

TEST(BranchNames, JsonList) {
  EXPECT_EQ(jsonList({"a", "b c"}), R"(["a","b c"])");
  EXPECT_EQ(jsonList({"<a>&b", "ü\xE2\x80\xA8"}), R"(["\u003ca\u003e\u0026b","ü\u2028"])");
  auto back = parseJSONList(jsonList({"<x>", "Глава"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::string>{"<x>", "Глава"}));
  // Each fails in its own way: no text, a number as element, an object, a list cut short.
  for (std::string bad : {"", "[1]", "{}", "[\"a\""}) {
    auto r = parseJSONList(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("exclusion list: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace quorvel::versions
