/*
 * Thins out one path's history by writing the versions that stay as a new chain of commits and
 * moving the path's branch onto it. planPrune walks the branch and applies the rule through
 * selectPruned; PrunePreview stops at its result, while Prune hands the plan to applyPrunePlan.
 * That method checks the branch and the pins again under the write lock, lets buildPrunedChain
 * write the commits, then sets pending ref, backup, journal, intent and branch in that order. A
 * failure before the branch moves is undone, a later one is reported beside the result. After an
 * interruption recoverPrune finishes from the journal.
 */
#include "internal/versions/history/prune.h"

#include <git2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <chrono>
#include <deque>

#include "core/files.h"
#include "internal/library/paths.h"
#include "internal/platform/platform.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/history.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/watch.h"

namespace quorvel::versions {

// --- rule and selection ------------------------------------------------------

bool PrunePolicy::valid() const {
  // Zero is accepted here although the newest version always stays: selectPruned skips index 0, so
  // keep 0 and keep 1 select the same versions.
  if (mode == kPruneKeep) return keep >= 0;
  if (mode == kPruneMonths) return months > 0;
  if (mode == kPruneHashes) return !hashes.empty();
  return false;
}

OrderedJson versionRefToJSON(const VersionRef& v) {
  OrderedJson j = OrderedJson::object();
  j["hash"] = v.hash;
  j["title"] = v.title;
  j["kind"] = v.kind;
  j["time"] = formatTimeOffset(v.time, v.offsetMinutes);
  return j;
}

// The two arrays are always present, even when empty. backupRef and newHead appear only after a
// rewrite, so a preview or a removal that found nothing leaves them out.
OrderedJson pruneResultToJSON(const PruneResult& r) {
  OrderedJson j = OrderedJson::object();
  j["path"] = r.path;
  j["removed"] = OrderedJson::array();
  for (const auto& v : r.removed) j["removed"].push_back(versionRefToJSON(v));
  j["kept"] = OrderedJson::array();
  for (const auto& h : r.kept) j["kept"].push_back(h);
  if (!r.backupRef.empty()) j["backupRef"] = r.backupRef;
  if (!r.newHead.empty()) j["newHead"] = r.newHead;
  j["freedBytes"] = r.freedBytes;
  return j;
}

// These kinds are spared by the rules that choose by count or by age. A rule that lists hashes
// does not ask here, so such a version can still be removed by naming it.
bool protectedKind(std::string_view kind) {
  return kind == kKindDiscard || kind == kKindRestore || kind == kKindPreDiscard || kind == kKindPreRestore ||
         kind == kKindRestoreFile;
}

// Calendar months in local time, not a fixed number of days. In January tm_mon is 0, so going back
// 2 months gives -2, which mktime turns into November of the year before.
std::time_t monthsCutoff(std::time_t now, int months) {
  std::tm t{};
  ::localtime_r(&now, &t);
  t.tm_mon -= months;
  // The flag copied from now may be wrong for the earlier date; -1 makes mktime work out summer
  // time for that date, otherwise the cutoff could be an hour off.
  t.tm_isdst = -1;
  // mktime normalises both the month underflow and a day the month lacks
  // (31 February becomes 3 March).
  return std::mktime(&t);
}

// Index 0 must be the head of the history, and no mode ever selects it. The entries are read
// through callbacks, so the rule needs neither a store nor commits.
std::unordered_set<std::string> selectPruned(size_t count, const std::function<std::string(size_t)>& hashOf,
                                             const std::function<std::string_view(size_t)>& kindOf,
                                             const std::function<int64_t(size_t)>& timeOf, const HashSet& pinned,
                                             const PrunePolicy& policy, std::time_t now) {
  std::unordered_set<std::string> out;
  if (count == 0) return out;
  auto countsPinned = [&](const std::string& h) { return !policy.ignorePins && pinned.count(h) > 0; };
  if (policy.mode == kPruneKeep) {
    // With keep 3 and 5 versions only indexes 3 and 4 are looked at. Protected or pinned versions
    // among the older ones stay in addition to the 3, while those among the first 3 take up a
    // place.
    for (size_t i = static_cast<size_t>(std::max(policy.keep, 0)); i < count; ++i) {
      if (i == 0) continue;
      std::string h = hashOf(i);
      if (protectedKind(kindOf(i)) || countsPinned(h)) continue;
      out.insert(std::move(h));
    }
  } else if (policy.mode == kPruneMonths) {
    std::time_t cutoff = monthsCutoff(now, policy.months);
    for (size_t i = 1; i < count; ++i) {
      // A version saved exactly at the cutoff stays; only strictly older ones go on to the tests
      // below.
      if (timeOf(i) >= static_cast<int64_t>(cutoff)) continue;
      std::string h = hashOf(i);
      if (protectedKind(kindOf(i)) || countsPinned(h)) continue;
      out.insert(std::move(h));
    }
  } else if (policy.mode == kPruneHashes) {
    // Hashes are compared as exact text. One that is not in this history, or that names the head,
    // selects nothing and raises no error.
    std::unordered_set<std::string> wanted(policy.hashes.begin(), policy.hashes.end());
    for (size_t i = 1; i < count; ++i) {
      std::string h = hashOf(i);
      if (!wanted.count(h) || countsPinned(h)) continue;
      out.insert(std::move(h));
    }
  }
  return out;
}

// --- messages and ancestry ---------------------------------------------------

std::string rewriteHash(const std::string& text, const HashRemap& remap, const HashSet& removed) {
  // Maps a hash held in a version's metadata to its place in the new chain: the new hash if it was
  // rewritten, the empty text if its version was removed, and the text unchanged if neither set
  // knows it. Hash texts are lowercased for the lookup only, so an unknown one keeps its original
  // spelling.
  if (text.empty()) return text;
  std::string key = isHashText(text) ? lowerHash(text) : text;
  if (auto it = remap.find(key); it != remap.end()) return it->second;
  if (removed.count(key)) return "";
  return text;
}

// Works on a copy of the metadata, so the plan's versions keep their old references and a second
// pass can start from them again. A version without a title of its own gets one derived from its
// commit message.
Result<std::string> pruneMessage(const HashRemap& remap, const HashSet& removed, const PruneVersion& v) {
  Metadata md = v.meta;
  md.ParentVersion = rewriteHash(md.ParentVersion, remap, removed);
  md.RestoredFrom = rewriteHash(md.RestoredFrom, remap, removed);
  std::string title = md.Title.empty() ? ExternalTitle(v.commit.message) : md.Title;
  return md.encode(title);
}

// Searches breadth first, so the kept commit the fewest steps away wins, and a start that is
// itself kept is returned at once. If C and its parent B are removed and B's parent A is kept,
// starting at C gives A. No value means that no kept commit was reached.
std::optional<Hash> nearestKeptAncestor(const std::vector<Hash>& starts, const HashKeepSet& keep,
                                        const std::function<std::optional<std::vector<Hash>>(const Hash&)>& parentsOf) {
  std::deque<Hash> queue(starts.begin(), starts.end());
  HashKeepSet seen;
  while (!queue.empty()) {
    Hash h = queue.front();
    queue.pop_front();
    // Lines that meet again at a merge base would otherwise be walked once for every way that
    // leads there.
    if (!seen.insert(h).second) continue;
    if (keep.count(h)) return h;
    auto parents = parentsOf(h);
    // A commit whose parents cannot be read ends only its own line; the other queued lines are
    // still searched.
    if (!parents) continue;
    for (const auto& p : *parents) queue.push_back(p);
  }
  return std::nullopt;
}

// Without random bytes the low 16 bits of the clock serve, padded to four digits: 0xab gives
// "00ab". The token need not be unique, since writePruneBackup tries again when a name is taken.
std::string randToken() {
  if (auto hex = randomHex(4)) return *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{:04x}", static_cast<unsigned>(ns.count() & 0xffff));
}

std::string branchNameOfRef(std::string_view ref) {
  if (ref.starts_with(kBranchRefPrefix)) ref.remove_prefix(kBranchRefPrefix.size());
  return std::string(ref);
}

// Parses the stored bytes directly so that the author and committer lines can be written back byte
// for byte by encodeRawCommit, with names, times and offsets as they were.
Result<RawCommit> loadRawCommit(GitRepo& repo, const Hash& h) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_odb* odb = nullptr;
  int rc = git_repository_odb(&odb, handle->get());
  if (rc != 0) return fail(gitError(rc));
  git_odb_object* obj = nullptr;
  git_oid oid = toOid(h);
  rc = git_odb_read(&obj, odb, &oid);
  // The object read holds its own data, so the database handle can be released here for success
  // and failure alike.
  git_odb_free(odb);
  if (rc != 0) return fail(gitError(rc));
  if (git_odb_object_type(obj) != GIT_OBJECT_COMMIT) {
    git_odb_object_free(obj);
    return fail(errorf("{} is not a commit", h.hex()));
  }
  // This view borrows from obj. Everything kept is copied into out before obj is freed below.
  std::string_view data(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj));
  RawCommit out;
  size_t pos = 0;
  bool sawTree = false;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    // A last line without a line feed ends at the end of the data; pos then becomes one past the
    // size, which ends the loop and is why the message branch bounds its start.
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      if (pos <= data.size()) out.message = std::string(data.substr(std::min(pos, data.size())));
      break;
    }
    // The key must be followed by a space, so a longer word that merely begins with it does not
    // match. Headers other than the four read below, and continuation lines, which begin with a
    // space, are passed over.
    auto field = [&](std::string_view key, std::string_view& value) {
      if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return false;
      value = line.substr(key.size() + 1);
      return true;
    };
    std::string_view v;
    if (field("tree", v)) {
      auto t = Hash::fromHex(v);
      if (t) out.tree = *t, sawTree = true;
    } else if (field("parent", v)) {
      if (auto p = Hash::fromHex(v)) out.parents.push_back(*p);
    } else if (out.author.empty() && field("author", v)) {
      out.author = std::string(v);
    } else if (out.committer.empty() && field("committer", v)) {
      out.committer = std::string(v);
    }
  }
  git_odb_object_free(obj);
  if (!sawTree) return fail(errorf("commit {} has no tree", h.hex()));
  return out;
}

