// The nesting check that every parse runs first: brackets in strings and
// escaped quotes do not count, and the limit is exact.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace quorvel {
namespace {

std::string arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(CheckJSONDepth, CountsOnlyStructure) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"at the limit", arrays(kMaxJSONDepth), true},
      {"one past the limit", arrays(kMaxJSONDepth + 1), false},
      {"objects past the limit", std::string(kMaxJSONDepth + 1, '{'), false},
      {"brackets inside a string", "{\"query\":\"" + std::string(1000, '[') + "\"}", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"an escaped backslash ends before the quote", "[\"\\\\\"," + arrays(kMaxJSONDepth) + "]", false},
      {"closings do not go below zero", std::string(100, ']') + arrays(kMaxJSONDepth), true},
  };
  for (const auto& c : cases) {
    auto st = checkJSONDepth(c.text);
    EXPECT_EQ(st.has_value(), c.accepted) << c.what;
    if (!st) {
      EXPECT_TRUE(is(st.error(), kJSONTooDeep)) << c.what;
    }
  }
  // The parse refuses before building anything.
  auto deep = parseJSON(arrays(100000));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(is(deep.error(), kJSONTooDeep));
  EXPECT_TRUE(parseJSON(arrays(kMaxJSONDepth)));
}

}  // namespace
}  // namespace quorvel
