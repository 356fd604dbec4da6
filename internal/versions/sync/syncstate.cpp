/*
 * Keeps the sync records, one per pair of ref and remote, in a JSON document in the store
 * directory, and estimates how many bytes of a path the store does not hold yet. A change to the
 * records loads the whole document, edits it in memory and writes it all back, so load, edit and
 * save belong under one hold of syncMu_, or a concurrent change would be lost. The estimate leaves
 * the records alone: it walks the disk and asks the stat cache about each file it does not skip.
 */
#include "internal/versions/sync/syncstate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/library/paths.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/statcache.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

// The match is exact, so an empty or differently cased state is refused. SyncStore::set relies on
// this; loadSync does not check states.
bool validSyncState(std::string_view s) {
  static constexpr std::string_view states[] = {"ahead",      "equal",       "behind",      "diverged",
                                                "unrelated",  "local_only",  "up_to_date",  "remote_only",
                                                "rewritten_same_content"};
  return std::find(std::begin(states), std::end(states), s) != std::end(states);
}

Status SyncStore::save() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : records) {
    OrderedJson j = OrderedJson::object();
    // An absent path is read back by loadSync as an empty one, which SyncStates then fills in from
    // the ref where it can.
    if (!r.Path.empty()) j["path"] = r.Path;
    j["ref"] = r.Ref;
    j["remote"] = r.Remote;
    j["head"] = r.Head;
    j["state"] = r.State;
    j["fetchedAt"] = formatTimeUTC(r.FetchedAt);
    list.push_back(std::move(j));
  }
  OrderedJson doc = OrderedJson::object();
  doc["records"] = std::move(list);
  return writeFileAtomic(file, dumpJSON(doc));
}

void SyncStore::set(const std::string& path, const std::string& ref, const std::string& remote,
                    const std::string& head, const std::string& state, TimePoint at) {
  // A bad state or head is dropped silently and leaves the existing record as it was.
  if (!validSyncState(state) || !Hash::fromHex(head)) return;
  SyncRecord rec{path, ref, remote, head, state, at};
  for (auto& r : records) {
    // Ref and remote are the key; the path is not, so a new path replaces the old one in the same
    // record.
    if (r.Ref == ref && r.Remote == remote) {
      r = std::move(rec);
      return;
    }
  }
  records.push_back(std::move(rec));
}

// Forgets the records of `ref`, on whichever remote, whose head is `newHead` or one of `merged`.
// With merged {A} and newHead B, records at A and B go and one at C stays. The result tells the
// caller whether there is anything to save.
bool SyncStore::reconcile(const std::string& ref, const std::vector<Hash>& merged, const Hash& newHead) {
  std::vector<std::string> drop;
  if (!newHead.isZero()) drop.push_back(newHead.hex());
  for (const auto& m : merged) drop.push_back(m.hex());
  size_t before = records.size();
  std::erase_if(records, [&](const SyncRecord& r) {
    return r.Ref == ref && std::find(drop.begin(), drop.end(), r.Head) != drop.end();
  });
  return records.size() != before;
}