// Only the author and committer lines come from `from`; tree, parents and message are passed in
// because a rewrite may change the last two. The order of the lines is git's own and enters the
// hash, as does the blank line before the message.
std::string encodeRawCommit(const Hash& tree, const std::vector<Hash>& parents, const RawCommit& from,
                            std::string_view message) {
  std::string out = "tree " + tree.hex() + "\n";
  for (const auto& p : parents) out += "parent " + p.hex() + "\n";
  out += "author " + from.author + "\n";
  out += "committer " + from.committer + "\n\n";
  out += message;
  return out;
}

// A ref that is already gone counts as removed, so clean-up and recovery can run this again after
// a partial attempt.
Status removeRef(GitRepo& repo, const std::string& name) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  int rc = git_reference_remove(handle->get(), name.c_str());
  if (rc != 0 && rc != GIT_ENOTFOUND) return fail(gitError(rc));
  return {};
}

namespace {

// The journal of one prune. The remapping and the removed set go with it,
// so that recovery moves pins and word counts as the normal road does.
OrderedJson pruneJournalRecord(const PrunePlan& plan, const PrunedChain& chain, const HashSet& removed) {
  OrderedJson j = OrderedJson::object();
  j["path"] = plan.path;
  j["ref"] = plan.ref;
  j["oldHead"] = plan.oldHead.hex();
  j["newHead"] = plan.newHead.hex();
  OrderedJson remap = OrderedJson::object();
  // A version whose rewritten bytes come out the same keeps its hash, as can happen below the
  // oldest removal. Such pairs need no moving and are left out of the journal.
  for (const auto& [a, b] : chain.remap)
    if (a != b) remap[a] = b;
  j["remap"] = remap;
  j["removed"] = OrderedJson::array();
  for (const auto& h : removed) j["removed"].push_back(h);
  return j;
}

}  // namespace

