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

// What a hook did that the writer must hear of (files put back, work kept
// in a version), in the writer's words. Hooks run on recovery instances of
// their own, so the texts are kept by store folder until the service that
// ran the hooks takes them into its notices.
void noteRecovery(const std::string& storeDir, std::string text);
std::vector<std::string> takeRecoveryNotes(const std::string& storeDir);

// Each layer declares the hooks of its own operations beside them; the
// service (service.h) lists them all in the order recovery runs them.

}  // namespace quorvel::versions
