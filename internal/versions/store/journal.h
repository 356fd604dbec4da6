// Pending-operation journals: an operation that changes the store and the
// library's files in several steps writes one before its first step that
// could leave a half-done state and removes it after its last step. A journal
// found when the library is opened belongs to an interrupted operation, and
// its recovery hook completes or undoes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvel::versions {

inline constexpr std::string_view kJournalRestore = "restore";
inline constexpr std::string_view kJournalRestoreFile = "restore-file";
inline constexpr std::string_view kJournalPrune = "prune";
inline constexpr std::string_view kJournalMove = "move";
inline constexpr std::string_view kJournalTakeRemote = "take-remote";
inline constexpr std::string_view kJournalMaterialise = "materialise";

// <storeDir>/quorvel-pending-<kind>.json
std::string journalPath(const std::string& storeDir, std::string_view kind);

// Writes (replacing) the journal of `kind` atomically.
Status writeJournal(const std::string& storeDir, std::string_view kind, std::string_view bytes);
// The journal's bytes; a missing journal fails with kNotExist among its kinds.
Result<std::string> readJournal(const std::string& storeDir, std::string_view kind);
// Removes the journal; a missing one is no failure.
Status clearJournal(const std::string& storeDir, std::string_view kind);

// Given the store folder's path; completes or undoes one kind of operation.
struct RecoveryHook {
  std::string name;
  std::function<Status(const std::string& storeDir)> run;
};

// The process-wide hook list, in the order recovery runs them: prune,
// restore (then restore-file), move, take-remote, materialise.
const std::vector<RecoveryHook>& recoveryHooks();

// Completes an interrupted prune (prune.cpp).
Status recoverPrune(const std::string& storeDir);
// Restore, discard and single-file restore (recovery.cpp): one journal per
// run, the "restore" one first; an unfinished operation is rolled back to
// its safety version, after the working files are saved when they differ.
Status recoverRestore(const std::string& storeDir);

// Finishes or undoes an interrupted move of a versioned path (rename.cpp).
Status recoverMove(const std::string& storeDir);
// Finishes or undoes an interrupted take of a server's copy (take.cpp): a
// run that moved the branch only loses its journal; any other is undone.
Status recoverTakeRemote(const std::string& storeDir);
// Finishes a book brought in from a server that was completely written, or
// removes what an interrupted run wrote (materialise.cpp).
Status recoverMaterialise(const std::string& storeDir);

}  // namespace quorvel::versions
