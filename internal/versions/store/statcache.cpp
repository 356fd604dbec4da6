#include "internal/versions/store/statcache.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "internal/docencoding/docencoding.h"

namespace quorvel::versions {

bool FileStat::regular() const { return S_ISREG(mode); }

bool FileStat::sameAs(const FileStat& o) const {
  return size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs && ino == o.ino && dev == o.dev &&
         (mode & 0777) == (o.mode & 0777);
}

FileStat fileStatOf(const struct stat& st) {
  FileStat out;
  out.size = st.st_size;
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.mode = st.st_mode;
  return out;
}

Result<FileStat> statFollow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError(errno, "stat " + path));
  return fileStatOf(st);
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

namespace {

constexpr int64_t kSecondNs = 1000000000;

// The kernel stamps a change from its coarse clock, which lags the real one
// by up to a tick: a change made just after a read can carry a time up to a
// tick before it, whatever the file system keeps of that time.
int64_t kernelTickNs() {
  static const int64_t ns = [] {
    struct timespec tick {};
    int64_t t = ::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0 ? tick.tv_sec * kSecondNs + tick.tv_nsec : 0;
    if (t <= 0 || t > 100000000) t = 10000000;  // a tick of HZ=100 when the clock does not say
    return t;
  }();
  return ns;
}

// Where times carry fractions of a second: the tick, and exFAT keeps them
// to 10 ms, both together.
int64_t fineResolutionNs() { return kernelTickNs() + 10000000; }

bool timesHaveFraction(const FileStat& st) { return st.mtimeNs % kSecondNs != 0 || st.ctimeNs % kSecondNs != 0; }

// File systems whose times are either kept to two seconds (FAT) or stamped
// by another machine's clock (network shares, FUSE): two seconds.
bool coarseFileSystem(const std::string& abs) {
  struct statfs fs {};
  if (::statfs(abs.c_str(), &fs) != 0) return true;  // unknown: the cautious answer
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0x4d44:      // FAT (msdos, vfat)
    case 0x6969:      // NFS
    case 0x517b:      // SMB
    case 0xff534d42:  // CIFS
    case 0xfe534d42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
      return true;
    default:
      return false;
  }
}

}  // namespace

std::chrono::nanoseconds StatCache::resolution(const std::string& rel, const FileStat& st) const {
  const bool fraction = timesHaveFraction(st);
  auto pick = [&](const DeviceTimes& d) {
    // Whole seconds (two on FAT) are cut from the lagging clock's time: the
    // second before may be kept for a change made just after a read.
    if (d.coarse) return std::chrono::nanoseconds(2 * kSecondNs + kernelTickNs());
    return std::chrono::nanoseconds(d.fraction || fraction ? fineResolutionNs() : kSecondNs + kernelTickNs());
  };
  {
    std::shared_lock lk(devMu_);
    auto it = devices_.find(st.dev);
    if (it != devices_.end() && (it->second.fraction || !fraction)) return pick(it->second);
  }
  std::unique_lock lk(devMu_);
  auto it = devices_.find(st.dev);
  if (it == devices_.end()) {
    DeviceTimes d;
    // Without a library folder the file system cannot be asked: cautious.
    d.coarse = root_.empty() || coarseFileSystem(root_ + "/" + rel);
    it = devices_.emplace(st.dev, d).first;
  }
  it->second.fraction = it->second.fraction || fraction;
  return pick(it->second);
}

bool StatCache::settledNs(const std::string& rel, const FileStat& st, int64_t readAtNs) const {
  const int64_t changed = std::max(st.mtimeNs, st.ctimeNs);
  return changed + resolution(rel, st).count() < readAtNs;
}

bool StatCache::settled(const std::string& rel, const FileStat& st, Clock::time_point readAt) const {
  return settledNs(rel, st, std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count());
}

namespace {

bool entryMatches(const CacheEntry& e, const FileStat& st) {
  return e.Complete && st.size == e.Size && st.mtimeNs == e.Mtime && st.ctimeNs == e.Ctime && st.ino == e.Ino &&
         st.dev == e.Dev && (st.mode & 0777) == e.Mode;
}

}  // namespace

