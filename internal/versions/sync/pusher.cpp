/*
 * Pushes one ref at a time to a server and keeps the process-wide slot through which callers reach
 * the pusher. Both kinds of push look up the server's settings, then call pushRefs under the
 * server's lock and the transfer time limit. A new head first gets a temporary local ref to push
 * from, which is removed again whatever the outcome; the sweep at opening clears those that an
 * ended process left.
 */
#include "internal/versions/sync/pusher.h"

#include <git2.h>

#include <shared_mutex>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/history.h"
#include "internal/versions/sync/pushref.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/transfer.h"

namespace quorvel::versions {

namespace {

std::shared_mutex remoteSyncSlotMu;

// Null until a pusher is installed. Readers take a copy of the pointer under the shared lock, so a
// pusher that is replaced lives on until the calls already using it are done.
std::shared_ptr<RemoteSync> remoteSyncSlot;

// The limit counts from holding the server's lock; an "already up-to-date"
// answer is a success.
template <class F>
Status withRemoteLimited(const Context& ctx, const std::string& server, F&& op) {
  return withRemoteLock(server, [&]() -> Status {
    Context limited = ctx.withTimeout(transferLimits().deadline);
    auto st = op(limited);
    // The text is searched too, for an error that carries these words without the kind.
    if (!st && (st.error().is(kUpToDate) || st.error().message().find("already up-to-date") != std::string::npos))
      return {};
    return st;
  });
}

class GitRemoteSync : public RemoteSync {
 public:
  explicit GitRemoteSync(std::shared_ptr<SyncLayer> svc) : svc_(std::move(svc)) {}

  Status PushBackup(const Context& ctx, const std::string& ref, const std::string& server) override {
    if (ref.empty()) return {};
    return pushOne(ctx, server, ref, ref, false, std::nullopt);
  }

  Status PushNewHead(const Context& ctx, const std::string& branchRef, const Hash& commit, const std::string& server,
                     std::optional<Hash> lease) override {
    auto repo = svc_->Repository();
    if (!repo) return fail(Error(kNoRepository));
    // Checked before any ref or the server is touched, so a commit the store lacks fails with its
    // hash in the message.
    if (auto c = loadCommit(*repo, commit); !c)
      return fail(c.error().rewrap("the pruned version " + commit.hex() + " is missing locally: " + c.error().message()));
    auto info = svc_->remoteInfo(server, *repo);
    if (!info) return fail(info.error());
    installLocalTransport();
    // A push spec names a ref as its source, so the commit gets one for the time of the push; the
    // hash in the name keeps pushes of different commits apart.
    const std::string temp = std::string(kPendingPushPrefix) + commit.hex();
    if (auto st = setRef(*repo, temp, commit); !st) return fail(st.error());
    std::string name = branchRef.starts_with(kBranchRefPrefix) ? branchRef.substr(kBranchRefPrefix.size()) : branchRef;
    // With the server prefix books/ and the name n1 this gives refs/heads/books/n1; a branchRef
    // outside kBranchRefPrefix is used whole as the name.
    std::string dest = "refs/heads/" + info->prefix + name;
    auto st = withRemoteLimited(ctx, server, [&](const Context& op) {
      return pushRefs(op, *repo, *info, svc_->remoteAuth(server, *info), {PushSpec{"+" + temp + ":" + dest, lease}});
    });
    // The tracking ref follows the server's branch, named before the
    // temporary ref lets the head go.
    if (st && branchRef.starts_with(kBranchRefPrefix)) st = setRef(*repo, trackingRef(server, name), commit);
    // Reached after a failed push as well, because nothing returns between setting the temporary
    // ref and here.
    removePendingRef(*repo, temp);
    return st;
  }

 private:
  Status pushOne(const Context& ctx, const std::string& server, const std::string& src, const std::string& dst,
                 bool force, std::optional<Hash> lease) {
    auto repo = svc_->Repository();
    if (!repo) return fail(Error(kNoRepository));
    auto info = svc_->remoteInfo(server, *repo);
    if (!info) return fail(info.error());
    installLocalTransport();
    std::string spec = (force ? "+" : "") + src + ":" + dst;
    return withRemoteLimited(ctx, server, [&](const Context& op) {
      return pushRefs(op, *repo, *info, svc_->remoteAuth(server, *info), {PushSpec{spec, lease}});
    });
  }

  std::shared_ptr<SyncLayer> svc_;
};

}  // namespace

void InstallRemoteSync(std::shared_ptr<RemoteSync> pusher) {
  std::unique_lock lk(remoteSyncSlotMu);
  remoteSyncSlot = std::move(pusher);
}

std::shared_ptr<RemoteSync> remoteSyncValue() {
  std::shared_lock lk(remoteSyncSlotMu);
  return remoteSyncSlot;
}

std::shared_ptr<RemoteSync> newGitRemoteSync(std::shared_ptr<SyncLayer> svc) {
  return std::make_shared<GitRemoteSync>(std::move(svc));
}

void removePendingRef(GitRepo& repo, const std::string& name) {
  auto handle = repo.borrow();
  if (handle) git_reference_remove(handle->get(), name.c_str());
}

Status sweepPendingPushRefs(const std::string& storeDir) {
  auto repo = GitRepo::open(storeDir);
  if (!repo) return {};  // nothing to sweep in a store that cannot open
  auto handle = (*repo)->borrow();
  if (!handle) return fail(handle.error());
  git_reference_iterator* it = nullptr;
  std::string glob = std::string(kPendingPushPrefix) + "*";
  if (int rc = git_reference_iterator_glob_new(&it, handle->get(), glob.c_str()); rc != 0) return fail(gitError(rc));
  // Names are collected first and the refs deleted after the iterator is freed, so the walk does
  // not run over refs that are being removed.
  std::vector<std::string> names;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it) == 0) {
    names.emplace_back(git_reference_name(ref));
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  for (const auto& n : names) git_reference_remove(handle->get(), n.c_str());
  return {};
}

}  // namespace quorvel::versions
