// What a killed writer leaves in a store, and its removal: the git
// library's lock files (`refs/**.lock`, `packed-refs.lock`, `config.lock`,
// `HEAD.lock`, `index.lock`), and in `objects` the temporary files of a save,
// fetch or push (`tmp_object_git2_*`, `<xx>/tmp_quorvel_*`,
// `pack/tmp_quorvel_*`, `pack/pack_git2_*`) and a `.pack` whose `.idx` never
// came (unless a `.keep` holds it). While a lock file stays, every later
// write of that ref fails; the rest is only space.
//
// The caller holds the lock that keeps our own writers of the store out
// (the library's lock, a folder server's push lock). A file counts as left
// over only once unchanged for longer than the age given for its kind:
// another process may still be at work on a shared or reopened store.
// Links are never followed; each removal is logged.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::versions {

struct LeftoverAges {
  std::chrono::milliseconds locks;    // zero: every lock file goes
  std::chrono::milliseconds objects;  // temporary object files and packs without an index
};

// Gives how many files were removed.
size_t clearStoreLeftovers(const std::string& storePath, LeftoverAges ages);

namespace leftovers {

// An open folder, closed with this value.
struct DirFd {
  int fd = -1;
  explicit DirFd(int f) : fd(f) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
};

// Opens the folder `name` in `at`, never through a link.
int openDirAt(int at, const std::string& name);
// The names in an open folder (the descriptor stays the caller's).
std::vector<std::string> namesAt(int fd);
// A regular file (never a link) in `at` unchanged for longer than `age`.
bool stale(int at, const std::string& name, std::chrono::milliseconds age);
// Removes one leftover (`shown` is its path for the log); a file gone
// meanwhile is no failure, but is not counted.
bool remove(int at, const std::string& name, const std::string& shown);

}  // namespace leftovers

}  // namespace quorvel::versions
