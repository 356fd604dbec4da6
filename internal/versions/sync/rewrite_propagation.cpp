/*
 * Settles the rewrites still pending for one server before books are pushed to it. mirrorRewrites
 * makes two passes under the write lock: the first reads each server head through readServerHead
 * and lets mirrorDecision judge it, and the second pushes the forced heads, each with the head
 * seen earlier as its lease. A stop in the first pass returns before the second begins, so one
 * diverged book holds back the forced push of all of them. Settled intents are erased from the
 * loaded store and reach the file only through save.
 */
#include "internal/versions/sync/rewrite_propagation.h"

#include <git2.h>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/sync/pushref.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/layer.h"

namespace quorvel::versions {

bool isAncestorOf(GitRepo& repo, const Hash& a, const Hash& b) {
  if (a.isZero() || b.isZero()) return false;
  auto handle = repo.borrow();
  if (!handle) return false;
  git_oid oa = toOid(a), ob = toOid(b);
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, handle->get()) != 0) return false;
  // Both commits are looked up first, so a hash the local store lacks gives false even when a and
  // b are equal.
  bool both = git_odb_exists(odb, &oa) && git_odb_exists(odb, &ob);
  git_odb_free(odb);
  if (!both) return false;
  // libgit2 does not count a commit as its own descendant, so equality is answered here. Below, an
  // error code is negative and reads as false too.
  if (a == b) return true;
  return git_graph_descendant_of(handle->get(), &ob, &oa) == 1;
}

// The order of the tests matters. Say A-B-C was rewritten to A-X: local is X, expected is C. A
// server at A is an ancestor of X, so it is carried and needs no force; at C or B it is forced; at
// D, committed on top of C, it matches nothing and stops.
MirrorDecision mirrorDecision(GitRepo& repo, const Hash& server, const Hash& local, const RewriteIntent& intent) {
  if (server == local) return MirrorDecision::carried;
  if (server.isZero()) return MirrorDecision::force;
  if (isAncestorOf(repo, server, local)) return MirrorDecision::carried;
  // An unreadable expected head becomes the zero hash, which cannot equal the non-zero server head
  // and is nobody's descendant, so the result is stop.
  auto expected = Hash::fromHex(intent.ExpectedServerHead).value_or(Hash{});
  if (server == expected) return MirrorDecision::force;
  if (isAncestorOf(repo, server, expected)) return MirrorDecision::force;
  return MirrorDecision::stop;
}

namespace {
// Holds a copy of the intent, so erasing from the store's list leaves it valid. The local head
// stays zero until mirrorRewrites reads the branch.
struct PendingRewrite {
  std::string path;
  std::string ref;
  RewriteIntent intent;
  Hash local;
};

// Keeps the order of `paths` and skips a path that gives no branch name. Stopping at the first
// match is enough, as a loaded store holds one intent per ref and server.
std::vector<PendingRewrite> collectPending(const RewriteIntentStore& store, const std::vector<std::string>& paths,
                                           const std::string& server) {
  std::vector<PendingRewrite> out;
  for (const auto& p : paths) {
    auto n = refName(p);
    if (!n) continue;
    std::string ref = std::string(kBranchRefPrefix) + *n;
    for (const auto& i : store.intents)
      if (i.Ref == ref && i.Remote == server) {
        out.push_back({p, ref, i, Hash{}});
        break;
      }
  }
  return out;
}
}  // namespace

// Refreshes the tracking ref, then reads the head from it. A missing ref gives the zero hash,
// which mirrorDecision answers with force unless the local head is zero too.
Result<Hash> SyncLayer::readServerHead(const Context& ctx, const std::string& server, const std::string& path,
                                     const std::string& ref) {
  auto st = refreshTrackingRefLocked(ctx, server, path);
  if (!st && !is(st.error(), kNoVersionsYet)) return fail(st.error());
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  // "refs/heads/" is 11 characters long: for server nas, refs/heads/book becomes
  // refs/remotes/nas/book.
  std::string tracking = "refs/remotes/" + server + "/" + (ref.starts_with("refs/heads/") ? ref.substr(11) : ref);
  auto h = readRef(*repo, tracking);
  if (!h) return fail(h.error());
  return h->value_or(Hash{});
}

