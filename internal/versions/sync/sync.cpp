// Sync states of books and pushing books to a server.
#include <git2.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>

#include "core/log.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/foldercopy.h"
#include "internal/versions/sync/folderfetch.h"
#include "internal/versions/sync/folderpush.h"
#include "internal/versions/store/history.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/pushref.h"
#include "internal/versions/sync/sendpack.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/transport.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/sync/rewrite_propagation.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/transfer.h"

namespace quorvel::versions {

namespace {

enum class RewriteVerdict { done, push, refused };

// Whether a pending rewrite may still replace the server's copy `server`
// (the tracking head) with the local head `local`.
RewriteVerdict judgeRewrite(GitRepo& repo, const Hash& server, const Hash& local, const RewriteIntent& intent) {
  switch (mirrorDecision(repo, server, local, intent)) {
    case MirrorDecision::carried:
      return RewriteVerdict::done;
    case MirrorDecision::force:
      return RewriteVerdict::push;
    case MirrorDecision::stop:
      break;
  }
  return RewriteVerdict::refused;
}

std::string trackingOfBranch(const std::string& server, const std::string& ref) {
  std::string rest = ref.rfind("refs/heads/", 0) == 0 ? ref.substr(11) : ref;
  return "refs/remotes/" + server + "/" + rest;
}

}  // namespace

Result<std::vector<SyncState>> SyncLayer::SyncStates() {
  std::vector<SyncState> rows;
  SyncStore store = loadSync(storeDir());
  std::map<std::string, std::string> pathOfRef;
  if (auto watched = Watched()) {
    for (const auto& e : *watched) {
      auto n = refName(e.Path);
      if (n) pathOfRef.emplace(localBranch(*n), e.Path);
    }
  }
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& r : store.records) {
    SyncState row{r.Path, r.Ref, r.Remote, r.State, r.Head, r.FetchedAt};
    if (row.Path.empty()) {
      auto it = pathOfRef.find(r.Ref);
      if (it != pathOfRef.end()) row.Path = it->second;
    }
    listed.emplace(r.Ref, r.Remote);
    rows.push_back(std::move(row));
  }
  auto repo = Repository();
  if (!repo) return rows;
  for (const auto& intent : loadRewriteIntents(storeDir()).intents) {
    if (listed.contains({intent.Ref, intent.Remote})) continue;
    if (auto row = pendingRewriteState(*repo, intent)) {
      listed.emplace(intent.Ref, intent.Remote);
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

std::optional<SyncState> SyncLayer::pendingRewriteState(GitRepo& repo, const RewriteIntent& intent) {
  auto local = resolveRef(repo, intent.Ref);
  if (!local || local->isZero()) return std::nullopt;
  SyncState row{intent.Path, intent.Ref, intent.Remote, "ahead", intent.ExpectedServerHead, zeroTime()};
  auto server = resolveRef(repo, trackingOfBranch(intent.Remote, intent.Ref));
  if (!server || server->isZero()) return row;
  if (judgeRewrite(repo, *server, *local, intent) == RewriteVerdict::refused) return std::nullopt;
  return row;
}

bool SyncLayer::rewritePendingFor(const std::string& ref, const std::string& server) {
  auto store = loadRewriteIntents(storeDir());
  const RewriteIntent* found = nullptr;
  for (const auto& i : store.intents)
    if (i.Ref == ref && i.Remote == server) found = &i;
  if (!found) return false;
  auto repo = Repository();
  if (!repo) return true;
  auto tracking = resolveRef(*repo, trackingOfBranch(server, ref));
  if (!tracking || tracking->isZero()) return true;
  auto local = resolveRef(*repo, ref);
  if (!local || local->isZero()) return false;
  return judgeRewrite(*repo, *tracking, *local, *found) != RewriteVerdict::refused;
}

// --- pushing -------------------------------------------------------------------------

namespace {

struct PushReport {
  std::vector<std::string> rejected;  // "ref: reason"
};

thread_local PushReport* tPushReport = nullptr;

// The server's answer per ref: a refusal comes only here, never as a failed
// push.
int onPushStatus(const char* refname, const char* status, void*) {
  if (status && tPushReport) tPushReport->rejected.push_back(std::string(refname) + ": " + status);
  return 0;
}

// The heads a push sends, each held by a ref of its own below the pending
// pushes until the push is done with it; one that a process ended in the
// middle leaves goes at the next open.
class HeldHeads {
 public:
  explicit HeldHeads(std::shared_ptr<GitRepo> repo) : repo_(std::move(repo)) {}
  HeldHeads(const HeldHeads&) = delete;
  HeldHeads& operator=(const HeldHeads&) = delete;
  ~HeldHeads() {
    for (const auto& name : names_) removePendingRef(*repo_, name);
  }
  Status hold(const Hash& head) {
    static std::atomic<uint64_t> seq{0};
    std::string name = std::string(kPendingPushPrefix) + head.hex() + "-" + std::to_string(++seq);
    if (auto st = setRef(*repo_, name, head); !st) return st;
    names_.push_back(std::move(name));
    return {};
  }

 private:
  std::shared_ptr<GitRepo> repo_;
  std::vector<std::string> names_;
};

Error conflictError() {
  return Error(kNewerElsewhere)
      .rewrap(std::string(kNewerElsewhere.text) + ": the server holds a version this machine does not have");
}

}  // namespace

Result<bool> SyncLayer::pushChecked(const Context& ctx, const std::string& server, const RemoteInfo& info,
                                  const std::vector<PushRef>& refs, std::optional<BranchMap>* after) {
  bool moved = false;
  if (after) after->reset();
  auto st = underServerLock(ctx, server, info, [&](GitRepo& repo, git_repository* handle, const std::string& url,
                                                   RemoteCredentials& creds) -> Status {
    git_remote* remote = nullptr;
    int rc = createAnonymousRemote(&remote, handle, url);
    if (rc != 0) return fail(transferError(rc));
    std::unique_ptr<git_remote, decltype(&git_remote_free)> guard(remote, git_remote_free);
    PushReport report;
    git_push_options opts = pushOptions(creds);
    rc = git_remote_connect(remote, GIT_DIRECTION_PUSH, &opts.callbacks, nullptr, nullptr);
    if (rc != 0) return fail(transferError(rc));
    const git_remote_head** heads = nullptr;
    size_t n = 0;
    rc = git_remote_ls(&heads, &n, remote);
    if (rc != 0) return fail(transferError(rc));
    std::map<std::string, Hash> listed;
    for (size_t i = 0; i < n; ++i) listed[heads[i]->name] = fromOid(heads[i]->oid);
    // Decide from what the server holds now, before anything is sent: a
    // server head outside the library's history (or, for a forced push,
    // one that moved since the decision) refuses the whole push.
    std::vector<std::string> specs, optional;
    std::set<std::string> optionalDst;
    // The same updates for a folder server's store, each with where the
    // server's ref pointed when it was decided.
    std::vector<FolderRefUpdate> updates, optionalUpdates;
    for (const auto& r : refs) {
      auto it = listed.find(r.dst);
      Hash current = it == listed.end() ? Hash{} : it->second;
      if (r.ifAbsent) {
        if (current.isZero()) {
          optional.push_back(r.src + ":" + r.dst);
          optionalDst.insert(r.dst);
          optionalUpdates.push_back(FolderRefUpdate{r.dst, r.local, current, true});
        }
        continue;
      }
      if (r.force) {
        if (current != r.lease) return fail(conflictError());
      } else if (!current.isZero() && current != r.local) {
        if (!historyContains(repo, r.local, current)) return fail(conflictError());
      }
      if (current == r.local) continue;
      specs.push_back((r.force ? "+" : "") + r.src + ":" + r.dst);
      updates.push_back(FolderRefUpdate{r.dst, r.local, current, false});
    }
    bool required = std::any_of(refs.begin(), refs.end(), [](const PushRef& r) { return !r.ifAbsent; });
    if (!specs.empty() || !required) {
      specs.insert(specs.end(), optional.begin(), optional.end());
      updates.insert(updates.end(), optionalUpdates.begin(), optionalUpdates.end());
    }
    // The server's refs once the push is through: the listing with the
    // updates it did not refuse.
    auto leftBy = [&](const std::vector<std::string>& rejected) {
      if (!after || folderURLPath(url)) return;
      BranchMap now = listed;
      for (const auto& u : updates) {
        bool refused = std::any_of(rejected.begin(), rejected.end(),
                                   [&](const std::string& r) { return r.substr(0, r.find(':')) == u.ref; });
        if (!refused) now[u.ref] = u.target;
      }
      *after = std::move(now);
    };
    if (specs.empty()) {
      git_remote_disconnect(remote);
      leftBy({});
      return {};
    }
    // A folder server's store is written directly.
    if (auto store = folderURLPath(url))
      if (auto done = pushToFolderStore(repo, *store, updates)) {
        git_remote_disconnect(remote);
        if (!*done) return is(done->error(), kNewerElsewhere) ? fail(conflictError()) : fail(done->error());
        moved = true;
        return {};
      }
    // Over http(s) and ssh the commands and the pack go by our own client
    // when the server allows it.
    std::vector<Hash> serverHeads;
    for (const auto& [name, h] : listed) serverHeads.push_back(h);
    if (auto sent = sendPack(repo, remote, updates, serverHeads)) {
      git_remote_disconnect(remote);
      if (!*sent) return fail(sent->error());
      for (const auto& r : (*sent)->rejected)
        if (!optionalDst.contains(r.substr(0, r.find(':')))) return fail(conflictError());
      moved = true;
      leftBy((*sent)->rejected);
      return {};
    }
    // The payload belongs to the credentials; the per-ref statuses arrive
    // on this thread during the upload.
    opts.callbacks.push_update_reference = onPushStatus;
    tPushReport = &report;
    std::vector<const char*> raw;
    for (const auto& s : specs) raw.push_back(s.c_str());
    git_strarray arr{const_cast<char**>(raw.data()), raw.size()};
    rc = git_remote_upload(remote, &arr, &opts);
    if (rc == 0) rc = git_remote_update_tips(remote, &opts.callbacks, 0, GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED, nullptr);
    tPushReport = nullptr;
    git_remote_disconnect(remote);
    if (rc != 0) {
      Error err = transferError(rc);
      if (isNonFastForward(err)) return fail(conflictError());
      return fail(err);
    }
    for (const auto& r : report.rejected)
      if (!optionalDst.contains(r.substr(0, r.find(':')))) return fail(conflictError());
    moved = true;
    leftBy(report.rejected);
    return {};
  });
  if (!st) return fail(st.error());
  return moved;
}


std::pair<FetchResult, Status> SyncLayer::pushPaths(const Context& ctx, const std::string& server,
                                                  const std::vector<std::string>& paths, bool background) {
  // The push lists, checks, sends and publishes the catalogue: over SSH all
  // of it rides on one connection.
  SshConnectionScope sshConnection;
  if (!Repository()) (void)refreshRepository();
  auto repo = Repository();
  if (!repo) return {FetchResult{}, fail(Error(kNoRepository))};
  auto info = remoteInfo(server, *repo);
  if (!info) return {FetchResult{}, fail(info.error())};
  installLocalTransport();
  auto expanded = expandPaths(paths);
  if (!expanded) return {FetchResult{}, fail(expanded.error())};
  // Pending history rewrites go first; a server holding versions this
  // library never saw stops the whole push.
  auto [carried, rewrote] = mirrorRewrites(ctx, server, *expanded);
  if (!rewrote) {
    if (is(rewrote.error(), kNewerElsewhere) || carried.empty()) return {FetchResult{}, fail(rewrote.error())};
    PushedHeads heads;
    for (const auto& p : carried)
      if (auto n = refName(p))
        if (auto h = resolveRef(*repo, localBranch(*n))) heads[p] = *h;
    auto cat = withCatalogue(ctx, server, heads, std::nullopt);
    FetchResult r;
    r.Pushed = carried;
    if (!cat) return {r, fail(joinErrors({rewrote.error(), cat.error()}))};
    return {r, fail(rewrote.error())};
  }

  std::vector<PushRef> refs;
  std::vector<std::string> pushed;
  std::map<std::string, Hash> sent;
  std::map<std::string, std::string> tracking;  // path -> tracking ref
  // The push runs without the write lock: meanwhile a prune may rewrite a
  // book and housekeeping delete what no ref reaches, the versions sent
  // among them, and the tracking refs would name what the store no longer
  // holds. Each head is read and held under the incoming lock, so
  // housekeeping either ran before or keeps the versions sent until the
  // tracking refs (and the records after them) name them.
  HeldHeads held(repo);
  std::shared_lock incoming(incomingMu_);
  for (const auto& p : *expanded) {
    auto n = refName(p);
    if (!n) return {FetchResult{}, fail(n.error())};
    auto head = resolveRef(*repo, localBranch(*n));
    if (!head || head->isZero()) continue;
    if (auto st = held.hold(*head); !st) return {FetchResult{}, fail(st.error())};
    refs.push_back(PushRef{localBranch(*n), serverBranch(info->prefix, *n), *head, false, Hash{}});
    pushed.push_back(p);
    sent[p] = *head;
    tracking[p] = trackingRef(server, *n);
  }
  incoming.unlock();
  if (refs.empty()) return {FetchResult{}, {}};
  // A server without a main branch gets the library's along with the books.
  if (auto main = resolveRef(*repo, "refs/heads/main"); main && !main->isZero())
    refs.push_back(PushRef{"refs/heads/main", "refs/heads/main", *main, false, Hash{}, true});

  // Over SSH the catalogue's session starts while the books are sent; it
  // pushes only the catalogue's ref, which the books' push leaves alone.
  sshConnection.readyNextPush();
  std::optional<BranchMap> after;
  auto moved = pushChecked(ctx, server, *info, refs, &after);
  if (!moved) {
    if (is(moved.error(), kNewerElsewhere)) {
      // Nothing was sent or recorded. Bring the server's copies in so the
      // page can show how the books parted and offer the choices.
      FetchResult r;
      auto fetched = FetchPaths(ctx, server, pushed);
      if (fetched) r = *fetched;
      return {r, fail(moved.error())};
    }
    return {FetchResult{}, fail(moved.error().rewrap("push to " + quote(server) + ": " + moved.error().message()))};
  }
  if (*moved) crashPoint(kPushStepSent);
  // The tracking refs follow what the server now holds: what was sent, or,
  // where nothing had to be (a pending removal carried just before, or a
  // branch already there), the same head found on the server.
  if (auto handle = repo->borrow()) {
    for (const auto& [p, head] : sent) {
      git_reference* ref = nullptr;
      git_oid oid = toOid(head);
      if (git_reference_create(&ref, handle->get(), tracking[p].c_str(), &oid, 1, "push") == 0)
        git_reference_free(ref);
    }
  }
  if (*moved) UsedRemote(server);
  return finishPush(ctx, server, *info, pushed, sent, background, after);
}

std::pair<FetchResult, Status> SyncLayer::finishPush(const Context& ctx, const std::string& server,
                                                   const RemoteInfo& info, const std::vector<std::string>& pushed,
                                                   const std::map<std::string, Hash>& sent, bool background,
                                                   const std::optional<BranchMap>& after) {
  // The server's branches as they are now (as the push left them, when it
  // could tell); a failed listing leaves the heads that were sent.
  std::optional<std::map<std::string, Hash>> advertised;
  if (after) {
    advertised.emplace();
    for (const auto& [name, h] : *after)
      if (name.rfind("refs/heads/", 0) == 0) (*advertised)[name] = h;
  } else if (auto heads = listRemoteRefs(ctx, info, remoteAuth(server, info))) {
    advertised.emplace();
    for (const auto& h : *heads)
      if (h.name.rfind("refs/heads/", 0) == 0) (*advertised)[h.name] = h.hash;
  }
  std::map<std::string, Hash> now;
  for (const auto& p : pushed) {
    auto n = refName(p);
    if (!n) continue;
    if (advertised) {
      auto it = advertised->find(serverBranch(info.prefix, *n));
      if (it != advertised->end()) {
        now[p] = it->second;
        continue;
      }
    }
    auto s = sent.find(p);
    if (s != sent.end()) now[p] = s->second;
  }
  markPushedAt(server, now, info);
  FetchResult result;
  result.Pushed = pushed;
  auto [r, st] = withCatalogue(ctx, server, sent, advertised, result);
  if (!st) return {r, st};
  // A managed folder server keeps readable copies of the pushed books;
  // other servers are left alone by the copy itself.
  FolderCopyInput copy;
  copy.RemoteName = server;
  for (const auto& [p, h] : sent) copy.Sent[p] = h.hex();
  if (advertised)
    for (const auto& [ref, h] : *advertised) copy.Advertised[ref] = h.hex();
  copy.Prefix = info.prefix;
  copy.Listed = advertised.has_value();
  copy.Async = background;
  auto outcome = folderCopyAfterPush(ctx, std::move(copy));
  r.MirrorStale = outcome.stale;
  if (outcome.wipeAsk) r.WipeAsk = FolderWipeAsk{true, *outcome.wipeAsk};
  return {r, st};
}

void SyncLayer::markPushedAt(const std::string& server, const std::map<std::string, Hash>& heads,
                           const RemoteInfo& info) {
  (void)info;
  auto repo = Repository();
  if (!repo) return;
  std::lock_guard lk(syncMu_);
  SyncStore store = loadSync(storeDir());
  auto handle = repo->borrow();
  if (!handle) return;
  auto at = std::chrono::system_clock::now();
  for (const auto& [p, hash] : heads) {
    if (hash.isZero()) continue;
    auto n = refName(p);
    if (!n) continue;
    auto local = resolveRef(*repo, localBranch(*n));
    if (!local || local->isZero()) continue;
    git_oid oid = toOid(hash);
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, handle->get(), &oid) != 0) continue;
    git_commit_free(c);
    store.set(p, localBranch(*n), server, hash.hex(), classifyRef(*repo, *local, hash), at);
  }
  (void)store.save();
}

void SyncLayer::markPushed(const std::string& server, const std::vector<std::string>& paths, const RemoteInfo& info) {
  (void)info;
  auto repo = Repository();
  if (!repo) return;
  std::lock_guard lk(syncMu_);
  SyncStore store = loadSync(storeDir());
  auto at = std::chrono::system_clock::now();
  for (const auto& p : paths) {
    auto n = refName(p);
    if (!n) continue;
    auto local = resolveRef(*repo, localBranch(*n));
    if (!local || local->isZero()) continue;
    store.set(p, localBranch(*n), server, local->hex(), "up_to_date", at);
  }
  (void)store.save();
}

void SyncLayer::pushMainIfAbsent(const Context& ctx, const std::string& server, const RemoteInfo& info) {
  auto repo = Repository();
  if (!repo) return;
  auto main = resolveRef(*repo, "refs/heads/main");
  if (!main || main->isZero()) return;
  (void)pushChecked(ctx, server, info, {PushRef{"refs/heads/main", "refs/heads/main", *main, false, Hash{}, true}});
}

std::pair<FetchResult, Status> SyncLayer::withCatalogue(const Context& ctx, const std::string& server,
                                                      const std::map<std::string, Hash>& sent,
                                                      const std::optional<std::map<std::string, Hash>>& advertised,
                                                      FetchResult result) {
  // A failed publication ends the push with that failure; the books have
  // reached the server all the same.
  auto st = withCatalogue(ctx, server, sent, advertised);
  if (!st) return {std::move(result), fail(st.error())};
  return {std::move(result), {}};
}

}  // namespace quorvel::versions
