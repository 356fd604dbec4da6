/*
 * Runs a table of single lines through parseLine and checks its three outcomes: a key with its
 * value, a success that holds no pair for blank and comment lines, and an error for malformed
 * lines.
 */
#include "core/dotenv.h"

#include <gtest/gtest.h>

namespace quorvel::dotenv {
namespace {

TEST(Dotenv, LineGrammar) {
  struct Case {
    const char* line;
    const char* key;  // nullptr: skipped line
    const char* value;
  } cases[] = {
      {"PORT=8080", "PORT", "8080"},
      {"  PORT = 8080  ", "PORT", "8080"},
      {"export DOCUMENTS_DIR=./documents", "DOCUMENTS_DIR", "./documents"},
      {"EMPTY=", "EMPTY", ""},
      {"A=b # comment", "A", "b"},
      {"A=b#not-a-comment", "A", "b#not-a-comment"},
      {"A='single # kept \\n'", "A", "single # kept \\n"},
      {"A=\"line\\nbreak \\\"q\\\"\"", "A", "line\nbreak \"q\""},
      {"A=\"x\" # after", "A", "x"},
      {"URL=https://x.example/v1?a=b", "URL", "https://x.example/v1?a=b"},
      {"# a comment", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {"WIN=value\r", "WIN", "value"},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().message();
    // A skipped line is still a success, so r is true and just the inner optional is empty; the
    // continue keeps the checks below from dereferencing it.
    if (!c.key) {
      EXPECT_FALSE(r->has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.line;
    EXPECT_EQ((*r)->first, c.key) << c.line;
    EXPECT_EQ((*r)->second, c.value) << c.line;
  }
  for (const char* bad : {"NOEQUALS", "=value", "A B=1", "A=\"open", "A='x' tail"})
    EXPECT_FALSE(parseLine(bad)) << bad;
}

}  // namespace
}  // namespace quorvel::dotenv
