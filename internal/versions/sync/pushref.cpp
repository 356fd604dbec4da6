#include "internal/versions/sync/pushref.h"

#include <git2.h>

#include <memory>

#include "internal/versions/errors.h"
#include "internal/versions/sync/folderpush.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/transfer.h"

namespace quorvel::versions {

const ErrorKind kPushRejected{"the server refused the update"};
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

  // Our pushes to one folder store exclude each other, so a lease checked
  // in the negotiation still holds when the refs are written.
  LockFile folderLock;
  if (info.local) {
    auto store = attachedStoragePath(info.url);
    if (!store) return fail(store.error());
    auto lk = tryLockFile(*store + "/" + kFolderPushLockName);
    if (!lk) return fail(lk.error());
    folderLock = std::move(*lk);
  }

  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  TransferScope scope(ctx);
  git_remote* remote = nullptr;
  int rc = git_remote_create_anonymous(&remote, handle->get(), url->c_str());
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

  std::vector<const char*> arr;
  for (const auto& s : specs) arr.push_back(s.spec.c_str());
  git_strarray refspecs{const_cast<char**>(arr.data()), arr.size()};
  rc = git_remote_push(remote, &refspecs, &opts);
  if (st.leaseBroken)
    return fail(Error(kNewerElsewhere).rewrap(std::string(kNewerElsewhere.text) + ": " + quote(st.leaseRef) +
                                              " moved on the server"));
  if (rc != 0) {
    Error e = transferError(rc);
    if (rc == GIT_ENONFASTFORWARD) e.addKind(kNonFastForward).addKind(kNewerElsewhere);
    return fail(e);
  }
  if (!st.refused.empty()) {
    std::string msg;
    bool nonFF = false;
    for (const auto& [ref, why] : st.refused) {
      if (!msg.empty()) msg += "; ";
      msg += ref + ": " + why;
      // The server's own words are the only sign here; git servers say
      // "non-fast-forward" or "fetch first" for history the client lacks.
      if (pushTextHas(why, "non-fast-forward") || pushTextHas(why, "fetch first")) nonFF = true;
    }
    Error e(std::string(kPushRejected.text) + ": " + msg);
    e.addKind(kPushRejected);
    if (nonFF) e.addKind(kNonFastForward).addKind(kNewerElsewhere);
    return fail(e);
  }
  return {};
}

}  // namespace quorvel::versions