// --- planning ----------------------------------------------------------------

Result<PrunePlanned> HistoryLayer::planPrune(std::string_view pathIn, const PrunePolicy& policy) {
  // Reads only and takes no write lock, so the branch and the pins may change before the plan is
  // applied; applyPrunePlan therefore checks both again.
  auto path = cleanLibraryPath(pathIn);
  if (!path) return fail(path.error());
  if (!policy.valid()) return fail(Error(kPruneRuleIncomplete));
  if (auto abs = library::ResolveLibraryPath(root_, *path); !abs) return fail(abs.error());
  auto noVersions = [&] { return wrapf(Error(kNoVersionsYet), "{}: {}", kNoVersionsYet.text, quote(*path)); };
  auto repo = Repository();
  if (!repo) return fail(noVersions());
  auto head = headOf(*repo, *path);
  if (!head) return fail(head.error());
  if (!*head) return fail(noVersions());
  auto branch = refName(*path);
  if (!branch) return fail(branch.error());

  // The walk starts at the head, so listing[0] is the head. The selection, the keep set and
  // buildPrunedChain all rely on that position.
  std::vector<PruneVersion> listing;
  auto walked = walkHistory(*repo, (*head)->hash, [&](const CommitInfo& c) {
    PruneVersion v;
    v.commit = c;
    // Only commits whose message holds readable metadata are marked as ours; the messages of the
    // others are later carried over without being encoded anew.
    if (auto md = commitMetadata(c.message)) {
      v.meta = std::move(*md);
      v.ours = true;
    }
    listing.push_back(std::move(v));
    return true;
  });
  if (!walked) return fail(walked.error());
  HashSet pinned = pinnedSnapshot();
  std::vector<std::string> hexes;
  hexes.reserve(listing.size());
  for (const auto& v : listing) hexes.push_back(v.commit.hash.hex());
  auto selected = selectPruned(
      listing.size(), [&](size_t i) { return hexes[i]; }, [&](size_t i) { return listing[i].kind(); },
      [&](size_t i) { return listing[i].commit.time; }, pinned, policy, std::time(nullptr));

  PrunePlanned out;
  out.result.path = *path;
  HashKeepSet keep;
  for (size_t i = 0; i < listing.size(); ++i) {
    const auto& v = listing[i];
    if (i > 0 && selected.count(hexes[i])) {
      VersionRef r;
      r.hash = hexes[i];
      r.title = v.ours ? v.meta.Title : ExternalTitle(v.commit.message);
      r.kind = std::string(v.kind());
      r.time = TimePoint(std::chrono::seconds(v.commit.time));
      r.offsetMinutes = v.commit.offsetMinutes;
      out.result.removed.push_back(std::move(r));
    } else {
      keep.insert(v.commit.hash);
      out.result.kept.push_back(hexes[i]);
    }
  }
  // Without a plan Prune returns this result as a success and writes nothing, so no backup is made
  // for a removal that changes nothing.
  if (out.result.removed.empty()) return out;
  PrunePlan plan;
  plan.path = *path;
  plan.ref = std::string(kBranchRefPrefix) + *branch;
  plan.oldHead = (*head)->hash;
  plan.result = out.result;
  // Moved only now, after the loop above has read the listing for the last time.
  plan.versions = std::move(listing);
  plan.keep = std::move(keep);
  plan.respectPins = !policy.ignorePins;
  out.plan = std::move(plan);
  return out;
}

