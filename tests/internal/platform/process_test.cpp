/*
 * Checks that exitAfterFlush writes buffered stdio output before ending the process: a forked
 * child leaves a line in a buffer and exits through it, and the parent then checks the exit status
 * and the file.
 */
#include "internal/platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(ExitAfterFlush, BufferedOutputIsWrittenBeforeTheProcessEnds) {
  std::string dir = (std::filesystem::temp_directory_path() / "qv-exit-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(dir.data()));
  const std::string path = dir + "/log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);  // held in memory until flushed
    // Ten bytes can't fill the 65536-byte buffer, so the line reaches the file only through a
    // flush.
    std::fputs("last line\n", f);
    exitAfterFlush(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "last line\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::platform
