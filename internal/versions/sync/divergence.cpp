#include "internal/versions/sync/divergence.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/sibling.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/sync/token_table.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

OrderedJson divergenceToJSON(const Divergence& d) {
  OrderedJson j = OrderedJson::object();
  j["path"] = d.Path;
  j["remote"] = d.Remote;
  j["state"] = d.State;
  if (!d.LocalHead.empty()) j["localHead"] = d.LocalHead;
  if (!d.RemoteHead.empty()) j["remoteHead"] = d.RemoteHead;
  if (d.RewrittenSameContent) j["rewrittenSameContent"] = true;
  if (d.PendingMirror) j["pendingMirror"] = true;
  j["token"] = d.Token;
  if (!d.SiblingName.empty()) j["siblingName"] = d.SiblingName;
  return j;
}

std::string divergenceToken(const Hash& local, const Hash& server) { return local.hex() + ":" + server.hex(); }

// --- the sibling-name table ------------------------------------------------------

namespace {

TokenTable<std::string, kSiblingTableLimit>& siblingTable() {
  static TokenTable<std::string, kSiblingTableLimit> table;
  return table;
}

}  // namespace

void rememberSiblingName(const std::string& token, const std::string& sibling) {
  if (token.empty() || sibling.empty()) return;
  siblingTable().remember(token, sibling);
}

std::string recallSiblingName(const std::string& token) {
  if (token.empty()) return "";
  return siblingTable().recall(token).value_or("");
}

// --- preview and resolution ------------------------------------------------------

namespace {

// How long keep both waits for the sibling's path lock (an autosave of an
// open document there finishes well within it).
constexpr std::chrono::seconds kSiblingLockWait{30};

Error missingOnServer(const std::string& path, const std::string& server) {
  return Error(kNoVersionsYet)
      .rewrap(std::string(kNoVersionsYet.text) + ": " + quote(path) + " is not on " + quote(server));
}

// The states in which both sides hold versions the other lacks, so that
// keeping both is worth proposing.
bool partedState(std::string_view state) {
  return state == "diverged" || state == "unrelated" || state == "rewritten_same_content";
}

// The local branch's head, zero when the branch does not exist.
Result<Hash> localHeadOf(GitRepo& repo, const std::string& n) {
  auto h = readRef(repo, localBranch(n));
  if (!h) return fail(h.error());
  return h->value_or(Hash{});
}

// The tracking ref's head; a missing ref means the server never showed
// this book.
Result<Hash> trackedHeadOf(GitRepo& repo, const std::string& server, const std::string& n, const std::string& path) {
  auto h = readRef(repo, trackingRef(server, n));
  if (!h) return fail(h.error());
  if (!*h) return fail(missingOnServer(path, server));
  return **h;
}

// What every operation here starts from: the cleaned path, its branch name
// and the server's definition.
struct DivergenceTarget {
  std::string path;
  std::string n;
  RemoteInfo info;
};

}  // namespace

static Result<DivergenceTarget> divergenceTarget(SyncLayer& svc, const std::string& server, const std::string& pathIn) {
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return fail(cleaned.error());
  if (!svc.Repository()) (void)svc.refreshRepository();
  auto repo = svc.Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto info = svc.remoteInfo(server, *repo);
  if (!info) return fail(info.error());
  auto n = refName(*cleaned);
  if (!n) return fail(n.error());
  return DivergenceTarget{*cleaned, *n, *info};
}