Result<PruneResult> HistoryLayer::PrunePreview(const Context&, std::string_view path, const PrunePolicy& policy) {
  auto planned = planPrune(path, policy);
  if (!planned) return fail(planned.error());
  return planned->result;
}

// The inner block ends the life of the plan, and with it of the whole listing, before the freed
// memory is released.
std::pair<PruneResult, Status> HistoryLayer::Prune(const Context& ctx, std::string_view path, const PrunePolicy& policy) {
  std::pair<PruneResult, Status> applied;
  {
    auto planned = planPrune(path, policy);
    if (!planned) return {PruneResult{}, fail(planned.error())};
    if (!planned->plan) return {planned->result, {}};
    crashPoint("prune-planned");
    applied = applyPrunePlan(ctx, *planned->plan);
  }
  // A rewrite of a long history reads and writes every version of it.
  platform::releaseFreedMemory();
  return applied;
}

// --- rebuilding ----------------------------------------------------------------

Result<PrunedChain> HistoryLayer::buildPrunedChain(GitRepo& repo, const std::vector<PruneVersion>& listing,
                                              const HashKeepSet& keep) {
  // Writes the kept versions again, parents before children, since a commit's hash covers the
  // hashes of its parents. Returns the map from old to new hashes and the new head; no ref is
  // touched here.
  std::unordered_map<Hash, size_t, HashHasher> at;
  for (size_t i = 0; i < listing.size(); ++i) at[listing[i].commit.hash] = i;
  HashSet removed;
  for (const auto& v : listing)
    if (!keep.count(v.commit.hash)) removed.insert(v.commit.hash.hex());

  // Parents first: every kept version is written after all of its kept
  // ancestors, so a merge keeps each of its lines. On a straight history
  // this is the listing reversed.
  std::vector<size_t> order;
  {
    std::vector<char> state(listing.size(), 0);  // 0 new, 1 open, 2 done
    // A depth-first walk with its own stack, so a long history cannot exhaust the call stack.
    std::vector<std::pair<size_t, size_t>> stack;  // entry, next parent
    if (!listing.empty()) stack.push_back({0, 0});
    state[0] = 1;
    while (!stack.empty()) {
      // Both names refer into the stack, and a push may move its storage. The parent index is
      // therefore advanced before the push, and the loop starts over right after it.
      auto& [i, next] = stack.back();
      const auto& parents = listing[i].commit.parents;
      if (next < parents.size()) {
        auto it = at.find(parents[next++]);
        if (it != at.end() && state[it->second] == 0) {
          state[it->second] = 1;
          stack.push_back({it->second, 0});
        }
        continue;
      }
      state[i] = 2;
      // Removed versions are walked through but not listed, so the versions behind them are still
      // reached. For E, D, C from the head down with D removed, the order is C, E.
      if (keep.count(listing[i].commit.hash)) order.push_back(i);
      stack.pop_back();
    }
  }

  // Answers from the listing where it can and reads the store only for commits outside it.
  auto parentsOf = [&](const Hash& h) -> std::optional<std::vector<Hash>> {
    if (auto it = at.find(h); it != at.end()) return listing[it->second].commit.parents;
    auto c = loadCommit(repo, h);
    if (!c) return std::nullopt;
    return c->parents;
  };
  // Indexed like the listing, with only the kept entries filled. The raw commits are read once and
  // serve both passes.
  std::vector<RawCommit> raws(listing.size());
  for (size_t i : order) {
    auto raw = loadRawCommit(repo, listing[i].commit.hash);
    if (!raw) return fail(raw.error());
    raws[i] = std::move(*raw);
  }

  ObjectBatch batch(storeDir());
  // One pass of writing; `seed` holds the mapping of a previous pass for
  // references to versions written later in this one.
  auto pass = [&](const HashRemap& seed, bool* forward) -> Result<PrunedChain> {
    PrunedChain chain;
    // With an empty seed a reference to a kept version not yet written keeps its old hash; with
    // the first pass's map it gets that version's first-pass hash. Each entry is replaced as its
    // version is written.
    chain.remap = seed;
    std::unordered_map<Hash, Hash, HashHasher> written;
    HashSet done;
    for (size_t i : order) {
      const auto& v = listing[i];
      std::vector<Hash> parents;
      // Two removed parents can lead to the same kept ancestor. A merge of P and Q, both removed
      // and both children of A, then gets A once rather than twice.
      auto addParent = [&](const Hash& p) {
        if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
      };
      for (const auto& p : v.commit.parents) {
        if (auto w = written.find(p); w != written.end()) {
          addParent(w->second);
          continue;
        }
        // A removed parent: its line continues at its nearest kept ancestor.
        auto anc = nearestKeptAncestor({p}, keep, parentsOf);
        // If no kept ancestor exists the parent is dropped. When the oldest version of a straight
        // history is removed, the next one becomes the root.
        if (anc)
          if (auto w = written.find(*anc); w != written.end()) addParent(w->second);
      }
      std::string message = v.commit.message;
      if (v.ours) {
        if (forward) {
          for (const auto* ref : {&v.meta.ParentVersion, &v.meta.RestoredFrom}) {
            // Checks whether a reference names a kept version that this pass has not written yet,
            // which is what makes the second pass necessary. Removed versions do not count, since
            // pruneMessage empties references to them.
            if (ref->empty() || !isHashText(*ref)) continue;
            auto h = Hash::fromHex(*ref);
            if (h && keep.count(*h) && !done.count(h->hex())) *forward = true;
          }
        }
        auto m = pruneMessage(chain.remap, removed, v);
        if (!m) return fail(m.error());
        message = std::move(*m);
      }
      MemoryObject obj;
      obj.setType(ObjectType::Commit);
      // The tree is carried over unchanged, so a version's files stay the same; only its parents
      // and message can alter its hash.
      obj.content() = encodeRawCommit(v.commit.tree, parents, raws[i], message);
      Hash expect = obj.hash();
      bool created = false;
      auto stored = batch.put(repo, obj, expect, &created);
      if (!stored) return fail(stored.error());
      written[v.commit.hash] = *stored;
      chain.remap[v.commit.hash.hex()] = stored->hex();
      done.insert(v.commit.hash.hex());
      chain.newHead = *stored;
    }
    return chain;
  };
  bool forward = false;
  auto chain = pass({}, &forward);
  if (!chain) return fail(chain.error());
  if (forward) {
    // Some trailer named a version written after it: write the chain once
    // more, now that every version's first-pass hash is known.
    chain = pass(chain->remap, nullptr);
    if (!chain) return fail(chain.error());
  }
  // Both passes share this batch, and it must be published before the caller points a ref at the
  // new head.
  if (auto st = batch.publish(); !st) return fail(st.error());
  // The head is never removed, so it is the last version written.
  return chain;
}

