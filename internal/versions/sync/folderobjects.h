// What the direct folder transfers share (the fetch from a folder server's
// store and the push into it): the packs a store holds and their indexes,
// the walk that finds the objects one store lacks of another's history, and
// copies of files that are flushed before they get their names.
#pragma once

#include <git2.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"

namespace quorvel::versions {

// A pack's index (version 2): the sorted object names, for lookups.
struct PackIndex {
  std::string name;  // "pack-<hash>", without the extension
  std::string data;  // the whole .idx file
  uint32_t count = 0;
  int64_t packSize = 0;

  uint32_t fanout(int i) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 8 + 4 * i;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  }
  bool holds(const git_oid& oid) const {
    uint32_t lo = oid.id[0] ? fanout(oid.id[0] - 1) : 0, hi = fanout(oid.id[0]);
    const char* names = data.data() + 8 + 1024;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = std::memcmp(names + 20 * size_t(mid), oid.id, 20);
      if (c == 0) return true;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return false;
  }
};

// The packs of a store's pack folder; false when one cannot be read as
// expected (a missing folder holds none).
bool readPackIndexes(const std::string& packDir, std::vector<PackIndex>& out);

bool storeFileExists(const std::string& p);
// "ab/cdef...": where a loose object lies below the objects folder.
std::string looseObjectName(const git_oid& oid);

struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

// The objects reachable from `tips` in `server` that `local` lacks. A
// version `local` holds is taken with everything below it, as the git
// command takes it. False when the history has something this walk does
// not follow.
bool missingObjects(git_repository* server, git_odb* local, const std::vector<git_oid>& tips,
                    std::vector<git_oid>& out);

// Copies of whole files: each is copied beside its target under a temporary
// name, all are flushed, then renamed in the order given, then their
// folders are flushed. Temporaries left by a failure are removed.
class DurableCopies {
 public:
  DurableCopies() = default;
  DurableCopies(const DurableCopies&) = delete;
  DurableCopies& operator=(const DurableCopies&) = delete;
  ~DurableCopies();
  void add(std::string from, std::string to) { copies_.push_back({std::move(from), std::move(to), ""}); }
  // A file already written under the temporary name `temp` in its target's
  // folder; it is flushed and named with the copies (and removed with them
  // on a failure).
  void adopt(std::string temp, std::string to) { copies_.push_back({"", std::move(to), std::move(temp)}); }
  bool empty() const { return copies_.empty(); }

  // Copies everything under temporary names and flushes them; a failure
  // here leaves no trace (the temporaries go with this object).
  Status stage();
  // Names every file, then flushes the folders.
  Status commit();

 private:
  struct Copy {
    std::string from, to, temp;
  };
  std::vector<Copy> copies_;
};

}  // namespace quorvel::versions
