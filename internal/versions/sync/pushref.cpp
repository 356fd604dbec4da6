#include "internal/versions/sync/pushref.h"

#include <git2.h>

#include <map>
#include <memory>
#include <optional>

#include "internal/versions/errors.h"
#include "internal/versions/sync/folderleftovers.h"
#include "internal/versions/sync/folderpush.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/sendpack.h"
#include "internal/versions/sync/transfer.h"

namespace quorvel::versions {

const ErrorKind kPushRejected{"the server refused the update"};
const ErrorKind kRefBusy{"the server's ref was held by another update"};
const ErrorKind kNonFastForward{"non-fast-forward update"};
const ErrorKind kUpToDate{"already up-to-date"};
const ErrorKind kNoServerLayer{"the server layer is not available yet"};

namespace {

struct LeasedPushState {
  std::map<std::string, std::optional<Hash>> leases;  // destination ref -> expected
  bool leaseBroken = false;
  std::string leaseRef;
  std::vector<std::pair<std::string, std::string>> refused;  // ref, server's reason
};

std::string pushDestinationOf(const std::string& spec) {
  auto colon = spec.find(':');
  return colon == std::string::npos ? spec : spec.substr(colon + 1);
}

int negotiateLeases(const git_push_update** updates, size_t len, void* payload) {
  auto* st = static_cast<LeasedPushState*>(payload);
  for (size_t i = 0; i < len; ++i) {
    auto it = st->leases.find(updates[i]->dst_refname);
    if (it == st->leases.end() || !it->second) continue;
    // `src` is what the server holds now (zero when the ref is missing).
    if (!(fromOid(updates[i]->src) == *it->second)) {
      st->leaseBroken = true;
      st->leaseRef = updates[i]->dst_refname;
      return GIT_EUSER;
    }
  }
  return 0;
}

int collectRefStatus(const char* ref, const char* status, void* payload) {
  auto* st = static_cast<LeasedPushState*>(payload);
  if (status != nullptr) st->refused.emplace_back(ref ? ref : "", status);
  return 0;
}

bool pushTextHas(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

Error leaseError(const std::string& ref) {
  return Error(kNewerElsewhere).rewrap(std::string(kNewerElsewhere.text) + ": " + quote(ref) + " moved on the server");
}

// The refusals the server reported, as one failure.
Status refusedError(const std::vector<std::pair<std::string, std::string>>& refused) {
  if (refused.empty()) return {};
  std::string msg;
  bool nonFF = false, busy = false;
  for (const auto& [ref, why] : refused) {
    if (!msg.empty()) msg += "; ";
    msg += ref + ": " + why;
    // The server's own words are the only sign here; git servers say
    // "non-fast-forward" or "fetch first" for history the client lacks.
    if (pushTextHas(why, "non-fast-forward") || pushTextHas(why, "fetch first")) nonFF = true;
    // A ref another update held while this one came (git's receive-pack
    // says "failed to update ref" or "failed to lock"): the same update may
    // succeed a moment later.
    if (pushTextHas(why, "failed to update ref") || pushTextHas(why, "failed to lock")) busy = true;
  }
  Error e(std::string(kPushRejected.text) + ": " + msg);
  e.addKind(kPushRejected);
  if (nonFF) e.addKind(kNonFastForward).addKind(kNewerElsewhere);
  if (busy) e.addKind(kRefBusy);
  return fail(e);
}

// The push of `specs` by our own receive-pack client on a connection the
// library opened and listed, with the checks the library's push makes:
// the lease against the listed value, and a push that is not forced only
// onto history this library holds. Nothing when the specs or the server
// are left to the library's push.
std::optional<Status> pushOwnClient(GitRepo& repo, git_repository* handle, git_remote* remote,
                                    const std::vector<PushSpec>& specs) {
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  if (git_remote_ls(&heads, &n, remote) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::map<std::string, Hash> listed;
  std::vector<Hash> serverHeads;
  for (size_t i = 0; i < n; ++i) {
    listed[heads[i]->name] = fromOid(heads[i]->oid);
    serverHeads.push_back(fromOid(heads[i]->oid));
  }
  std::vector<FolderRefUpdate> updates;
  for (const auto& spec : specs) {
    bool force = spec.spec.starts_with("+");
    std::string body = force ? spec.spec.substr(1) : spec.spec;
    auto colon = body.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == body.size()) return std::nullopt;
    std::string src = body.substr(0, colon), dst = body.substr(colon + 1);
    git_oid local;
    if (git_reference_name_to_id(&local, handle, src.c_str()) != 0) {
      git_error_clear();
      return std::nullopt;
    }
    auto it = listed.find(dst);
    Hash current = it == listed.end() ? Hash{} : it->second;
    if (spec.lease && current != *spec.lease) return Status(fail(leaseError(dst)));
    if (current == fromOid(local)) continue;
    if (!force && !current.isZero()) {
      git_oid cur = toOid(current);
      if (git_graph_descendant_of(handle, &local, &cur) != 1) {
        git_error_clear();
        Error e(std::string(kNonFastForward.text) + ": " + quote(dst) + " holds history this library lacks");
        e.addKind(kNonFastForward).addKind(kNewerElsewhere);
        return Status(fail(e));
      }
    }
    updates.push_back(FolderRefUpdate{dst, fromOid(local), current, false});
  }
  if (updates.empty()) return Status{};
  auto sent = sendPack(repo, remote, updates, serverHeads);
  if (!sent) return std::nullopt;
  if (!*sent) return Status(fail(sent->error()));
  std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& r : (*sent)->rejected) {
    auto sep = r.find(": ");
    refused.emplace_back(r.substr(0, sep), sep == std::string::npos ? "" : r.substr(sep + 2));
  }
  return refusedError(refused);
}

}  // namespace

git_push_options pushOptions(RemoteCredentials& creds) {
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  opts.pb_parallelism = 0;
  creds.fill(opts.callbacks);
  return opts;
}

Status pushRefs(const Context& ctx, GitRepo& repo, const RemoteInfo& info,
                const std::optional<BasicCredentials>& auth, const std::vector<PushSpec>& specs) {
  if (specs.empty()) return {};
  installTransports();
  auto url = transportURL(info);
  if (!url) return fail(url.error());

  TransferScope scope(ctx);
  // Our pushes to one folder store exclude each other, so a lease checked
  // in the negotiation still holds when the refs are written. Another
  // computer's push holding the lock ends soon: it is waited for, as the
  // books' push waits, rather than refused.
  LockFile folderLock;
  if (info.local) {
    auto store = attachedStoragePath(info.url);
    if (!store) return fail(store.error());
    auto lk = takeFolderPushLock(*store);
    if (!lk) return fail(lk.error());
    folderLock = std::move(*lk);
    clearStoreLeftovers(*store, folderLeftoverAge());
  }

  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_remote* remote = nullptr;
  int rc = createAnonymousRemote(&remote, handle->get(), *url);
  if (rc != 0) return fail(transferError(rc));
  std::unique_ptr<git_remote, decltype(&git_remote_free)> guard(remote, git_remote_free);

  LeasedPushState st;
  for (const auto& s : specs) st.leases[pushDestinationOf(s.spec)] = s.lease;
  RemoteCredentials creds(auth, info.username);
  git_push_options opts = pushOptions(creds);
  // The credentials object is the callbacks' payload; ours go beside it.
  struct Both {
    void* cred;
    git_credential_acquire_cb credFn;
    LeasedPushState* st;
  } both{opts.callbacks.payload, opts.callbacks.credentials, &st};
  opts.callbacks.push_negotiation = [](const git_push_update** u, size_t n, void* p) {
    return negotiateLeases(u, n, static_cast<Both*>(p)->st);
  };
  opts.callbacks.push_update_reference = [](const char* ref, const char* status, void* p) {
    return collectRefStatus(ref, status, static_cast<Both*>(p)->st);
  };
  opts.callbacks.credentials = [](git_credential** out, const char* u, const char* from, unsigned int allowed,
                                  void* p) {
    auto* b = static_cast<Both*>(p);
    return b->credFn ? b->credFn(out, u, from, allowed, b->cred) : GIT_PASSTHROUGH;
  };
  opts.callbacks.payload = &both;

  // Over http(s) and ssh our own client sends the commands and the pack
  // on the connection the library opened.
  if (!info.local) {
    rc = git_remote_connect(remote, GIT_DIRECTION_PUSH, &opts.callbacks, nullptr, nullptr);
    if (rc != 0) return fail(transferError(rc));
    auto done = pushOwnClient(repo, handle->get(), remote, specs);
    git_remote_disconnect(remote);
    if (done) return *done;
  }

  std::vector<const char*> arr;
  for (const auto& s : specs) arr.push_back(s.spec.c_str());
  git_strarray refspecs{const_cast<char**>(arr.data()), arr.size()};
  rc = git_remote_push(remote, &refspecs, &opts);
  if (st.leaseBroken) return fail(leaseError(st.leaseRef));
  if (rc != 0) {
    Error e = transferError(rc);
    if (rc == GIT_ENONFASTFORWARD) e.addKind(kNonFastForward).addKind(kNewerElsewhere);
    return fail(e);
  }
  return refusedError(st.refused);
}

}  // namespace quorvel::versions
