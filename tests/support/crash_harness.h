// Crash tests: a child copy of the test binary runs one journaled operation
// and kills itself with SIGKILL at a named step; the parent then reopens the
// library and checks what the recovery left.
//
// The child is the same gtest binary, re-run with a filter naming one test
// and two environment variables: QUORVEL_CRASH_AT (the step; "name#N" for
// the Nth time the step is reached) and
// QUORVEL_CRASH_DIR (the folder the parent prepared). A child test starts
// with `if (!quorvel::testing::crashChild()) GTEST_SKIP();`, so it does
// nothing in an ordinary run.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testing {

inline constexpr const char* kCrashAtVar = "QUORVEL_CRASH_AT";
inline constexpr const char* kCrashDirVar = "QUORVEL_CRASH_DIR";

// Child side. True when this process is a crash child; the crash hook is
// then installed (once): reaching the step named by QUORVEL_CRASH_AT raises
// SIGKILL.
bool crashChild();
// The folder the parent handed to the child (empty in an ordinary run).
std::string crashDir();

// Parent side: the outcome of one child run.
struct CrashRun {
  bool killed = false;  // the child reached the step and died of SIGKILL
  int exitCode = -1;    // the exit code when it was not killed
  std::string output;   // its standard output and error, for failure messages
};

// Re-runs this test binary with only `test` ("Suite.Name") selected, the
// step and the folder in the environment (plus `env`, "KEY=VALUE"), and
// waits for it.
CrashRun runCrashChild(const std::string& test, const std::string& step, const std::string& dir,
                       const std::vector<std::string>& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Every regular file under `dir` by relative path ("/" separators) with its
// bytes; `.git` and the library lock file are left out.
std::map<std::string, std::string> fileTree(const std::string& dir);

// `git fsck --full` of the repository in `gitDir`: empty when clean, else
// its output.
std::string gitFsckProblems(const std::string& gitDir);

}  // namespace quorvel::testing
