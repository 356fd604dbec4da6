/*
 * Works out which servers already hold a commit and how much is still waiting to be uploaded.
 * Recorded server heads are picked out of the sync store for one ref, each head is expanded into
 * the set of commits reachable from it, and a resolver sorts a commit's servers into uploaded,
 * absent or unknown by looking in those sets. The listing functions, the lookup callback and the
 * pending count all go through that resolver, which keeps the sets so that history is walked once
 * per server.
 */
#include "internal/versions/sync/upload_status.h"

#include <git2.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/versions/sync/layer.h"

namespace quorvel::versions {

OrderedJson pendingUploadToJSON(const PendingUpload& p) {
  OrderedJson j = OrderedJson::object();
  j["count"] = p.count;
  j["capped"] = p.capped;
  return j;
}

std::map<std::string, Hash> headsFrom(const SyncStore& sync, const std::string& ref,
                                      const std::vector<std::string>& servers) {
  std::map<std::string, Hash> out;
  // Every server starts with a zero hash, which reachableFrom later reports as unknown. Records of
  // servers outside the list are ignored, and a head that does not parse leaves the earlier value
  // in place.
  for (const auto& s : servers) out[s] = Hash{};
  for (const auto& r : sync.records) {
    if (r.Ref != ref) continue;
    auto it = out.find(r.Remote);
    if (it == out.end()) continue;
    if (auto h = Hash::fromHex(r.Head)) it->second = *h;  // a later record wins
  }
  return out;
}

// Collects the head itself and all its ancestors. No value means "cannot tell", which callers must
// keep apart from a set that lacks the commit.
std::optional<HashUSet> reachableFrom(GitRepo* repo, const Hash& head) {
  if (!repo || head.isZero()) return std::nullopt;
  auto handle = repo->borrow();
  if (!handle) return std::nullopt;
  git_revwalk* walk = nullptr;
  if (git_revwalk_new(&walk, handle->get()) != 0) return std::nullopt;
  git_oid oid;
  std::memcpy(oid.id, head.bytes.data(), 20);
  // A head the local store does not hold (its history was never fetched)
  // cannot be pushed: the answer is unknown.
  if (git_revwalk_push(walk, &oid) != 0) {
    git_revwalk_free(walk);
    return std::nullopt;
  }
  HashUSet out;
  git_oid next;
  while (git_revwalk_next(&next, walk) == 0) {
    Hash h;
    std::memcpy(h.bytes.data(), next.id, 20);
    out.insert(h);
  }
  git_revwalk_free(walk);
  return out;
}

// A missing result is remembered too, so an unknown server is not tried again for the next commit.
const std::optional<HashUSet>& UploadResolver::reachable(const std::string& server) {
  auto it = memo_.find(server);
  if (it != memo_.end()) return it->second;
  auto h = heads_.find(server);
  return memo_[server] = reachableFrom(repo_, h == heads_.end() ? Hash{} : h->second);
}

// Puts each server in exactly one list. With a's head at or above the commit, b's head below it
// and no record for c, the result is Uploaded {a}, Absent {b}, Unknown {c} and Total 3.
UploadStatus UploadResolver::status(const Hash& commit) {
  UploadStatus u;
  for (const auto& s : servers_) {
    const auto& set = reachable(s);
    if (!set)
      u.Unknown.push_back(s);
    else if (set->count(commit))
      u.Uploaded.push_back(s);
    else
      u.Absent.push_back(s);
  }
  u.Total = static_cast<int>(servers_.size());
  std::sort(u.Uploaded.begin(), u.Uploaded.end());
  std::sort(u.Absent.begin(), u.Absent.end());
  std::sort(u.Unknown.begin(), u.Unknown.end());
  return u;
}

Result<std::vector<std::string>> SyncLayer::remoteNames() {
  auto repo = Repository();
  if (!repo) return std::vector<std::string>{};
  auto handle = repo->borrow();
  if (!handle) return fail(handle.error());
  // The names of the entries remote.<name>.url and remote.<name>.pushurl,
  // read with a plain iterator: libgit2's own listing (git_remote_list)
  // matches every entry against a regular expression, and the libgit2 this
  // is built with leaks the match's working memory (about 20 KB) for each
  // entry that does not match, on every listing.
  git_config* cfg = nullptr;
  int rc = git_repository_config(&cfg, handle->get());
  if (rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_config, decltype(&git_config_free)> cfgGuard(cfg, git_config_free);
  git_config_iterator* it = nullptr;
  rc = git_config_iterator_new(&it, cfg);
  if (rc != 0) return fail(gitError(rc));
  std::vector<std::string> out;
  git_config_entry* e = nullptr;
  while ((rc = git_config_next(&e, it)) == 0) {
    std::string_view n = e->name;
    if (!n.starts_with("remote.")) continue;
    n.remove_prefix(7);
    for (std::string_view key : {".url", ".pushurl"})
      if (n.size() > key.size() && n.ends_with(key))
        out.emplace_back(n.substr(0, n.size() - key.size()));
  }
  git_config_iterator_free(it);
  // The loop stops on any nonzero code, and only GIT_ITEROVER means the list was read to its end.
  if (rc != GIT_ITEROVER) return fail(gitError(rc));
  // A remote with both url and pushurl appears twice; std::unique drops only neighbours, so the
  // sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A failure to read the names counts as having no servers.
std::vector<std::string> SyncLayer::serverNames() {
  auto names = remoteNames();
  return names ? *names : std::vector<std::string>{};
}

void SyncLayer::attachUploadStatus(GitRepo* repo, std::vector<Version>& versions) {
  if (versions.empty()) return;
  auto servers = serverNames();
  SyncStore sync = loadSync(storeDir());
  std::map<std::string, std::optional<UploadResolver>> resolvers;
  for (auto& v : versions) {
    auto it = resolvers.find(v.Path);
    if (it == resolvers.end()) {
      std::string ref = mustRefOrEmpty(v.Path);
      std::optional<UploadResolver> r;
      // A path without a ref is stored as an empty optional, so its versions keep their Upload as
      // it was and the ref is not looked up again.
      if (!ref.empty()) r.emplace(repo, servers, headsFrom(sync, ref, servers));
      it = resolvers.emplace(v.Path, std::move(r)).first;
    }
    if (!it->second) continue;
    if (auto h = Hash::fromHex(v.Hash)) v.Upload = it->second->status(*h);
  }
}

void SyncLayer::attachFileUploadStatus(GitRepo* repo, std::vector<FileVersion>& rows) {
  if (rows.empty()) return;
  auto servers = serverNames();
  SyncStore sync = loadSync(storeDir());
  // Keyed by ref, since rows of one listing can come from different refs.
  std::map<std::string, UploadResolver> resolvers;
  for (auto& r : rows) {
    if (r.SourceRef.empty()) continue;
    auto it = resolvers.find(r.SourceRef);
    if (it == resolvers.end())
      it = resolvers.emplace(r.SourceRef, UploadResolver(repo, servers, headsFrom(sync, r.SourceRef, servers))).first;
    if (auto h = Hash::fromHex(r.Hash)) r.Upload = it->second.status(*h);
  }
}

// Counts commits from localHead down that no server is known to hold; a commit whose servers are
// all absent or unknown counts as pending. In the straight history A, B, C, D with a server at B
// and a limit of 10, D and C are counted, B ends the walk, and the result is {2, false}.
std::pair<int, bool> countPendingOnPath(GitRepo& repo, const std::vector<std::string>& servers,
                                        const std::map<std::string, Hash>& heads, int limit, const Hash& localHead) {
  UploadResolver resolver(&repo, servers, heads);
  int count = 0;
  bool mergeSeen = false;
  (void)walkHistory(repo, localHead, [&](const CommitInfo& c) {
    UploadStatus u = resolver.status(c.hash);
    bool merge = c.parents.size() > 1;
    if (u.Uploaded.empty()) {
      ++count;
      if (count >= limit) return false;
      mergeSeen = mergeSeen || merge;
      return true;
    }
    // Below an uploaded commit of a straight history everything is
    // uploaded too; after a merge another line may still be pending.
    if (mergeSeen || merge) {
      mergeSeen = true;
      return true;
    }
    return false;
  });
  return {count, count >= limit};
}

PendingUpload SyncLayer::PendingUploadCount() {
  PendingUpload out;
  auto servers = serverNames();
  auto repo = Repository();
  if (servers.empty() || !repo) return out;
  auto watched = Watched();
  if (!watched) return out;
  SyncStore sync = loadSync(storeDir());
  int sum = 0;
  for (const auto& e : *watched) {
    std::string ref = mustRefOrEmpty(e.Path);
    if (ref.empty()) continue;
    auto local = resolveRef(*repo, ref);
    if (!local || local->isZero()) continue;
    auto heads = headsFrom(sync, ref, servers);
    bool onServer = false;
    for (const auto& [name, h] : heads)
      if (h == *local) onServer = true;
    if (onServer) continue;
    // Each book gets only what is left of the shared limit: if that were 100 and earlier books
    // gave 70, this walk would stop at 30. As reaching it returns at once, the remainder stays
    // above zero.
    auto [count, reached] = countPendingOnPath(*repo, servers, heads, kPendingLimit - sum, *local);
    if (reached) return PendingUpload{kPendingLimit, true};
    sum += count;
  }
  out.count = sum;
  return out;
}

StoreLayer::UploadLookup SyncLayer::uploadLookup(GitRepo& repo) {
  auto servers = serverNames();
  auto sync = loadSync(storeDir());
  // One resolver per book, made when the listing first asks about it.
  auto resolvers = std::make_shared<std::map<std::string, UploadResolver>>();
  // The callback holds its own server list and sync records, but only a pointer to the repository,
  // which must outlive it. Copies of the callback share one resolver map, so sets built through
  // one serve the others.
  return [repo = &repo, servers = std::move(servers), sync = std::move(sync), resolvers](const std::string& path,
                                                                                         const Hash& commit) {
    auto it = resolvers->find(path);
    if (it == resolvers->end())
      it = resolvers
               ->emplace(path, UploadResolver(repo, servers, headsFrom(sync, mustRefOrEmpty(path), servers)))
               .first;
    return it->second.status(commit);
  };
}

}  // namespace quorvel::versions
