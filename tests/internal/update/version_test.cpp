/*
 * Covers two functions of different strictness: ValidVersion decides whether a name is well
 * formed, and CompareVersions orders two names or says which component it could not read. The
 * comparison accepts names that the validity check refuses, such as "+2", so a successful
 * comparison does not prove a name valid.
 */
#include "internal/update/version.h"

#include <gtest/gtest.h>

namespace quorvel::update {
namespace {

// A name needs digits in every dot-separated component and at most 16 bytes in total. Leading
// zeros are allowed.
TEST(VersionNames, ValidVersion) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"2.2", true},
      {"2", true},
      {"10.0.1", true},
      {"0001", true},
      {"01.2", true},
      {"1.2.3.4.5.6.7.89", true},  // exactly 16 bytes
      {"1.2.3.4.5.6.7.890", false},  // 17 bytes
      {"12345678901234567", false},
      {"", false},
      {"dev", false},
      {"2.2-beta", false},
      {"v2.2", false},
      {"1..2", false},
      {".2", false},
      {"2.", false},
      {"+2", false},
      {"-2", false},
      {"2.2 ", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidVersion(c.name), c.valid) << c.name;
}

TEST(VersionNames, CompareOrdersNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.10", "2.9", 1},       {"2.2", "2.2.0", 0},  {"2.2.0.0", "2.2", 0},
      {"3", "2.99.99", 1},      {"1.2", "1.10", -1},  {"01.2", "1.2", 0},
      {"2.2", "2.3", -1},       {"+2", "2", 0},       {"-0", "0", 0},
      {"9223372036854775807", "9223372036854775806", 1},
  };
  for (const auto& c : cases) {
    auto got = CompareVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " vs " << c.b << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
}

// The least signed 64-bit value still parses and is called negative, while 9223372036854775808 is
// one too large and counts as not a number. The text quotes the name that failed, first or second.
TEST(VersionNames, CompareFailures) {
  struct Case {
    const char* a;
    const char* b;
    const char* text;
  } cases[] = {
      {"2.x", "2.2", R"(update: version "2.x": component "x" is not a number)"},
      {"2.-1", "2", R"(update: version "2.-1": component "-1" is negative)"},
      {"", "2", R"(update: version "": component "" is not a number)"},
      {"1..2", "2", R"(update: version "1..2": component "" is not a number)"},
      {"2", "dev", R"(update: version "dev": component "dev" is not a number)"},
      {"2", "9223372036854775808", R"(update: version "9223372036854775808": component "9223372036854775808" is not a number)"},
      {"-9223372036854775808", "1", R"(update: version "-9223372036854775808": component "-9223372036854775808" is negative)"},
      {"+", "1", R"(update: version "+": component "+" is not a number)"},
      // Both bad: the first name's failure is the one returned.
      {"a", "b", R"(update: version "a": component "a" is not a number)"},
  };
  for (const auto& c : cases) {
    auto got = CompareVersions(c.a, c.b);
    ASSERT_FALSE(got) << c.a << " vs " << c.b;
    EXPECT_EQ(got.error().message(), c.text);
  }
}

}  // namespace
}  // namespace quorvel::update
