// What the direct folder transfers share (the fetch from a folder server's
// store and the push into it): opening a store, the walk that finds the
// objects one store lacks of another's history, the plan of which packs to
// copy whole, and copies of files that are flushed before they get their
// names.
#pragma once

#include <git2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvel::versions {

bool storeFileExists(const std::string& p);
// "ab/cdef...": where a loose object lies below the objects folder.
std::string looseObjectName(const git_oid& oid);

// The objects reachable from `tips` in `server` that `local` lacks. A
// version `local` holds is taken with everything below it, as the git
// command takes it. False when the history has something this walk does
// not follow.
bool missingObjects(git_repository* server, git_odb* local, const std::vector<git_oid>& tips,
                    std::vector<git_oid>& out);
// The same walk, with what the other side holds told by `has`. With
// `throughPresent` nothing is taken with what lies below it: the walk goes
// through the whole history and lists every object `has` denies (for a
// store found to lack something below a version it holds).
bool missingObjects(git_repository* server, const std::function<bool(const git_oid&)>& has,
                    const std::vector<git_oid>& tips, std::vector<git_oid>& out, bool throughPresent = false);

// The objects reachable from `tips` in `repo` that a server lacks whose
// heads are `serverHeads`: everything below the heads this store has is
// taken as on the server (as the git command takes it). False when the
// history has something this walk does not follow.
bool objectsServerLacks(git_repository* repo, const std::vector<git_oid>& tips,
                        const std::vector<git_oid>& serverHeads, std::vector<git_oid>& out);

// The store at `storePath` opened bare; none when it borrows objects from
// elsewhere, has a cut history or cannot be opened: the direct transfers
// leave such stores to the git library.
using StoreHandle = std::unique_ptr<git_repository, void (*)(git_repository*)>;
std::optional<StoreHandle> openPlainStore(const std::string& storePath);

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

// How the objects `missing` of one store reach another, by the objects
// folders of both: every pack of the source that is mostly wanted (half its
// objects or more) or small (1 MB or less) is copied whole, its index after
// it; the rest are listed where they lie.
struct ObjectPlan {
  std::vector<git_oid> loose;      // loose files of the source
  std::vector<git_oid> packed;     // in the source's packs that are not copied
  std::vector<git_oid> elsewhere;  // in neither (borrowed from another store)
};
// With `onlyWanted` (the target's objects), a pack is copied whole only
// when it holds nothing but wanted objects and what the target has already:
// a push never carries what was not pushed. False when the source's packs
// cannot be read as expected.
bool planObjectCopies(const std::string& fromObjects, const std::string& toObjects,
                      const std::vector<git_oid>& missing, DurableCopies& copies, ObjectPlan& plan,
                      git_odb* onlyWanted = nullptr);

// A pack of the store at `fromObjects` that holds nothing but objects of
// `missing`: it can be sent as it is.
struct WholePack {
  std::string path;  // the .pack file
  uint32_t count = 0;
};
// Splits `missing` into the packs sent whole and the objects (`rest`) sent
// one by one. False when the packs cannot be read as expected.
bool planWholePacks(const std::string& fromObjects, const std::vector<git_oid>& missing,
                    std::vector<WholePack>& whole, std::vector<git_oid>& rest);

}  // namespace quorvel::versions
