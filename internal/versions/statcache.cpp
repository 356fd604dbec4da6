/*
 * Remembers a file's content hash beside the size and modification time it had, so that an
 * unchanged file need not be hashed again. loadCache fills the map from disk, lookup checks an
 * entry against a fresh FileStat, store replaces an entry and save writes the map back. The mutex
 * guards the map only: the disk write and the hasBlob callback run outside it.
 */
#include "internal/versions/statcache.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"

namespace quorvel::versions {

bool FileStat::regular() const { return S_ISREG(mode); }

Result<FileStat> statFollow(const std::string& path) {
  struct stat st {};
  // A symbolic link is followed, so it yields its target's size, time and mode; a dangling one
  // fails.
  if (::stat(path.c_str(), &st) != 0) return fail(sysError(errno, "stat " + path));
  FileStat out;
  out.size = st.st_size;
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.mode = st.st_mode;
  return out;
}

std::pair<bool, Hash> StatCache::lookup(const std::string& rel, const FileStat& st,
                                        const std::function<bool(const Hash&)>& hasBlob) const {
  CacheEntry e;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(rel);
    if (it == entries_.end()) return {false, Hash{}};
    e = it->second;
  }
  if (st.size != e.Size || st.mtimeNs != e.Mtime) return {false, Hash{}};
  auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(e.Mtime)));
  // An entry counts only when its file was last changed more than two seconds ago, since a second
  // write within one timestamp step could leave size and time as they were. With a modification
  // time of 10 s, a lookup at 12 s misses and one at 12.1 s may hit.
  if (!(modified + std::chrono::seconds(2) < now())) return {false, Hash{}};
  auto h = Hash::fromHex(e.Hash);
  if (!h || !hasBlob(*h)) return {false, Hash{}};
  return {true, *h};
}

void StatCache::store(const std::string& rel, const FileStat& st, Clock::time_point readAt, const Hash& h) {
  CacheEntry e;
  e.Size = st.size;
  e.Mtime = st.mtimeNs;
  // Only the permission bits are kept, so 0100644 becomes 0644; lookup does not compare them.
  e.Mode = st.mode & 0777;
  e.ReadAt = std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count();
  e.Hash = h.hex();
  std::lock_guard lk(mu_);
  entries_[rel] = std::move(e);
}

std::map<std::string, CacheEntry> StatCache::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

size_t StatCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

Status StatCache::save() const {
  // Written by hand around the entries: an ordered JSON object searches its
  // keys linearly, which a library of many files cannot afford.
  std::string text = R"({"entries":{)";
  {
    std::lock_guard lk(mu_);
    bool firstEntry = true;
    for (const auto& [rel, e] : entries_) {
      OrderedJson v = OrderedJson::object();
      v["size"] = e.Size;
      v["mtime"] = e.Mtime;
      v["mode"] = e.Mode;
      v["readAt"] = e.ReadAt;
      v["hash"] = e.Hash;
      std::string key = dumpJSON(Json(rel)), value = dumpJSON(v);
      // One entry that cannot be encoded ends the save before the file on disk is touched.
      if (key.empty() || value.empty()) return fail(Error("encode stat cache"));
      if (!firstEntry) text += ",";
      firstEntry = false;
      text += key + ":" + value;
    }
  }
  text += "}}";
  return writeFileAtomic(path_, text);
}

std::shared_ptr<StatCache> loadCache(const std::string& storeDir) {
  auto cache = std::make_shared<StatCache>(storeDir + "/" + std::string(kCacheFileName));
  auto text = readFile(cache->path_);
  // A cache that cannot be read or has another shape loads as empty: the cost is hashing again,
  // not a failure.
  if (!text) return cache;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return cache;
  auto it = doc->find("entries");
  if (it == doc->end() || !it->is_object()) return cache;
  for (auto& [rel, v] : it->items()) {
    if (!v.is_object()) continue;
    CacheEntry e;
    auto num = [&](const char* key, auto& field) {
      auto f = v.find(key);
      if (f != v.end() && f->is_number_integer()) field = f->template get<std::remove_reference_t<decltype(field)>>();
    };
    num("size", e.Size);
    num("mtime", e.Mtime);
    num("mode", e.Mode);
    num("readAt", e.ReadAt);
    auto h = v.find("hash");
    if (h != v.end() && h->is_string()) e.Hash = h->get<std::string>();
    cache->entries_[rel] = std::move(e);
  }
  return cache;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  return replaceFileAtomic(path, bytes, ".quorvel-tmp-", 0600);
}

}  // namespace quorvel::versions
