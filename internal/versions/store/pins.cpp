/*
 * Keeps the pin and the word delta of versions in a JSON file of the store folder. Every change
 * loads the whole file, edits the record in memory and replaces the file, all under one lock, so
 * concurrent changes through the same layer do not overwrite each other. Snapshots take the same
 * lock and read the file anew. Pinning also takes the write lock, before the metadata lock, and
 * checks that the commit exists.
 */
#include "internal/versions/store/pins.h"

#include <git2.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/statcache.h"

namespace quorvel::versions {

bool isHashText(std::string_view text) { return Hash::fromHex(text).has_value(); }

std::string lowerHash(std::string_view text) {
  std::string out(text);
  // tolower() is undefined for negative values, which a plain char may have, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Status OpinionStore::save() const {
  Json members = Json::object();
  for (const auto& [name, m] : meta) {
    // A record with nothing to say is left out, so it disappears from the file with the next save.
    if (m.empty()) continue;
    Json one = Json::object();
    if (m.pinned) one["pinned"] = true;
    if (m.words != 0) one["words"] = m.words;
    members[name] = std::move(one);
  }
  Json doc = Json::object();
  doc["meta"] = std::move(members);
  return writeFileAtomic(file, dumpJSON(doc));
}

OpinionStore loadMeta(const std::string& storeDir) {
  OpinionStore s;
  s.file = storeDir + "/" + std::string(kMetaFileName);
  auto text = readFile(s.file);
  if (!text) return s;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return s;
  auto it = doc->find("meta");
  if (it == doc->end() || !it->is_object()) return s;
  for (const auto& [name, v] : it->items()) {
    if (!v.is_object()) continue;
    VersionMeta m;
    // A value of the wrong type is ignored and the default stays, so one bad member does not cost
    // the others.
    if (auto p = v.find("pinned"); p != v.end() && p->is_boolean()) m.pinned = p->get<bool>();
    if (auto w = v.find("words"); w != v.end() && w->is_number_integer()) m.words = w->get<int64_t>();
    s.meta[name] = m;
  }
  return s;
}

// Runs `change` between load and save with the metadata lock held. `change` gets the whole record
// and returns nothing, so whatever can fail has to be checked before the call.
Status StoreLayer::mutateMeta(const std::function<void(OpinionStore&)>& change) {
  std::lock_guard lk(metaMu_);
  OpinionStore s = loadMeta(storeDir());
  change(s);
  return s.save();
}

namespace {

// True only for an object that is a commit; the hash of a tree or blob gives false, and so does a
// failure to borrow a handle.
bool pinsCommitExists(GitRepo& repo, const Hash& h) {
  auto handle = repo.borrow();
  if (!handle) return false;
  git_oid oid;
  std::memcpy(oid.id, h.bytes.data(), 20);
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, handle->get(), &oid, GIT_OBJECT_COMMIT) != 0) return false;
  git_object_free(obj);
  return true;
}

}  // namespace

Status StoreLayer::SetPinned(std::string_view hash, bool on) {
  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return st;
  auto repo = Repository();
  if (!repo) return fail(Error(kNoVersionsYet));
  auto h = Hash::fromHex(hash);
  if (!h || !pinsCommitExists(*repo, *h))
    return fail(wrapf(Error(kNoVersionsYet), "{}: {}", kNoVersionsYet.text, quote(hash)));
  // Filed in lower case like every other writer, so that pruning (which
  // compares lower-case hashes) keeps a version pinned in upper case.
  std::string key = h->hex();
  return mutateMeta([&](OpinionStore& s) {
    VersionMeta m;
    // The lower-case member is the starting point, and its word delta wins over one from another
    // spelling unless it is 0. The pin of the other spelling need not be carried over, because
    // `on` replaces it below.
    if (auto it = s.meta.find(key); it != s.meta.end()) m = it->second;
    // A member filed under another letter case by an older build folds in.
    for (auto it = s.meta.begin(); it != s.meta.end();) {
      if (it->first != key && lowerHash(it->first) == key) {
        m.words = m.words != 0 ? m.words : it->second.words;
        // erase() returns the next element, which keeps the loop valid while members are removed.
        it = s.meta.erase(it);
      } else {
        ++it;
      }
    }
    m.pinned = on;
    if (m.empty())
      s.meta.erase(key);
    else
      s.meta[key] = m;
  });
}

// Text that is not a hash is skipped and reported as success. An existing pin is kept, and a delta
// of 0 on an unpinned version removes the member.
Status StoreLayer::SetWords(const std::string& hash, int64_t words) {
  if (!isHashText(hash)) return {};
  return mutateMeta([&](OpinionStore& s) {
    VersionMeta m;
    if (auto it = s.meta.find(hash); it != s.meta.end()) m = it->second;
    m.words = words;
    if (m.empty())
      s.meta.erase(hash);
    else
      s.meta[hash] = m;
  });
}

HashSet StoreLayer::pinnedSnapshot() {
  std::lock_guard lk(metaMu_);
  HashSet out;
  for (const auto& [name, m] : loadMeta(storeDir()).meta)
    if (m.pinned) out.insert(name);
  return out;
}

std::map<std::string, VersionMeta> StoreLayer::metaSnapshot() {
  std::lock_guard lk(metaMu_);
  return loadMeta(storeDir()).meta;
}

Status StoreLayer::remapAndDropMeta(const HashRemap& remapIn, const HashSet& dropIn) {
  // With nothing to change, the file is neither read nor rewritten.
  if (remapIn.empty() && dropIn.empty()) return {};
  HashRemap remap;
  for (const auto& [a, b] : remapIn)
    if (isHashText(a) && isHashText(b)) remap[lowerHash(a)] = lowerHash(b);
  HashSet drop;
  for (const auto& d : dropIn)
    if (isHashText(d)) drop.insert(lowerHash(d));
  return mutateMeta([&](OpinionStore& s) {
    // The result goes into a new map, so each member is renamed at most once: with a->b and b->c,
    // what was filed under a ends under b and not under c.
    std::map<std::string, VersionMeta> out;
    for (const auto& [name, m] : s.meta) {
      // Members whose name is not a hash pass through untouched.
      if (!isHashText(name)) {
        out[name] = m;
        continue;
      }
      std::string h = lowerHash(name);
      // Dropping is tested before renaming, so a version listed in both is dropped.
      if (drop.count(h)) continue;
      auto it = remap.find(h);
      if (it != remap.end() && it->second != h)
        out[it->second] = m;
      else
        out[name] = m;
    }
    s.meta = std::move(out);
  });
}

}  // namespace quorvel::versions