SyncStore loadSync(const std::string& storeDir) {
  SyncStore s;
  s.file = storeDir + "/" + std::string(kSyncFileName);
  auto text = readFile(s.file);
  // A missing or malformed document gives an empty store, with `file` already set so that save()
  // still knows where to write.
  if (!text) return s;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return s;
  auto it = doc->find("records");
  if (it == doc->end() || !it->is_array()) return s;
  auto str = [](const Json& j, const char* key) {
    auto f = j.find(key);
    return f != j.end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  for (const auto& j : *it) {
    if (!j.is_object()) continue;
    SyncRecord r{str(j, "path"), str(j, "ref"), str(j, "remote"), str(j, "head"), str(j, "state"), {}};
    // A time that does not parse leaves the default one and keeps the record.
    if (auto t = parseTime(str(j, "fetchedAt"))) r.FetchedAt = *t;
    s.records.push_back(std::move(r));
  }
  return s;
}

std::vector<SyncRecordView> SyncLayer::syncRecordsForSave() {
  std::vector<SyncRecordView> out;
  for (const auto& r : loadSync(storeDir()).records) out.push_back({r.Ref, r.Remote, r.Head, r.State});
  return out;
}

Status SyncLayer::reconcileSyncAfterSave(const SavePlan& plan, const Hash& newHead) {
  // syncMu_ is held by the caller.
  SyncStore s = loadSync(storeDir());
  if (!s.reconcile(plan.ref, plan.pending, newHead)) return {};
  return s.save();
}

// ---- size estimate ----------------------------------------------------------

namespace {

struct EstimateWalk {
  SyncLayer& svc;
  StatCache& cache;
  Exclusion excl;
  int64_t total = 0;

  // Adds the file's size unless the stat cache knows its content.
  void addFile(const std::string& rel, const struct stat& st) {
    FileStat fs = fileStatOf(st);
    auto [hit, hash] = cache.lookup(rel, fs, [&](const Hash& h) { return svc.hasBlob(h); });
    (void)hash;
    // With files of 100 and 40 bytes and a hit on the first, the total is 40.
    if (!hit) total += fs.size;
  }

  Status dir(const std::string& abs, const std::string& rel) {
    auto names = sortedDirNames(abs);
    if (!names) return fail(names.error());
    for (const auto& n : *names) {
      if (!versionableName(n)) continue;
      std::string childRel = rel + "/" + n, childAbs = abs + "/" + n;
      // Checked before descending, so nothing below an excluded folder is visited.
      if (excl.covers(childRel)) continue;
      struct stat st {};
      // lstat does not follow links, so a link is neither folder nor regular file and adds
      // nothing. An entry that vanished since the listing is skipped, while a folder that cannot
      // be listed ends the estimate.
      if (::lstat(childAbs.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (auto r = dir(childAbs, childRel); !r) return r;
      } else if (S_ISREG(st.st_mode)) {
        addFile(childRel, st);
      }
    }
    return {};
  }
};

}  // namespace

Result<int64_t> SyncLayer::Estimate(std::string_view path, std::string_view kind, const Rules& rulesIn) {
  if (auto r = library::ResolveMutationPath(root_, path); !r) return fail(r.error());
  if (kind != kKindFile && kind != kKindDir)
    return fail(Error(kUnknownPathKind).rewrap("unknown path kind " + quote(kind)));
  if (!rulesIn.Path.empty() && rulesIn.Path != path)
    return fail(Error(kExclusionRelative)
                    .rewrap(fmt::format("{}: rules name {}, path is {}", kExclusionRelative.text, quote(rulesIn.Path),
                                        quote(path))));
  if (auto st = rulesIn.wireSafe(); !st) return fail(st.error());
  if (auto st = writable(); !st) return fail(st.error());
  auto abs = library::ResolveLibraryPath(root_, path);
  if (!abs) return fail(abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return fail(sysError(errno, "stat " + *abs));
  std::string p(path);
  if (kind == kKindFile && !S_ISREG(st.st_mode)) return fail(Error(p + " is not a file"));
  if (kind == kKindDir && !S_ISDIR(st.st_mode)) return fail(Error(p + " is not a folder"));
  auto cache = cacheFor();
  Rules rules = rulesIn;
  // Rules may come without a path; they get this one before they are compiled.
  rules.Path = p;
  EstimateWalk walk{*this, *cache, rules.compile()};
  // A single file is counted without asking the exclusions.
  if (kind == kKindFile) {
    walk.addFile(p, st);
    return walk.total;
  }
  if (auto r = walk.dir(*abs, p); !r) return fail(r.error());
  return walk.total;
}

// Drops the ref's records for every remote. It takes syncMu_ itself, unlike
// reconcileSyncAfterSave.
Status SyncLayer::dropSyncRecords(const std::string& ref) {
  std::lock_guard lk(syncMu_);
  SyncStore s = loadSync(storeDir());
  size_t before = s.records.size();
  std::erase_if(s.records, [&](const SyncRecord& r) { return r.Ref == ref; });
  if (s.records.size() == before) return {};
  return s.save();
}

}  // namespace quorvel::versions