Result<Divergence> SyncLayer::PreviewDivergence(const Context& ctx, const std::string& server,
                                              const std::string& pathIn) {
  auto t = divergenceTarget(*this, server, pathIn);
  if (!t) return fail(t.error());
  installLocalTransport();
  std::string spec = "+" + serverBranch(t->info.prefix, t->n) + ":" + trackingRef(server, t->n);
  // A server without the book leaves the tracking ref as it was: a book
  // seen there before is still shown as last seen.
  if (auto st = withRemoteFetch(ctx, server, {spec}, t->info);
      !st && !isEmptyRemote(st.error()) && !isNoMatchingRef(st.error()))
    return fail(st.error());
  if (auto st = reopenRepository(); !st) return fail(st.error());
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto local = localHeadOf(*repo, t->n);
  if (!local) return fail(local.error());
  auto remote = trackedHeadOf(*repo, server, t->n, t->path);
  if (!remote) return fail(remote.error());

  Divergence d;
  d.Path = t->path;
  d.Remote = server;
  d.State = classifyRef(*repo, *local, *remote);
  d.LocalHead = local->hex();
  d.RemoteHead = remote->hex();
  d.Token = divergenceToken(*local, *remote);
  d.PendingMirror = rewritePendingFor(localBranch(t->n), server);
  d.RewrittenSameContent = d.State == "rewritten_same_content";
  if (partedState(d.State)) {
    d.SiblingName = uniqueSiblingPath(root_, t->path, kSiblingFromServer, localNow());
    rememberSiblingName(d.Token, d.SiblingName);
  }
  return d;
}

Result<FetchResult> SyncLayer::ResolveDivergenceInto(const Context& ctx, const std::string& server,
                                                   const std::string& pathIn, const std::string& choice,
                                                   const std::string& token, const std::string& sibling) {
  auto t = divergenceTarget(*this, server, pathIn);
  if (!t) return fail(t.error());
  const std::string& path = t->path;
  // The local head is read before the fetch: a version saved meanwhile
  // then shows as a changed token rather than slipping into the choice.
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto local = localHeadOf(*repo, t->n);
  if (!local) return fail(local.error());
  if (auto st = refreshTrackingRef(ctx, server, path); !st) return fail(st.error());
  repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto remote = trackedHeadOf(*repo, server, t->n, path);
  if (!remote) return fail(remote.error());
  if (!token.empty() && token != divergenceToken(*local, *remote))
    return fail(Error(kNewerElsewhere)
                    .rewrap(std::string(kNewerElsewhere.text) + ": the versions changed while the choice was being made"));

  if (choice == kChoiceKeepBoth) return keepBoth(ctx, server, path, *remote, token, sibling);
  if (choice == kChoiceKeepMine) {
    auto r = keepMine(ctx, server, path, *local, *remote);
    if (!r) return r;
    // The server now holds the library's history: no pruned history is
    // waiting to be carried to any server any more.
    if (auto st = clearRewriteIntent(path); !st) return fail(st.error());
    return afterKeepMine(ctx, server, path, *local);
  }
  if (choice == kChoiceTakeServer) {
    // A take preview shown with this token fixes what is moved aside.
    auto planned = recallTakePlan(path, token);
    auto r = takeRemotePlanned(ctx, server, path, planned ? &*planned : nullptr);
    if (!r) return fail(r.error());
    if (auto st = clearRewriteIntent(path); !st) return fail(st.error());
    FetchResult out;
    out.Pushed = {path};
    out.SetAside = std::move(r->SetAside);
    return out;
  }
  return fail(errorf("unknown choice {}", quote(choice)));
}

