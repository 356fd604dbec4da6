// Renaming a folder server. Everything the library keeps under the server's
// name moves to the new one: the git remote, its options, the tracking refs,
// the pending rewrite intents, the sync records, the autosave list and the
// stored password. The local catalogue ref and the time of last use stay.
//
// A rename that stops part-way is not undone; the user repeats it. Each
// move clears what the new name held only while the old name still holds
// something of its own to move, so that a repeat after a crash (or after a
// failure) keeps what the first attempt had already moved instead of wiping
// it, and a finished rename is never undone. The old remote goes last but
// for its options and password, so until then a repeat finds the server
// under its old name.
//
// Locks: attachMu_, then writeMu_ for the whole run; syncMu_ (sync records)
// and the autosave lock are taken inside, in the service's lock order.
#include <git2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/syncstate.h"

namespace quorvel::versions {

namespace {

// "<kind's text>: <tail>", keeping the kind.
Error renameFailure(const ErrorKind& kind, const std::string& tail) {
  return Error(kind).rewrap(std::string(kind.text) + ": " + tail);
}

// The refs of the two prefixes, read in one walk of the store.
struct PrefixRefs {
  std::vector<std::string> underNew;              // every ref, also symbolic ones
  std::map<std::string, Hash> newHashes;          // the direct ones among them, by the rest of the name
  std::vector<std::pair<std::string, Hash>> old;  // direct refs: the rest of the name and the hash
};

Result<PrefixRefs> readPrefixRefs(GitRepo& repo, const std::string& oldPrefix, const std::string& newPrefix) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_reference_iterator* it = nullptr;
  int rc = git_reference_iterator_new(&it, handle->get());
  if (rc != 0) return fail(gitError(rc));
  PrefixRefs out;
  git_reference* ref = nullptr;
  while ((rc = git_reference_next(&ref, it)) == 0) {
    std::string name = git_reference_name(ref);
    bool direct = git_reference_type(ref) == GIT_REFERENCE_DIRECT;
    if (name.starts_with(newPrefix)) {
      out.underNew.push_back(name);
      if (direct) out.newHashes[name.substr(newPrefix.size())] = fromOid(*git_reference_target(ref));
    } else if (direct && name.starts_with(oldPrefix)) {
      out.old.emplace_back(name.substr(oldPrefix.size()), fromOid(*git_reference_target(ref)));
    }
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  if (rc != GIT_ITEROVER) return fail(gitError(rc));
  return out;
}

// Gives the entries (intents or sync records) of server `from` to `to`,
// dropping what `to` held before. Their file is written in one piece, so
// once `from` holds none the entries under `to` are the moved ones, and
// nothing changes. True when something changed.
template <class Entry>
bool renameServerIn(std::vector<Entry>& entries, const std::string& from, const std::string& to) {
  if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.Remote == from; })) return false;
  std::erase_if(entries, [&](const Entry& e) { return e.Remote == to; });
  for (auto& e : entries)
    if (e.Remote == from) e.Remote = to;
  return true;
}

}  // namespace

Status copyTrackingRefs(GitRepo& repo, const std::string& from, const std::string& to) {
  const std::string oldPrefix = "refs/remotes/" + from + "/";
  const std::string newPrefix = "refs/remotes/" + to + "/";
  auto refs = readPrefixRefs(repo, oldPrefix, newPrefix);
  if (!refs) return fail(refs.error());
  // What the new prefix holds is a deleted server's leftovers, to be
  // cleared, unless every old ref is already there with its hash: then an
  // earlier attempt copied them and was stopped while removing the old
  // ones (or finished), and clearing would lose what it moved.
  bool copied = std::all_of(refs->old.begin(), refs->old.end(), [&](const auto& r) {
    auto at = refs->newHashes.find(r.first);
    return at != refs->newHashes.end() && at->second == r.second;
  });
  if (!copied)
    for (const auto& name : refs->underNew)
      if (auto st = removeRef(repo, name); !st) return st;
  crashPoint("remote-rename.refs-cleared");
  for (const auto& [rest, hash] : refs->old) {
    if (auto st = setRef(repo, newPrefix + rest, hash); !st) return st;
    crashPoint("remote-rename.ref-set");
  }
  for (const auto& [rest, hash] : refs->old) {
    if (auto st = removeRef(repo, oldPrefix + rest); !st) return st;
    crashPoint("remote-rename.ref-removed");
  }
  return {};
}

