// The remote pusher: single refs pushed to one server outside the ordinary
// push of books (backup refs, and a rewritten head that must replace the
// server's by force). It is reached through one process-wide slot that the
// library runtime fills with a pusher bound to the open library's service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

class SyncLayer;

inline constexpr std::string_view kPendingPushPrefix = "refs/quorvel/pending-push/";

// Removes one ref below the pending pushes; one that cannot be removed now
// goes at the next open (sweepPendingPushRefs).
void removePendingRef(GitRepo& repo, const std::string& name);

class RemoteSync {
 public:
  virtual ~RemoteSync() = default;
  // Pushes the local ref under the same name, never forced; an empty name
  // does nothing.
  virtual Status PushBackup(const Context& ctx, const std::string& ref, const std::string& server) = 0;
  // Points the server's branch of the book at `commit`, by force, but only
  // while the server's branch is still at `lease` (zero: absent) when one
  // is given; otherwise "a newer version exists elsewhere".
  virtual Status PushNewHead(const Context& ctx, const std::string& branchRef, const Hash& commit,
                             const std::string& server, std::optional<Hash> lease) = 0;
};

// Replaces the slot's pusher; none empties it.
void InstallRemoteSync(std::shared_ptr<RemoteSync> pusher);
// The installed pusher, or none when no server layer is available.
std::shared_ptr<RemoteSync> remoteSyncValue();

// The program's pusher, bound to one service.
std::shared_ptr<RemoteSync> newGitRemoteSync(std::shared_ptr<SyncLayer> svc);

// Removes leftover temporary refs of forced pushes that a process ended in
// the middle of (run at opening).
Status sweepPendingPushRefs(const std::string& storeDir);

}  // namespace quorvel::versions
