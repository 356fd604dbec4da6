// Rewrite intents: after a prune rewrote a branch, each server that holds
// the branch still has the old head until the rewrite is carried to it. An
// intent records that for one branch and one server; the file exists only
// while at least one intent is pending.
//
// The expected head is the one the server was last seen holding (its
// tracking ref) whenever the library's history before the rewrite holds
// it: the server is then compared by that name alone. The versions the
// prune removed are reachable only from its backup, which the writer may
// reclaim; a test of their history then fails, and a failed test would
// turn the device's own push into another device's version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

inline constexpr std::string_view kRewriteIntentFileName = "quorvel-rewrite-intent.json";

struct RewriteIntent {
  std::string Path;                // for display
  std::string Ref;                 // full branch name
  std::string Remote;              // server name
  std::string ExpectedServerHead;  // the head the server should still hold
  std::string RewrittenHead;       // the branch's head after the latest rewrite
  TimePoint UpdatedAt{};

  // Ref and Remote set, both heads 40 hexadecimal digits, the expected head
  // not all zeros.
  bool usable() const;
};

Result<RewriteIntent> newRewriteIntent(const std::string& path, const std::string& ref, const std::string& remote,
                                       const Hash& expected, const Hash& rewritten);

class RewriteIntentStore {
 public:
  std::vector<RewriteIntent> intents;
  std::string file;  // not serialised

  // Writes the file, or removes it when no intent is left.
  Status save() const;
  // Merges an intent into the one of the same (ref, remote), keeping the
  // first expected head; appends it otherwise. Unusable intents are ignored.
  void put(const RewriteIntent& intent);
};

// The file in `storeDir`: only usable intents, one per (ref, remote) — the
// earliest updatedAt wins, the first in the file on equal times. A missing
// or malformed file gives an empty store. Never fails.
RewriteIntentStore loadRewriteIntents(const std::string& storeDir);

}  // namespace quorvel::versions
