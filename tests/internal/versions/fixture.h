// Shared helpers of the version store tests: a temporary library folder and
// a way to ask the real git command about a store.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/versions/store/statcache.h"

namespace quorvel::versions::testing {

// A fresh folder under the system temporary folder, removed afterwards.
class TempLibrary {
 public:
  TempLibrary() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-lib-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
  }
  ~TempLibrary() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string git() const { return root_ + "/.git"; }

  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  // Sets the file's modification time `secondsAgo` seconds into the past.
  void age(const std::string& rel, int secondsAgo) const {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path(rel).c_str(), times, 0);
  }

 private:
  std::string root_;
};

// Waits until the file's last change lies further back than its file
// system's timestamp resolution, as a writer's files do a while after the
// writing: a stat cache entry read from now on is trusted.
inline void waitPastChange(const std::string& root, const std::string& rel) {
  StatCache probe("", root);
  for (;;) {
    auto st = statFollow(root + "/" + rel);
    if (!st || probe.settled(rel, *st, StatCache::Clock::now())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs a shell command (arguments must be quoted by the caller) and gives
// its standard output; the exit status goes to *status.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// `git --git-dir=<dir> <args>`, trailing line feed removed.
inline std::string git(const std::string& gitDir, const std::string& args, int* status = nullptr) {
  std::string out = runCommand("git --git-dir=" + shellQuote(gitDir) + " " + args, status);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quorvel::versions::testing
