#include "internal/versions/store/statcache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"

namespace quorvel::versions {

bool FileStat::regular() const { return S_ISREG(mode); }

Result<FileStat> statFollow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError(errno, "stat " + path));
  FileStat out;
  out.size = st.st_size;
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.mode = st.st_mode;
  return out;
}

StatCache::Slot StatCache::slotOf(CacheEntry e) {
  Slot s;
  if (auto h = Hash::fromHex(e.Hash)) {
    s.hash = *h;
    s.hashValid = true;
  }
  s.entry = std::move(e);
  return s;
}

std::pair<bool, Hash> StatCache::lookup(const std::string& rel, const FileStat& st,
                                        const std::function<bool(const Hash&)>& hasBlob) const {
  Hash h;
  int64_t mtime = 0;
  {
    std::shared_lock lk(mu_);
    auto it = entries_.find(rel);
    if (it == entries_.end()) return {false, Hash{}};
    const Slot& s = it->second;
    if (st.size != s.entry.Size || st.mtimeNs != s.entry.Mtime || !s.hashValid) return {false, Hash{}};
    h = s.hash;
    mtime = s.entry.Mtime;
  }
  auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(mtime)));
  if (!(modified + std::chrono::seconds(2) < now())) return {false, Hash{}};
  if (!hasBlob(h)) return {false, Hash{}};
  return {true, h};
}

void StatCache::store(const std::string& rel, const FileStat& st, Clock::time_point readAt, const Hash& h) {
  Slot s;
  s.entry.Size = st.size;
  s.entry.Mtime = st.mtimeNs;
  s.entry.Mode = st.mode & 0777;
  s.entry.ReadAt = std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count();
  s.entry.Hash = h.hex();
  s.hash = h;
  s.hashValid = true;
  std::unique_lock lk(mu_);
  entries_[rel] = std::move(s);
}

std::map<std::string, CacheEntry> StatCache::entries() const {
  std::shared_lock lk(mu_);
  std::map<std::string, CacheEntry> out;
  for (const auto& [rel, s] : entries_) out.emplace(rel, s.entry);
  return out;
}

size_t StatCache::size() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

Status StatCache::save() const {
  // Written by hand around the entries: an ordered JSON object searches its
  // keys linearly, which a library of many files cannot afford.
  std::string text = R"({"entries":{)";
  {
    std::shared_lock lk(mu_);
    // In byte order of the paths, as the file has always been written.
    std::vector<const std::pair<const std::string, Slot>*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& kv : entries_) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    bool firstEntry = true;
    for (const auto* kv : sorted) {
      const std::string& rel = kv->first;
      const CacheEntry& e = kv->second.entry;
      OrderedJson v = OrderedJson::object();
      v["size"] = e.Size;
      v["mtime"] = e.Mtime;
      v["mode"] = e.Mode;
      v["readAt"] = e.ReadAt;
      v["hash"] = e.Hash;
      std::string key = dumpJSON(Json(rel)), value = dumpJSON(v);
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
    cache->entries_[rel] = StatCache::slotOf(std::move(e));
  }
  return cache;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  return replaceFileAtomic(path, bytes, ".quorvel-tmp-", 0600);
}

}  // namespace quorvel::versions
