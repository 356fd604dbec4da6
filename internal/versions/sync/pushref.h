// Pushing refs to one server with every outcome checked.
//
// The git library reports a server's refusal of a ref only through the
// per-ref status callback: the push call itself returns 0. So every push
// here collects each ref's status and fails when any ref was refused. A
// refusal the library makes on the client side is classified by its error
// code (GIT_ENONFASTFORWARD), never by its text.
//
// A forced push may carry a lease: the server's ref must still point where
// the caller's decision saw it (the zero hash: the ref must not exist).
// The lease is checked in the push negotiation, against the values the
// server advertised for this very push; for folder servers the push also
// runs under a lock file in the folder's store, so that two of our pushes
// to one folder cannot pass the check together. A broken lease fails with
// "a newer version exists elsewhere".
#pragma once

#include <git2.h>

#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

extern const ErrorKind kPushRejected;     // "the server refused the update"
extern const ErrorKind kNonFastForward;   // "non-fast-forward update"
extern const ErrorKind kRefBusy;          // "the server's ref was held by another update"
extern const ErrorKind kUpToDate;         // "already up-to-date"
extern const ErrorKind kNoServerLayer;    // "the server layer is not available yet"

struct PushSpec {
  std::string spec;  // "[+]src:dst"
  // For forced pushes: where the server's destination must still point.
  std::optional<Hash> lease;
};

// Options for a push with `creds`' callbacks (which must outlive the push);
// the pack is built on every core.
git_push_options pushOptions(RemoteCredentials& creds);

// One push of `specs` to the server of `info`, within `ctx` (and the
// process's transfer limits). Takes no per-server lock.
Status pushRefs(const Context& ctx, GitRepo& repo, const RemoteInfo& info,
                const std::optional<BasicCredentials>& auth, const std::vector<PushSpec>& specs);

}  // namespace quorvel::versions