Result<FetchResult> SyncLayer::keepBoth(const Context& ctx, const std::string& server, const std::string& path,
                                      const Hash& serverHead, const std::string& token, const std::string& sibling) {
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto version = versionOf(repo.get(), path, serverHead.hex());
  if (!version) return fail(version.error());
  auto steps = planTree(*repo, version->commit.tree);
  if (!steps) return fail(steps.error());
  TreeMap files;
  for (const auto& s : *steps)
    if (!s.dir) files[s.relDir.empty() || s.relDir == "." ? s.name : s.relDir + "/" + s.name] = s.hash;

  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return fail(st.error());
  std::string target = sibling.empty() ? recallSiblingName(token) : sibling;
  if (target.empty()) {
    target = uniqueSiblingPath(root_, path, kSiblingFromServer, localNow());
  } else {
    auto taken = pathOccupied(root_, target);
    if (!taken) return fail(taken.error());
    // A name now taken is never written into: a fresh one is built from
    // the book's own name, not from the refused one.
    if (*taken) target = uniqueSiblingPath(root_, path, kSiblingFromServer, localNow());
  }
  // An open document's autosave must not land in the sibling mid-write.
  auto held = pathLocks()->LockManyCtx(ctx.withTimeout(kSiblingLockWait), {target});
  if (!held) return fail(held.error().rewrap("the path " + quote(target) + " is busy: " + held.error().message()));
  if (auto st = applyReceivedTree(target, version->meta.PathKind, files); !st) return fail(st.error());

  repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto n = refName(path);
  if (!n) return fail(n.error());
  auto backup = writePruneBackup(*repo, localBranch(*n), serverHead);
  if (!backup) return fail(backup.error());
  // The server keeps the backup too when it can; a copy there is a
  // courtesy, so its failure does not undo the choice.
  if (auto pusher = remoteSyncValue(); pusher && !backup->empty()) (void)pusher->PushBackup(ctx, *backup, server);

  FetchResult out;
  out.Pushed = {target};
  out.Sibling = target;
  return out;
}

Result<FetchResult> SyncLayer::afterKeepMine(const Context& ctx, const std::string& server, const std::string& path,
                                             const Hash& localHead) {
  // What a push leaves besides the branch: the tracking ref, the sync
  // record, the server's catalogue and a folder server's readable copy. A
  // second device reads the catalogue, and the copy is what people read.
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto info = remoteInfo(server, *repo);
  if (!info) return fail(info.error());
  auto n = refName(path);
  if (!n) return fail(n.error());
  if (auto st = setRef(*repo, trackingRef(server, *n), localHead); !st) return fail(st.error());
  auto [r, st] = finishPush(ctx, server, *info, {path}, {{path, localHead}}, false, std::nullopt);
  if (!st) return fail(st.error());
  return r;
}

Result<FetchResult> SyncLayer::keepMine(const Context& ctx, const std::string& server, const std::string& path,
                                      const Hash& localHead, const Hash& serverHead) {
  std::lock_guard w(writeMu_);
  if (auto st = refreshRepository(); !st) return fail(st.error());
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto n = refName(path);
  if (!n) return fail(n.error());
  crashPoint("keep-mine-fetch");
  if (auto st = refreshTrackingRefLocked(ctx, server, path); !st) return fail(st.error());
  repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto seen = trackedHeadOf(*repo, server, *n, path);
  if (!seen) return fail(seen.error());
  if (*seen != serverHead)
    return fail(Error(kNewerElsewhere)
                    .rewrap(std::string(kNewerElsewhere.text) +
                            ": the server changed while the choice was being made; check again"));

  const std::string branch = localBranch(*n);
  if (!localHead.isZero())
    if (auto b = writePruneBackup(*repo, branch, localHead); !b) return fail(b.error());
  auto serverBackup = writePruneBackup(*repo, branch, serverHead);
  if (!serverBackup) return fail(serverBackup.error());

  auto pusher = remoteSyncValue();
  if (!pusher)
    return fail(Error(kServerLayerUnavailable)
                    .rewrap(std::string(kServerLayerUnavailable.text) + ": the server layer is not available"));
  if (auto st = pusher->PushBackup(ctx, *serverBackup, server); !st) return fail(st.error());
  crashPoint("keep-mine-push");
  // The lease: the server's branch is replaced only while it still holds
  // the head the user chose to overwrite. A version that reached it since
  // is refused rather than lost.
  if (auto st = pusher->PushNewHead(ctx, branch, localHead, server, serverHead); !st) return fail(st.error());

  FetchResult out;
  out.Pushed = {path};
  return out;
}

}  // namespace quorvel::versions