std::pair<std::vector<std::string>, Status> SyncLayer::mirrorRewrites(const Context& ctx, const std::string& server,
                                                                    const std::vector<std::string>& paths) {
  // A look without the lock, so that a missing pusher is an error only when something waits. The
  // file is read again under the lock, since it may have changed in between.
  if (collectPending(loadRewriteIntents(storeDir()), paths, server).empty()) return {{}, {}};
  auto pusher = remoteSyncValue();
  if (!pusher)
    return {{}, fail(Error(kNoServerLayer)
                         .rewrap(std::string(kNoServerLayer.text) + ": the removal is waiting to reach " +
                                 quote(server) + " and the server layer is not available"))};
  std::lock_guard lk(writeMu_);
  RewriteIntentStore store = loadRewriteIntents(storeDir());
  auto pending = collectPending(store, paths, server);
  if (pending.empty()) return {{}, {}};
  if (auto st = writable(); !st) return {{}, fail(st.error())};
  if (auto st = refreshRepository(); !st) return {{}, fail(st.error())};
  auto repo = Repository();
  if (!repo) return {{}, fail(Error(kNoRepository))};
  auto info = remoteInfo(server, *repo);
  if (!info) return {{}, fail(info.error())};

  std::vector<PendingRewrite> toForce;
  std::vector<PendingRewrite> done;
  std::vector<std::pair<PendingRewrite, Hash>> leases;  // the server head each force decision saw
  for (auto& pr : pending) {
    auto s = readServerHead(ctx, server, pr.path, pr.ref);
    if (!s) return {{}, fail(s.error())};
    repo = Repository();
    auto l = readRef(*repo, pr.ref);
    if (!l || !*l) {
      // The book's branch is gone: its intents mean nothing any more.
      std::erase_if(store.intents, [&](const RewriteIntent& i) { return i.Ref == pr.ref; });
      continue;
    }
    pr.local = **l;
    switch (mirrorDecision(*repo, *s, pr.local, pr.intent)) {
      case MirrorDecision::stop: {
        // Saves the removal of intents whose branch is gone. Books already found carried keep
        // theirs, as `done` is applied only at the end, and are judged again next time.
        if (auto st = store.save(); !st) return {{}, fail(st.error())};
        return {{}, fail(Error(kNewerElsewhere)
                             .rewrap(std::string(kNewerElsewhere.text) + ": " + quote(pr.path) +
                                     " has versions this machine does not have; nothing was sent"))};
      }
      case MirrorDecision::carried:
        done.push_back(pr);
        break;
      case MirrorDecision::force:
        leases.emplace_back(pr, *s);
        break;
    }
  }

  std::vector<std::string> forced;
  for (const auto& [pr, seen] : leases) {
    // The lease: the server's branch must still be where the decision saw it.
    auto st = pusher->PushNewHead(ctx, pr.ref, pr.local, server, seen);
    // Returns without saving, so books forced before the failure keep their intents on file. A
    // repeat finds the server at the local head and counts them as carried.
    if (!st)
      return {forced, fail(st.error().rewrap(quote(server) + " could not be updated with the removal applied to " +
                                             quote(pr.path) + ": " + st.error().message()))};
    forced.push_back(pr.path);
    done.push_back(pr);
  }
  for (const auto& pr : done)
    std::erase_if(store.intents, [&](const RewriteIntent& i) { return i.Ref == pr.ref && i.Remote == server; });
  if (auto st = store.save(); !st) return {forced, fail(st.error())};
  if (!done.empty()) {
    std::vector<std::string> donePaths;
    for (const auto& pr : done) donePaths.push_back(pr.path);
    markPushed(server, donePaths, *info);
  }
  return {forced, {}};
}

// Drops the book's intents for all servers. dropRewriteIntents loads, erases and saves without
// locking, so the write lock is taken here.
Status SyncLayer::clearRewriteIntent(const std::string& path) {
  auto n = refName(path);
  if (!n) return fail(n.error());
  std::lock_guard lk(writeMu_);
  return dropRewriteIntents(std::string(kBranchRefPrefix) + *n);
}

}  // namespace quorvel::versions
