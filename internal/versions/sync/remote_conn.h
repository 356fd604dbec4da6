// Talking to one configured server: the per-server lock, the address the
// transport connects to, and listing a server's refs. Fetch and push build
// on the same pieces:
//
//   withRemoteLock(name, [&] {
//     Context op = ctx.withTimeout(transferLimits().deadline);   // 120 s by default
//     TransferScope scope(op);
//     auto url = transportURL(info);                               // file:// for folders
//     RemoteCredentials creds(svc.remoteAuth(name, info), info.username);
//     createAnonymousRemote(&remote, repo, *url);                  // or git_remote_create_detached
//     git_fetch_options o = GIT_FETCH_OPTIONS_INIT; creds.fill(o.callbacks);
//     ... git_remote_fetch(...); failures through transferError(rc)
//   });
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/sync/transport.h"

struct git_remote;

namespace quorvel::versions {

// An unnamed remote of `repo` for `url`, as git_remote_create_anonymous
// makes it but without rewriting the address by url.*.insteadOf entries
// (a detached remote, used to list a server, never did either): the
// libgit2 this is built with looks those up with a regular expression that
// leaks its working memory, about 20 KB for every entry of the
// configuration, on each call. A libgit2 return code.
int createAnonymousRemote(git_remote** out, git_repository* repo, const std::string& url);

// One process-wide mutex per server name, made on first use and kept for
// the life of the process. Fetches and pushes of one server never overlap.
std::mutex& remoteLock(const std::string& server);

template <class F>
auto withRemoteLock(const std::string& server, F&& op) -> decltype(op()) {
  std::lock_guard lk(remoteLock(server));
  return op();
}

// The address the transport connects to: the configured address of a
// network server; "file://" and the store of a folder server (kRepository-
// NotFound when the folder holds none).
Result<std::string> transportURL(const RemoteInfo& info);

struct RemoteHead {
  std::string name;  // full ref name, "refs/heads/..."
  Hash hash;
};

// Lists the server's refs within `ctx` (and the process's transfer limits).
// A server without refs gives an empty list. The failure keeps the
// transport's text (see transportMessage) and never holds a password.
Result<std::vector<RemoteHead>> listRemoteRefs(const Context& ctx, const RemoteInfo& info,
                                               const std::optional<BasicCredentials>& auth);

}  // namespace quorvel::versions
