/*
 * Rewrites a path's chain of commits so that its versions name another path, then points a ref at
 * the new head. A depth-first walk reads the whole chain into memory, and the replay writes each
 * commit anew while a map from old to new hashes links it to its rewritten parents. Objects are
 * written before a ref is touched, so a failure on the way leaves the refs as they were. One entry
 * point overwrites the target ref whatever it held, another first checks that the head there
 * belongs to the same chain.
 */
#include "internal/versions/history/replay.h"

#include <git2.h>

#include <unordered_map>
#include <unordered_set>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/store/trailers.h"

namespace quorvel::versions {

namespace {

using RawMap = std::unordered_map<Hash, RawCommit, HashHasher>;

// The chain and every commit of it as read, so that each is read once.
Result<std::vector<Hash>> walkChain(GitRepo& repo, const Hash& head, RawMap& raws) {
  // Commits are collected newest first and reversed at the end: for C with parent B with parent A
  // the walk records C, B, A and returns A, B, C.
  std::vector<Hash> order;
  std::unordered_set<Hash, HashHasher> seen;
  std::vector<Hash> stack{head};
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    // A commit is marked when popped, not when pushed, so one reached through two children can be
    // on the stack twice; the second pop ends here.
    if (!seen.insert(h).second) continue;
    auto raw = loadRawCommit(repo, h);
    if (!raw) return fail(wrapf(raw.error(), "the history of {} cannot be read: {}", head.hex(), raw.error().message()));
    order.push_back(h);
    // Pushed in reverse so that the first parent's line is walked first.
    for (auto it = raw->parents.rbegin(); it != raw->parents.rend(); ++it)
      if (!seen.contains(*it)) stack.push_back(*it);
    // Moves the commit away, so it has to come after the loop over its parents.
    raws.emplace(h, std::move(*raw));
  }
  return std::vector<Hash>(order.rbegin(), order.rend());
}

}  // namespace

Result<std::vector<Hash>> commitChain(GitRepo& repo, const Hash& head) {
  RawMap raws;
  return walkChain(repo, head, raws);
}

Result<std::string> replayMessage(std::string_view message, std::string_view target) {
  auto m = commitMetadata(message);
  // A message whose metadata cannot be parsed is not an error here: it counts as foreign and is
  // kept.
  if (!m) return std::string(message);
  m->Path = std::string(target);
  m->ParentVersion.clear();
  return m->encode(m->Title);
}

Result<ReplayedChain> replayChain(GitRepo& repo, const Hash& head, std::string_view sourcePath,
                                  std::string_view targetPath) {
  RawMap raws;
  // The whole chain is read before the first write, so an unreadable ancestor fails the replay
  // with no object stored.
  auto chain = walkChain(repo, head, raws);
  if (!chain) return fail(chain.error());
  ReplayedChain out;
  std::unordered_map<Hash, Hash, HashHasher> done;
  for (const Hash& h : *chain) {
    const RawCommit& raw = raws.at(h);
    auto message = replayMessage(raw.message, targetPath);
    if (!message) return fail(message.error());
    std::vector<Hash> parents;
    for (const Hash& p : raw.parents)
      if (auto it = done.find(p); it != done.end()) parents.push_back(it->second);
    auto written = storeObject(repo, ObjectType::Commit, bytesEncoder(encodeRawCommit(raw.tree, parents, raw, *message)));
    if (!written) return fail(written.error());
    done.emplace(h, *written);
    out.remap[h.hex()] = written->hex();
  }
  auto it = done.find(head);
  if (it == done.end()) return fail(errorf("the head of {} was not replayed", quote(sourcePath)));
  out.head = it->second;
  return out;
}

Status ReplayHistory(GitRepo& repo, std::string_view sourcePath, std::string_view targetPath,
                     const std::string& sourceRef, const std::string& targetRef) {
  auto source = resolveRef(repo, sourceRef);
  if (!source) return fail(wrapf(source.error(), "the history to replay is missing: {}", source.error().message()));
  // Only the check matters, the commit itself is dropped: a ref that names something other than a
  // readable commit fails here.
  if (auto c = loadCommit(repo, *source); !c) return fail(c.error());
  auto replayed = replayChain(repo, *source, sourcePath, targetPath);
  if (!replayed) return fail(replayed.error());
  return setRef(repo, targetRef, replayed->head);
}

Result<std::optional<HashRemap>> replayRef(GitRepo& repo, std::string_view fromPath, std::string_view toPath,
                                           const std::string& /*fromRef*/, const std::string& toRef) {
  auto head = headOf(repo, fromPath);
  if (!head) return fail(head.error());
  // No versions is a success with an empty optional, which callers can tell from a replay that
  // failed.
  if (!*head) return std::optional<HashRemap>{};
  auto replayed = replayChain(repo, (*head)->hash, fromPath, toPath);
  if (!replayed) return fail(replayed.error());
  auto unreadable = [&](const Error& e) {
    return wrapf(e, "the destination {} cannot be read: {}", quote(toPath), e.message());
  };
  if (auto dest = headOf(repo, toPath); !dest) return fail(unreadable(dest.error()));
  auto there = readRef(repo, toRef);
  if (!there) {
    // A symbolic ref counts as absent; anything else cannot be judged.
    auto handle = repo.borrow();
    if (!handle) return fail(handle.error());
    git_reference* ref = nullptr;
    // The type is read only after a successful lookup; otherwise `ref` is still null, which
    // git_reference_free accepts.
    bool symbolic = git_reference_lookup(&ref, handle->get(), toRef.c_str()) == 0 &&
                    git_reference_type(ref) == GIT_REFERENCE_SYMBOLIC;
    git_reference_free(ref);
    if (!symbolic) return fail(unreadable(there.error()));
  } else if (*there && !(*there)->isZero()) {
    // With a chain A, B replayed as A', B', a ref at B (the key side) or at B' (the value side)
    // passes, while a commit outside both sets is refused, since moving the ref would drop
    // versions saved there.
    const std::string h = (*there)->hex();
    bool ours = replayed->remap.contains(h);
    for (const auto& [from, to] : replayed->remap) ours = ours || to == h;
    if (!ours)
      return fail(wrapf(Error(kHistoryInUse), "{}: {} gained versions while the move was being applied",
                        kHistoryInUse.text, quote(toPath)));
  }
  if (auto st = setRef(repo, toRef, replayed->head); !st) return fail(st.error());
  return std::optional<HashRemap>(std::move(replayed->remap));
}

Status writeBackupRef(GitRepo& repo, const std::string& branchRef) {
  std::string_view name = branchRef;
  if (name.starts_with(kBranchRefPrefix)) name.remove_prefix(kBranchRefPrefix.size());
  if (name.empty()) return {};
  auto direct = readRef(repo, branchRef);
  std::optional<Hash> head;
  // A successful read may still hold no hash, meaning no such branch; `head` then stays empty and
  // nothing is written.
  if (direct) {
    head = *direct;
  } else if (auto followed = resolveRef(repo, branchRef)) {  // a symbolic branch ref
    head = *followed;
  } else {
    // Reports the error of the direct read, not that of the attempt to follow the ref.
    return fail(direct.error());
  }
  if (!head) return {};
  return setRef(repo, std::string(kMoveBackupPrefix) + std::string(name), *head);
}

}  // namespace quorvel::versions