Status SyncLayer::moveSyncRecords(const std::string& oldName, const std::string& newName) {
  std::lock_guard lk(syncMu_);
  SyncStore s = loadSync(storeDir());
  if (!renameServerIn(s.records, oldName, newName)) return {};
  return s.save();
}

Result<RemoteInfo> SyncLayer::RenameRemote(std::string_view oldIn, std::string_view newIn) {
  const std::string from = trimSpace(oldIn), to = trimSpace(newIn);
  // The new name is checked before any lock.
  if (!validateRemoteName(to)) return fail(renameFailure(kBadServerName, quote(to)));

  // The attach lock, the write lock, and an open store of our own.
  std::lock_guard attach(attachMu_);
  std::lock_guard w(writeMutex());
  if (auto st = writable(); !st) return fail(st.error());
  if (auto st = refreshRepository(); !st && !st.error().is(kNoRepository)) return fail(st.error());
  auto repo = Repository();
  if (!repo) return fail(renameFailure(kNoVersionsYet, "the library has no version store"));

  // The old server: known, with an address, a folder server.
  auto oldURLs = remoteAddresses(*repo, from);
  if (!oldURLs) return fail(renameFailure(kNoSuchServer, quote(from)));
  if (from == to) return remoteInfo(from, *repo);
  if (oldURLs->empty() || oldURLs->front().empty())
    return fail(renameFailure(kNoSuchServer, quote(from) + " has no address"));
  const RemoteMeta meta = readRemoteMeta(*repo, from);
  if (!meta.local) return fail(Error(kOnlyAttachedRename));

  // A server already under the new name must be the same folder; it is
  // then replaced.
  if (auto taken = remoteAddresses(*repo, to)) {
    bool same = std::any_of(taken->begin(), taken->end(),
                            [&](const std::string& u) { return sameFolder(u, oldURLs->front()); });
    if (!same) return fail(renameFailure(kServerNameTaken, quote(to) + " already names another server"));
    if (auto st = dropRemoteSection(*repo, to); !st) return fail(st.error());
  }

  // The remote and its options under the new name.
  if (auto st = writeRemoteSection(*repo, to, *oldURLs); !st) return fail(st.error());
  crashPoint("remote-rename.remote");
  if (auto st = writeRemoteMeta(to, meta.username, meta.prefix, meta.local, meta.managed); !st)
    return fail(st.error());
  crashPoint("remote-rename.options");

  // What the library keeps under the name.
  if (auto st = copyTrackingRefs(*repo, from, to); !st) return fail(st.error());
  RewriteIntentStore intents = loadRewriteIntents(storeDir());
  if (renameServerIn(intents.intents, from, to))
    if (auto st = intents.save(); !st) return fail(st.error());
  crashPoint("remote-rename.intents");
  if (auto st = moveSyncRecords(from, to); !st) return fail(st.error());
  crashPoint("remote-rename.records");
  if (auto st = renameRemoteInSettings(from, to); !st) return fail(st.error());
  crashPoint("remote-rename.settings");

  // The password, when one is stored. One that could not be read (a
  // locked or silent keyring) is not removed under the old name below: it
  // would be lost.
  auto& secrets = passwordStore();
  auto password = secrets.get(from);
  if (password)
    if (auto st = secrets.set(to, *password); !st) return fail(st.error());
  const bool unread = !password && !is(password.error(), kSecretNotFound);
  crashPoint("remote-rename.password");

  // The old name goes: its remote first, so that until then a repeat finds
  // the server; its options and password after, only logged when they stay.
  if (auto st = dropRemoteSection(*repo, from); !st) return fail(st.error());
  crashPoint("remote-rename.old-remote");
  if (auto st = deleteRemoteMeta(from); !st)
    log::printf("Версии: метаданные прежнего имени {} не сняты: {}", quote(from), st.error().message());
  auto removed = unread ? Status(fail(password.error())) : secrets.remove(from);
  if (!removed && !removed.error().is(kNoSuchServer))
    log::printf("Версии: пароль от прежнего имени {} не снят: {}", quote(from), removed.error().message());

  // Handles opened before keep the old configuration cached.
  if (auto st = reopenRepository(); !st) return fail(st.error());
  repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  return remoteInfo(to, *repo);
}

}  // namespace quorvel::versions
