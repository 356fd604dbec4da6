// Moving versioned paths: when the file API renames or moves an item, the
// store carries everything it keeps by path or by branch to the new place.
// A move is prepared (planned, journal written) before the item moves on
// disk and applied after; an interrupted move is finished or undone at the
// next start according to where the item is on disk.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::versions {

class GitRepo;

// One moved branch.
struct RefMove {
  std::string fromPath;
  std::string toPath;
  std::string from;  // full branch refs
  std::string to;
  bool caseOnly = false;  // same branch: the paths differ only in case or normalisation
  std::string oldKind;
};

// Lets one move run at a time, from its preparation to the end of its
// application or abort.
struct MoveSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};

// A taken slot; released once, at the latest when the last plan holding it
// goes away.
class MoveTicket {
 public:
  explicit MoveTicket(std::shared_ptr<MoveSlot> slot) : slot_(std::move(slot)) {}
  ~MoveTicket() { release(); }
  MoveTicket(const MoveTicket&) = delete;
  MoveTicket& operator=(const MoveTicket&) = delete;
  void release();

 private:
  std::mutex mu_;
  std::shared_ptr<MoveSlot> slot_;
};

struct MovePlan {
  std::string from;
  std::string to;
  std::vector<RefMove> refs;
  bool applied = false;
  // Not in the journal: where it is, and the bytes this plan wrote there
  // (empty: it wrote none, and so it removes none).
  std::string journalPath;
  std::string journalBytes;
  std::shared_ptr<MoveTicket> ticket;
};

OrderedJson movePlanToJSON(const MovePlan& plan);
Result<MovePlan> movePlanFromJSON(std::string_view text);

// Renames the prune backups of `fromRef`'s branch to `toRef`'s; a name that
// is taken gets "-moved" (then "-moved-2", ...) appended, so no backup is
// ever overwritten.
Status renameBackups(GitRepo& repo, const std::string& fromRef, const std::string& toRef);


// The crash-test steps of a move, in order (disk steps are the file API's).
inline constexpr std::string_view kMoveStepPrepared = "move-prepared";
inline constexpr std::string_view kMoveStepDisk = "move-disk";
inline constexpr std::string_view kMoveStepCaseReplayed = "move-case-replayed";
inline constexpr std::string_view kMoveStepReplayed = "move-replayed";
inline constexpr std::string_view kMoveStepDeleted = "move-deleted";
inline constexpr std::string_view kMoveStepFinished = "move-finished";

// Finishes or undoes an interrupted move of a versioned path (rename.cpp).
Status recoverMove(const std::string& storeDir);

}  // namespace quorvel::versions