// --- applying ------------------------------------------------------------------

Result<std::string> HistoryLayer::writePruneBackup(GitRepo& repo, const std::string& branchRef, const Hash& hash) {
  // Names the old head under a separate ref, so the removed versions stay reachable after the
  // branch has moved on.
  std::string n = branchNameOfRef(branchRef);
  if (n.empty()) return fail(errorf("cannot name a backup for {}", quote(branchRef)));
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid oid = toOid(hash);
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string name = fmt::format("{}{}/{}-{}", kBackupRefPrefix, n, secs.count(), randToken());
    git_reference* ref = nullptr;
    // The 0 forbids overwriting: a name already in use gives GIT_EEXISTS and the loop tries a new
    // token, up to five times. Other errors end the attempt at once.
    int rc = git_reference_create(&ref, handle->get(), name.c_str(), &oid, 0, nullptr);
    if (rc == 0) {
      git_reference_free(ref);
      return name;
    }
    if (rc != GIT_EEXISTS) return fail(gitError(rc));
  }
  return fail(errorf("could not name a backup for {}", quote(branchRef)));
}

// Undoes what was set up before the branch moved. It is also called when only some of these steps
// were done, and its own failures are ignored because the caller reports the error that led here.
void HistoryLayer::abandonPruneAttempt(GitRepo& repo, const PrunePlan& plan, const std::string& pendingRef,
                                  const std::string& backupRef) {
  (void)removeRef(repo, pendingRef);
  (void)removeRef(repo, backupRef);
  (void)clearJournal(storeDir(), kJournalPrune);
  (void)forgetRewriteIntent(plan.ref, plan.newHead.hex());
}

