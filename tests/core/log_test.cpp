/*
 * Logs to a real file and reads it back to check the stamp, the text and which lines were left
 * out.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/process.h"

namespace quorvel::log {
namespace {

TEST(Log, StampsLinesAndDropsConsoleEvents) {
  testing::TempDir tmp;
  const std::string path = tmp / "app.log";
  setOutput(std::fopen(path.c_str(), "a"));
  line("first");
  line(R"({"method":"Runtime.consoleAPICalled","params":{}})");
  printf("second {}", 2);
  setOutput(nullptr);
  std::string text = testing::readText(path);
  EXPECT_EQ(text.find("consoleAPICalled"), std::string::npos);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // "YYYY/MM/DD HH:MM:SS first\n"
  EXPECT_EQ(text.substr(19, 7), " first\n");
  // The stamp is 10 characters of date, a space and 8 of time, so index 13 is the colon after the
  // hour.
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[13], ':');
  EXPECT_NE(text.find(" second 2\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::log
