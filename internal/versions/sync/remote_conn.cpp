/*
 * Connects to one configured server, either to list its refs or to fetch chosen refspecs into the
 * store. Both paths use a temporary libgit2 remote that is freed on every return, and libgit2
 * failures become errors through transferError. Listing uses a detached remote and takes no
 * per-server lock here, while fetching runs inside underServerLock, which hands it the repository
 * handle, address and credentials. The server test builds on listing: it resolves the name to a
 * configured server, lists its refs and reduces them to the branch names under that server's
 * prefix.
 */
#include "internal/versions/sync/remote_conn.h"

#include <git2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "internal/versions/errors.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/sync/layer.h"

namespace quorvel::versions {

// The table's own mutex is held only for the lookup, so waiting for one busy server does not block
// callers asking for another. Entries are never erased and each mutex sits on the heap, so the
// returned reference stays valid after the table is unlocked.
std::mutex& remoteLock(const std::string& server) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lk(tableMu);
  auto& m = table[server];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

int createAnonymousRemote(git_remote** out, git_repository* repo, const std::string& url) {
  git_remote_create_options opts = GIT_REMOTE_CREATE_OPTIONS_INIT;
  opts.repository = repo;
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
  return git_remote_create_with_opts(out, url.c_str(), &opts);
}

Result<std::string> transportURL(const RemoteInfo& info) {
  // Folders are handled first, so the empty-address failure below applies only to network servers.
  if (info.local || isLocalPath(info.url)) return folderRemoteURL(info.url);
  if (info.url.empty()) return fail(Error(kRepositoryNotFound));
  return info.url;
}

Result<std::vector<RemoteHead>> listRemoteRefs(const Context& ctx, const RemoteInfo& info,
                                               const std::optional<BasicCredentials>& auth) {
  installTransports();
  auto url = transportURL(info);
  if (!url) return fail(url.error());
  TransferScope scope(ctx);
  git_remote* remote = nullptr;
  int rc = git_remote_create_detached(&remote, url->c_str());
  if (rc != 0) return fail(transferError(rc));
  std::unique_ptr<git_remote, decltype(&git_remote_free)> guard(remote, git_remote_free);
  RemoteCredentials creds(auth, info.username);
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  creds.fill(cb);
  rc = git_remote_connect(remote, GIT_DIRECTION_FETCH, &cb, nullptr, nullptr);
  if (rc != 0) return fail(transferError(rc));
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  rc = git_remote_ls(&heads, &n, remote);
  if (rc != 0) {
    git_remote_disconnect(remote);
    return fail(transferError(rc));
  }
  // The array belongs to the remote, so names and hashes are copied out before the guard frees it.
  std::vector<RemoteHead> out;
  for (size_t i = 0; i < n; ++i) out.push_back(RemoteHead{heads[i]->name, fromOid(heads[i]->oid)});
  git_remote_disconnect(remote);
  return out;
}

// The remote is anonymous, so it has no configured refspecs and the caller's list decides what is
// fetched.
Status SyncLayer::withRemoteFetch(const Context& ctx, const std::string& server, const std::vector<std::string>& refspecs,
                                 const RemoteInfo& info, std::optional<Context::Clock::duration> limit) {
  return underServerLock(
      ctx, server, info,
      [&](GitRepo&, git_repository* handle, const std::string& url, RemoteCredentials& creds) -> Status {
        git_remote* remote = nullptr;
        int rc = createAnonymousRemote(&remote, handle, url);
        if (rc != 0) return fail(transferError(rc));
        std::unique_ptr<git_remote, decltype(&git_remote_free)> guard(remote, git_remote_free);
        git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
        creds.fill(opts.callbacks);
        // Pruning is switched off explicitly, so refs that have vanished from the server stay in
        // the store even if the configuration asks for pruning.
        opts.prune = GIT_FETCH_NO_PRUNE;
        opts.update_fetchhead = 0;
        opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
        std::vector<const char*> specs;
        for (const auto& s : refspecs) specs.push_back(s.c_str());
        // Borrows the characters of `refspecs`, which must stay unchanged until the fetch returns.
        git_strarray arr{const_cast<char**>(specs.data()), specs.size()};
        // Shared mode lets fetches from different servers run together, while a holder of the
        // exclusive lock keeps them all out until the fetch ends.
        std::shared_lock incoming(incomingMu_);
        rc = git_remote_fetch(remote, &arr, &opts, nullptr);
        if (rc != 0) return fail(transferError(rc));
        return {};
      },
      limit);
}

Result<TestResult> SyncLayer::TestRemote(const Context& ctx, std::string_view nameIn) {
  std::string name(nameIn);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  if (auto st = validateRemoteName(name); !st) return fail(st.error());
  if (!Repository()) (void)refreshRepository();
  auto repo = Repository();
  if (!repo) return fail(Error(kNoSuchServer).rewrap(std::string(kNoSuchServer.text) + ": " + quote(name)));
  auto info = remoteInfo(name, *repo);
  if (!info) return fail(info.error());
  TestResult r;
  // An unanswered listing is a successful result with `reachable` false and a message; only a bad
  // name, an absent repository or a failed server lookup fails the call.
  auto heads = listRemoteRefs(ctx, *info, remoteAuth(name, *info));
  if (!heads) {
    r.reachable = false;
    r.message = transportMessage(heads.error());
    return r;
  }
  r.reachable = true;
  // An engaged but empty list means the server answered without matching branches.
  r.refs.emplace();
  // With prefix "quorvel/", "refs/heads/quorvel/main" is reported as "main" and "refs/heads/main"
  // is skipped. The size check drops a ref equal to the prefix, which would give an empty name.
  std::string want = "refs/heads/" + info->prefix;
  for (const auto& h : *heads)
    if (h.name.rfind(want, 0) == 0 && h.name.size() > want.size()) r.refs->push_back(h.name.substr(want.size()));
  return r;
}

}  // namespace quorvel::versions