// The lock is held from the first check to the end, so that writers taking the same lock cannot
// slip in between the checks and the switch.
std::pair<PruneResult, Status> HistoryLayer::applyPrunePlan(const Context&, PrunePlan& plan) {
  std::lock_guard w(writeMu_);
  // For failures before the switch: the result is empty because the branch still names the old
  // history. Later failures return the filled result along with the error.
  auto bad = [](Error e) { return std::pair<PruneResult, Status>{PruneResult{}, fail(std::move(e))}; };
  if (auto st = writable(); !st) return bad(st.error());
  if (auto st = refreshRepository(); !st) {
    // A store without a repository is let through here, so that the test below answers it as a
    // path without versions.
    if (!st.error().is(kNoRepository)) return bad(st.error());
  }
  auto repo = Repository();
  if (!repo) return bad(wrapf(Error(kNoVersionsYet), "{}: {}", kNoVersionsYet.text, quote(plan.path)));

  // 2. The branch must still be where planning saw it.
  auto now = readRef(*repo, plan.ref);
  if (!now)
    return bad(wrapf(Error(kNewerElsewhere), "the versions of {} changed while the removal was being prepared: {}",
                     quote(plan.path), kNewerElsewhere.text));
  // Most often a version this device saved meanwhile: the removal is worth
  // trying again, and fetching would not help.
  if (!*now || **now != plan.oldHead)
    return bad(wrapf(Error(kNewerElsewhere), "{}: {} gained a version while the removal was being prepared; try again",
                     kNewerElsewhere.text, quote(plan.path))
                   .addKind(kPruneRaced));

  // 3. Nothing to be removed may have been pinned meanwhile.
  HashSet removed;
  for (const auto& v : plan.versions)
    if (!plan.keep.count(v.commit.hash)) removed.insert(v.commit.hash.hex());
  if (plan.respectPins) {
    HashSet pinned = pinnedSnapshot();
    for (const auto& h : removed)
      if (pinned.count(h))
        return bad(wrapf(Error(kNewerElsewhere), "{}: {} was pinned while the removal was being prepared; try again",
                         kNewerElsewhere.text, quote(plan.path)));
  }

  // 4. The new chain.
  auto chain = buildPrunedChain(*repo, plan.versions, plan.keep);
  if (!chain) return bad(chain.error());
  // The journal record and abandonPruneAttempt read the new head from the plan, so it must be set
  // before either is used.
  plan.newHead = chain->newHead;
  PruneResult result = plan.result;
  result.newHead = plan.newHead.hex();
  crashPoint("prune-rebuilt");

  // 5. The pending ref keeps the new chain reachable until the branch names it.
  std::string n = branchNameOfRef(plan.ref);
  std::string pendingRef = std::string(kPendingRefPrefix) + n;
  if (auto st = setRef(*repo, pendingRef, plan.newHead); !st) return bad(st.error());
  crashPoint("prune-pending-ref");

  // 6. The backup of the old head.
  auto backup = writePruneBackup(*repo, plan.ref, plan.oldHead);
  // Only the pending ref exists at this point, so it is all that has to be taken back.
  if (!backup) {
    (void)removeRef(*repo, pendingRef);
    return bad(backup.error());
  }
  result.backupRef = *backup;
  crashPoint("prune-backup");

  // 7.-9. Journal, intents, switch; a failure puts everything back.
  if (auto st = writeJournal(storeDir(), kJournalPrune, dumpJSON(pruneJournalRecord(plan, *chain, removed))); !st) {
    abandonPruneAttempt(*repo, plan, pendingRef, *backup);
    return bad(st.error());
  }
  crashPoint("prune-journal");
  // The journal is already on disk, so a crash from here on is carried forward by recoverPrune,
  // which records the same intent again.
  if (auto st = recordRewriteIntent(plan.path, plan.oldHead, plan.newHead); !st) {
    abandonPruneAttempt(*repo, plan, pendingRef, *backup);
    return bad(st.error());
  }
  crashPoint("prune-intents");
  // The switch itself: once this succeeds the removal stands, and nothing after it calls
  // abandonPruneAttempt.
  if (auto st = setRef(*repo, plan.ref, plan.newHead); !st) {
    abandonPruneAttempt(*repo, plan, pendingRef, *backup);
    return bad(st.error());
  }
  crashPoint("prune-branch");

  // Builds the error for a removal that took effect but left something undone. If dropping the
  // sync records fails, the method returns with the journal still in place, so recoverPrune can
  // repeat that step and the ones after it.
  auto partly = [&](const Error& cause) {
    return wrapf(Error(kSavedButState), "{}: {} removed, but: {}", kSavedButState.text, removed.size(),
                 cause.message())
        .absorbKinds(cause);
  };
  // 10. The sync records of the branch describe the old history.
  if (auto st = dropSyncRecords(plan.ref); !st) return {result, fail(partly(st.error()))};
  crashPoint("prune-sync");
  // 11.
  (void)removeRef(*repo, pendingRef);
  crashPoint("prune-pending-removed");
  // Pins and word counts move before the journal goes, so that a crash in
  // between leaves a journal whose recovery moves them (moving them twice
  // changes nothing).
  auto remapped = remapAndDropMeta(chain->remap, removed);
  crashPoint("prune-remapped");
  if (auto st = clearJournal(storeDir(), kJournalPrune); !st) return {result, fail(st.error())};
  crashPoint("prune-journal-cleared");
  if (!remapped) return {result, fail(partly(remapped.error()))};
  return {result, {}};
}

