/*
 * Runs both halves of a crash test and inspects what is left on disk. The parent starts its own
 * executable again with the step and folder in the environment; in the child, the installed hook
 * compares each step reached with that variable and kills the process on a match. The file tree
 * and the fsck output then let the parent judge the folder.
 */
#include "tests/support/crash_harness.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/versions/store/crashpoint.h"
#include "tests/support/process.h"

namespace quorvel::testing {

namespace {

// "name" kills at the first time the step is reached, "name#N" at the Nth.
void killAtStep(std::string_view step) {
  static std::atomic<int> seen{0};
  const char* want = std::getenv(kCrashAtVar);
  if (!want) return;
  std::string_view w = want;
  int nth = 1;
  if (auto hash = w.find('#'); hash != std::string_view::npos) {
    nth = std::atoi(std::string(w.substr(hash + 1)).c_str());
    w = w.substr(0, hash);
  }
  // The count rises only on a matching step, because && stops before ++seen otherwise. With
  // "save#3" the first two "save" steps pass and the third kills.
  if (step == w && ++seen >= nth) ::raise(SIGKILL);
}

std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

bool crashChild() {
  const char* at = std::getenv(kCrashAtVar);
  // An empty variable counts as an ordinary run, so the hook is not installed.
  if (!at || !*at) return false;
  static std::once_flag once;
  std::call_once(once, [] { versions::setCrashHook(killAtStep); });
  return true;
}

std::string crashDir() {
  const char* d = std::getenv(kCrashDirVar);
  return d ? d : "";
}

CrashRun runCrashChild(const std::string& test, const std::string& step, const std::string& dir,
                       const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  // The filter alone would not run a test whose name marks it as disabled, hence the extra flag.
  spec.argv = {selfPath(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  spec.env = env;
  spec.env.push_back(std::string(kCrashAtVar) + "=" + step);
  spec.env.push_back(std::string(kCrashDirVar) + "=" + dir);
  auto r = runProcess(spec, timeout);
  CrashRun out;
  out.killed = r.signal == SIGKILL;
  out.exitCode = r.exitCode;
  out.output = r.out + r.err;
  if (r.timedOut) out.output += "\n(timed out)";
  return out;
}

std::map<std::string, std::string> fileTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec) && name == ".git") {
      // This must be called before the loop's increment, which would otherwise descend into .git.
      it.disable_recursion_pending();
      continue;
    }
    // Symlinks are tested separately because is_regular_file follows them.
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || name == ".quorvel.lock") continue;
    std::ifstream f(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out[std::filesystem::relative(it->path(), dir).generic_string()] = ss.str();
  }
  return out;
}

std::string gitFsckProblems(const std::string& gitDir) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/git", "--git-dir=" + gitDir, "fsck", "--full", "--no-progress"};
  auto r = runProcess(spec, std::chrono::seconds(60));
  if (r.exitCode == 0) return "";
  return "git fsck exit " + std::to_string(r.exitCode) + ": " + r.out + r.err;
}

}  // namespace quorvel::testing