std::pair<bool, Hash> StatCache::lookup(const std::string& rel, const FileStat& st,
                                        const std::function<bool(const Hash&)>& hasBlob) const {
  Hash h;
  int64_t readAt = 0;
  {
    std::shared_lock lk(mu_);
    auto it = entries_.find(rel);
    if (it == entries_.end()) return {false, Hash{}};
    const Slot& s = it->second;
    if (!s.hashValid || !entryMatches(s.entry, st)) return {false, Hash{}};
    h = s.hash;
    readAt = s.entry.ReadAt;
  }
  if (!settledNs(rel, st, readAt)) return {false, Hash{}};
  if (!hasBlob(h)) return {false, Hash{}};
  return {true, h};
}

std::optional<Hash> StatCache::recorded(const std::string& rel, const FileStat& st) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(rel);
  if (it == entries_.end() || !it->second.hashValid || !entryMatches(it->second.entry, st)) return std::nullopt;
  return it->second.hash;
}

void StatCache::store(const std::string& rel, const FileStat& st, Clock::time_point readAt, const Hash& h) {
  Slot s;
  s.entry.Size = st.size;
  s.entry.Mtime = st.mtimeNs;
  s.entry.Ctime = st.ctimeNs;
  s.entry.Ino = st.ino;
  s.entry.Dev = st.dev;
  s.entry.Mode = st.mode & 0777;
  s.entry.ReadAt = std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count();
  s.entry.Hash = h.hex();
  s.entry.Complete = true;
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

namespace {

// A string JSON may carry between quotes as it is: valid UTF-8 without a
// quote, a backslash or a control character. Anything else goes through the
// JSON library's escaping.
bool plainJSONString(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return docencoding::validUTF8(s);
}

bool appendJSONString(std::string& out, const std::string& s) {
  if (plainJSONString(s)) {
    out += '"';
    out += s;
    out += '"';
    return true;
  }
  std::string escaped = dumpJSON(Json(s));
  out += escaped;
  return !escaped.empty();
}

template <typename Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Reads the text exactly as save() writes it, which is every cache file the
// program made: no spaces, the entry keys in their written order, integers,
// strings without escapes. Anything else answers false and the general JSON
// parser reads the file instead, so a file is never read differently from
// what it says. Parsing 2,000 entries this way costs a fraction of building
// the JSON document, which a fresh process pays before its first version.
class CompactCacheReader {
 public:
  explicit CompactCacheReader(std::string_view text) : s_(text) {}

  bool read(const std::function<void(std::string, CacheEntry)>& add) {
    if (!lit(R"({"entries":{)")) return false;
    if (lit("}")) return lit("}") && pos_ == s_.size();
    for (;;) {
      std::string_view rel, hash;
      CacheEntry e;
      if (!str(rel) || !lit(R"(:{"size":)") || !num(e.Size) || !lit(R"(,"mtime":)") || !num(e.Mtime) ||
          !lit(R"(,"ctime":)") || !num(e.Ctime) || !lit(R"(,"ino":)") || !num(e.Ino) || !lit(R"(,"dev":)") ||
          !num(e.Dev) || !lit(R"(,"mode":)"))
        return false;
      int64_t mode = 0;
      if (!num(mode) || !lit(R"(,"readAt":)") || !num(e.ReadAt) || !lit(R"(,"hash":)") || !str(hash) || !lit("}"))
        return false;
      // As the JSON library converts an integer to the field's type.
      e.Mode = static_cast<uint32_t>(mode);
      e.Hash = std::string(hash);
      e.Complete = true;
      entries_.emplace_back(std::string(rel), std::move(e));
      if (lit(",")) continue;
      if (!lit("}}") || pos_ != s_.size()) return false;
      break;
    }
    for (auto& [rel, e] : entries_) add(std::move(rel), std::move(e));
    return true;
  }

 private:
  bool lit(std::string_view t) {
    if (s_.substr(pos_, t.size()) != t) return false;
    pos_ += t.size();
    return true;
  }
  bool str(std::string_view& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    size_t end = s_.find('"', pos_ + 1);
    if (end == std::string_view::npos) return false;
    std::string_view body = s_.substr(pos_ + 1, end - pos_ - 1);
    if (!plainJSONString(body)) return false;  // escapes and bad bytes: the general parser decides
    out = body;
    pos_ = end + 1;
    return true;
  }
  template <typename Int>
  bool num(Int& out) {
    const char* first = s_.data() + pos_;
    const char* last = s_.data() + s_.size();
    // JSON has no leading zeros, which from_chars would take.
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    if (digits == last || (*digits == '0' && digits + 1 != last && std::isdigit(static_cast<unsigned char>(digits[1]))))
      return false;
    auto r = std::from_chars(first, last, out);
    if (r.ec != std::errc() || r.ptr == first) return false;
    if (r.ptr != last && (*r.ptr == '.' || *r.ptr == 'e' || *r.ptr == 'E')) return false;
    pos_ += static_cast<size_t>(r.ptr - first);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<std::pair<std::string, CacheEntry>> entries_;
};

}  // namespace

Status StatCache::save() const {
  // Written by hand around the entries: an ordered JSON object searches its
  // keys linearly, and a document per entry costs more than the bytes.
  std::string text = R"({"entries":{)";
  {
    std::shared_lock lk(mu_);
    // In byte order of the paths, as the file has always been written.
    std::vector<const std::pair<const std::string, Slot>*> sorted;
    sorted.reserve(entries_.size());
    // An older build's entries are never trusted: they are not carried on.
    for (const auto& kv : entries_)
      if (kv.second.entry.Complete) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    text.reserve(text.size() + sorted.size() * 180);
    bool firstEntry = true;
    for (const auto* kv : sorted) {
      const CacheEntry& e = kv->second.entry;
      if (!firstEntry) text += ',';
      firstEntry = false;
      if (!appendJSONString(text, kv->first)) return fail(Error("encode stat cache"));
      text += R"(:{"size":)";
      appendInt(text, e.Size);
      text += R"(,"mtime":)";
      appendInt(text, e.Mtime);
      text += R"(,"ctime":)";
      appendInt(text, e.Ctime);
      text += R"(,"ino":)";
      appendInt(text, e.Ino);
      text += R"(,"dev":)";
      appendInt(text, e.Dev);
      text += R"(,"mode":)";
      appendInt(text, e.Mode);
      text += R"(,"readAt":)";
      appendInt(text, e.ReadAt);
      text += R"(,"hash":)";
      if (!appendJSONString(text, e.Hash)) return fail(Error("encode stat cache"));
      text += '}';
    }
  }
  text += "}}";
  return writeFileAtomic(path_, text);
}

std::shared_ptr<StatCache> loadCache(const std::string& storeDir) {
  // The store folder is the library's `.git`: the entries' paths start from
  // its parent.
  auto slash = storeDir.rfind('/');
  auto cache = std::make_shared<StatCache>(storeDir + "/" + std::string(kCacheFileName),
                                           slash == std::string::npos ? std::string(".") : storeDir.substr(0, slash));
  auto text = readFile(cache->path_);
  if (!text) return cache;
  CompactCacheReader fast(*text);
  if (fast.read([&](std::string rel, CacheEntry e) { cache->entries_[std::move(rel)] = StatCache::slotOf(std::move(e)); }))
    return cache;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return cache;
  auto it = doc->find("entries");
  if (it == doc->end() || !it->is_object()) return cache;
  for (auto& [rel, v] : it->items()) {
    if (!v.is_object()) continue;
    CacheEntry e;
    bool complete = true;
    auto num = [&](const char* key, auto& field) {
      using Field = std::remove_reference_t<decltype(field)>;
      auto f = v.find(key);
      if (f != v.end() && f->is_number_integer() && (std::is_signed_v<Field> || f->is_number_unsigned()))
        field = f->template get<Field>();
      else
        complete = false;
    };
    num("size", e.Size);
    num("mtime", e.Mtime);
    num("ctime", e.Ctime);
    num("ino", e.Ino);
    num("dev", e.Dev);
    num("mode", e.Mode);
    num("readAt", e.ReadAt);
    auto h = v.find("hash");
    if (h != v.end() && h->is_string())
      e.Hash = h->get<std::string>();
    else
      complete = false;
    e.Complete = complete;
    cache->entries_[rel] = StatCache::slotOf(std::move(e));
  }
  return cache;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  return replaceFileAtomic(path, bytes, ".quorvel-tmp-", 0600);
}

}  // namespace quorvel::versions