// --- recovery --------------------------------------------------------------------

Status recoverPrune(const std::string& storeDir) {
  auto text = readJournal(storeDir, kJournalPrune);
  if (!text) {
    if (text.error().is(kNotExist)) return {};
    return fail(text.error());
  }
  auto doc = parseJSON(*text);
  // Gives the empty text for a document that did not parse, a missing member or one of another
  // type, so a single test below covers every form of damage.
  auto str = [&](const char* key) {
    if (!doc || !doc->is_object()) return std::string();
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string path = str("path"), ref = str("ref");
  auto oldHead = Hash::fromHex(str("oldHead"));
  auto newHead = Hash::fromHex(str("newHead"));
  // Without the ref and both heads there is nothing to continue from, so the journal is dropped
  // instead of failing at each recovery. The path is not required; it serves the intent and the
  // error text.
  if (!doc || !doc->is_object() || ref.empty() || !oldHead || !newHead) return clearJournal(storeDir, kJournalPrune);

  auto svc = ServiceBase::recoveryInstanceAs<HistoryLayer>(storeDir);
  std::lock_guard w(svc->writeMutex());
  if (auto st = svc->refreshRepository(); !st) {
    if (st.error().is(kNoRepository)) return clearJournal(storeDir, kJournalPrune);
    return st;
  }
  auto repo = svc->Repository();
  if (!repo) return clearJournal(storeDir, kJournalPrune);
  auto at = readRef(*repo, ref);
  if (!at) return fail(at.error());
  if (!*at) return clearJournal(storeDir, kJournalPrune);
  std::string pendingRef = std::string(kPendingRefPrefix) + branchNameOfRef(ref);
  // The branch tells how far the removal came. At the new head the switch was done and only the
  // later steps remain; at the old head the switch is still to be made; anywhere else the journal
  // no longer fits the branch and is dropped.
  if (**at != *newHead) {
    if (**at != *oldHead) return clearJournal(storeDir, kJournalPrune);
    // The new head must be readable before the branch is pointed at it, otherwise the path would
    // lose its history. If it is not, the branch stays at the old head and the intent, the pending
    // ref and the journal are cleared.
    if (auto c = loadCommit(*repo, *newHead); !c) {
      (void)svc->forgetRewriteIntent(ref, newHead->hex());
      (void)removeRef(*repo, pendingRef);
      if (auto st = clearJournal(storeDir, kJournalPrune); !st) return st;
      return fail(c.error().rewrap(
          fmt::format("the removal of {} was never finished and its rewritten history is gone, so nothing was "
                      "applied: {}",
                      quote(path), c.error().message())));
    }
    if (auto st = setRef(*repo, ref, *newHead); !st) return st;
  }
  // From here every step is run again, whichever of them were done before the interruption. A
  // failure returns with the journal in place, so the next recovery starts over.
  if (auto st = svc->recordRewriteIntent(path, *oldHead, *newHead); !st) return st;
  if (auto st = svc->dropSyncRecords(ref); !st) return st;
  // Entries that are not text are skipped. Versions whose hash did not change are absent from the
  // map, as pruneJournalRecord leaves them out.
  HashRemap remap;
  HashSet removed;
  if (auto it = doc->find("remap"); it != doc->end() && it->is_object())
    for (const auto& [a, b] : it->items())
      if (b.is_string()) remap[a] = b.get<std::string>();
  if (auto it = doc->find("removed"); it != doc->end() && it->is_array())
    for (const auto& h : *it)
      if (h.is_string()) removed.insert(h.get<std::string>());
  if (auto st = svc->remapAndDropMeta(remap, removed); !st) return st;
  (void)removeRef(*repo, pendingRef);
  // Cleared last: as long as the journal exists, an interrupted recovery can be repeated.
  return clearJournal(storeDir, kJournalPrune);
}

}  // namespace quorvel::versions
