#include "internal/versions/history/repack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <git2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/files.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/store/blobstream.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/packwrite.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/history/layer.h"

namespace quorvel::versions {

namespace {

constexpr std::string_view kRepackDirPrefix = ".quorvel-tmp-repack-";

struct NewPack {
  std::string packPath, idxPath;  // temporary files
  Hash checksum;
  std::vector<IdxEntry> entries;
};

// Applies a git delta to `base`; none when the delta is malformed.
std::optional<std::string> applyDelta(std::string_view base, std::string_view delta) {
  size_t p = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    int shift = 0;
    while (p < delta.size()) {
      unsigned char c = static_cast<unsigned char>(delta[p++]);
      v |= uint64_t(c & 0x7f) << shift;
      shift += 7;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  uint64_t srcSize = 0, dstSize = 0;
  if (!varint(srcSize) || !varint(dstSize) || srcSize != base.size()) return std::nullopt;
  std::string out;
  out.reserve(dstSize);
  while (p < delta.size()) {
    unsigned char cmd = static_cast<unsigned char>(delta[p++]);
    if (cmd & 0x80) {
      uint64_t off = 0, size = 0;
      for (int b = 0; b < 4; ++b)
        if (cmd & (1 << b)) {
          if (p >= delta.size()) return std::nullopt;
          off |= uint64_t(static_cast<unsigned char>(delta[p++])) << (8 * b);
        }
      for (int b = 0; b < 3; ++b)
        if (cmd & (0x10 << b)) {
          if (p >= delta.size()) return std::nullopt;
          size |= uint64_t(static_cast<unsigned char>(delta[p++])) << (8 * b);
        }
      if (size == 0) size = 0x10000;
      if (off + size > base.size()) return std::nullopt;
      out.append(base.substr(off, size));
    } else if (cmd) {
      if (p + cmd > delta.size()) return std::nullopt;
      out.append(delta.substr(p, cmd));
      p += cmd;
    } else {
      return std::nullopt;
    }
  }
  if (out.size() != dstSize) return std::nullopt;
  return out;
}

const char* packTypeName(int type) {
  switch (type) {
    case 1: return "commit";
    case 2: return "tree";
    case 3: return "blob";
    case 4: return "tag";
  }
  return nullptr;
}

// Inflates the zlib stream at `p` (at most `avail` bytes) that must give
// `size` bytes; the bytes and the length of the compressed stream.
std::optional<std::pair<std::string, size_t>> inflateEntry(const unsigned char* p, size_t avail, uint64_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = static_cast<uInt>(std::min<size_t>(avail, UINT32_MAX));
  unsigned char sink;
  z.next_out = size ? reinterpret_cast<Bytef*>(out.data()) : &sink;
  z.avail_out = size ? static_cast<uInt>(size) : 1;
  int rc = inflate(&z, Z_FINISH);
  size_t used = z.total_in, made = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || made != size) return std::nullopt;
  return std::make_pair(std::move(out), used);
}

// Indexes a pack stream as the repository library wrote it, copying it
// entry by entry and turning every reference delta whose base came before it
// into an offset delta. Object names are computed here (deltas applied to
// their bases, kept in memory up to a limit and read from the store beyond
// it), so no second pass over a written pack is needed.
// The blobs in `whole` follow the stream's entries, each streamed from the
// store into one whole (never delta) entry.
Result<NewPack> indexStream(GitRepo& repo, const std::string& packIn, const std::string& dir,
                            const std::vector<Hash>& whole) {
  Mapped pack;
  if (auto st = mapFile(packIn, pack); !st) return fail(st.error());
  if (pack.size < 32 || std::memcmp(pack.data, "PACK", 4) != 0) return fail(Error(packIn + ": not a pack"));
  const uint32_t n = be32(pack.data + 8);
  auto borrowed = repo.borrow();
  if (!borrowed) return fail(borrowed.error());
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, borrowed->get()); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_odb, void (*)(git_odb*)> odbGuard(odb, git_odb_free);

  struct Known {
    int type;
    uint64_t newOffset;
  };
  std::unordered_map<Hash, Known, HashHasher> known;
  std::unordered_map<uint64_t, Hash> atOld;  // stream offset -> name
  std::unordered_map<Hash, std::string, HashHasher> contents;
  size_t cached = 0;
  constexpr size_t kCacheLimit = 128u << 20;
  auto contentOf = [&](const Hash& h) -> std::optional<std::string> {
    if (auto it = contents.find(h); it != contents.end()) return it->second;
    git_oid oid = toOid(h);
    git_odb_object* obj = nullptr;
    if (git_odb_read(&obj, odb, &oid) != 0) return std::nullopt;
    std::string data(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj));
    git_odb_object_free(obj);
    return data;
  };

  NewPack out;
  out.packPath = dir + "/out.pack";
  out.idxPath = dir + "/out.idx";
  int fd = ::open(out.packPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return fail(sysError(errno, "create " + out.packPath));
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } fdGuard{fd};
  PackOut w(fd);
  {
    unsigned char head[12];
    std::memcpy(head, pack.data, 8);
    const uint32_t total = n + static_cast<uint32_t>(whole.size());
    for (int b = 0; b < 4; ++b) head[8 + b] = static_cast<unsigned char>(total >> (24 - 8 * b));
    w.write(head, sizeof head);
  }
  const uint64_t end = pack.size - 20;
  uint64_t pos = 12;
  auto corrupt = [&](const char* why) { return fail(Error(packIn + ": " + why)); };
  for (uint32_t i = 0; i < n; ++i) {
    if (pos >= end) return corrupt("truncated");
    const uint64_t at = pos;
    const unsigned char* p = pack.data + pos;
    const unsigned char* q = pack.data + end;
    unsigned char c = *p++;
    int type = (c >> 4) & 7;
    uint64_t size = c & 15;
    int shift = 4;
    while (c & 0x80 && p < q) {
      c = *p++;
      size |= uint64_t(c & 0x7f) << shift;
      shift += 7;
    }
    std::optional<Hash> base;
    if (type == 7) {
      if (q - p < 20) return corrupt("truncated delta");
      Hash b;
      std::memcpy(b.bytes.data(), p, 20);
      p += 20;
      base = b;
    } else if (type == 6) {
      c = *p++;
      uint64_t ofs = c & 127;
      while (c & 128 && p < q) {
        ofs += 1;
        c = *p++;
        ofs = (ofs << 7) + (c & 127);
      }
      auto it = atOld.find(at - ofs);
      if (it == atOld.end()) return corrupt("a delta names no entry");
      base = it->second;
    } else if (!packTypeName(type)) {
      return corrupt("unknown entry type");
    }
    auto inflated = inflateEntry(p, static_cast<size_t>(q - p), size);
    if (!inflated) return corrupt("an entry does not inflate");
    const unsigned char* dataStart = p;
    const unsigned char* dataEnd = p + inflated->second;

    int objType = type;
    std::string full;
    if (base) {
      auto bk = known.find(*base);
      int baseType = bk != known.end() ? bk->second.type : 0;
      auto baseContent = contentOf(*base);
      if (!baseContent) return corrupt("a delta's base cannot be read");
      if (!baseType) {
        git_oid oid = toOid(*base);
        size_t len = 0;
        git_object_t t = GIT_OBJECT_INVALID;
        if (git_odb_read_header(&len, &t, odb, &oid) != 0) return corrupt("a delta's base cannot be read");
        baseType = static_cast<int>(t);
      }
      auto result = applyDelta(*baseContent, inflated->first);
      if (!result) return corrupt("a delta does not apply");
      full = std::move(*result);
      objType = baseType;
    } else {
      full = std::move(inflated->first);
    }
    const char* typeName = packTypeName(objType);
    if (!typeName) return corrupt("a delta's base has an unknown type");
    Sha1 name;
    std::string hdr = std::string(typeName) + " " + std::to_string(full.size());
    name.update(hdr.data(), hdr.size() + 1);  // with its NUL
    name.update(full.data(), full.size());
    Hash oid = name.finish();

    uint64_t newAt = w.written();
    uLong crc = crc32(0L, Z_NULL, 0);
    auto emit = [&](const unsigned char* b, size_t len) {
      w.write(b, len);
      crc = crc32(crc, b, static_cast<uInt>(len));
    };
    std::optional<uint64_t> baseNew;
    if (base)
      if (auto bk = known.find(*base); bk != known.end()) baseNew = bk->second.newOffset;
    unsigned char head[16];
    if (baseNew) {
      emit(head, encodeEntryHeader(head, 6, size));
      uint64_t ofs = newAt - *baseNew;
      unsigned char dh[16];
      size_t dpos = sizeof dh - 1;
      dh[dpos] = ofs & 127;
      while (ofs >>= 7) dh[--dpos] = 128 | (--ofs & 127);
      emit(dh + dpos, sizeof dh - dpos);
    } else if (base) {
      // A base outside this pack cannot be named by offset (never the case
      // for a full pack, whose bases come first).
      emit(head, encodeEntryHeader(head, 7, size));
      emit(base->bytes.data(), 20);
    } else {
      emit(head, encodeEntryHeader(head, type, size));
    }
    emit(dataStart, static_cast<size_t>(dataEnd - dataStart));
    out.entries.push_back({oid, newAt, static_cast<uint32_t>(crc)});
    known[oid] = {objType, newAt};
    atOld[at] = oid;
    if (cached + full.size() <= kCacheLimit) {
      cached += full.size();
      contents.emplace(oid, std::move(full));
    }
    pos = static_cast<uint64_t>(dataEnd - pack.data);
  }
  for (const auto& h : whole)
    if (auto st = appendWholeBlob(repo, w, h, out.entries); !st) return fail(st.error());
  out.checksum = w.sha().finish();
  std::string trailer(reinterpret_cast<const char*>(out.checksum.bytes.data()), 20);
  auto flushed = w.flush();
  if (flushed) flushed = writeAllFd(fd, trailer);
  if (flushed && ::fsync(fd) != 0) flushed = fail(sysError(errno, "flush " + out.packPath));
  ::close(fd);
  fd = -1;
  if (!flushed) return fail(flushed.error());

  // The index: names sorted, with their CRCs and new offsets.
  std::string idxBytes = packIndexBytes(out.entries, out.checksum);
  int ifd = ::open(out.idxPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (ifd < 0) return fail(sysError(errno, "create " + out.idxPath));
  auto wrote = writeAllFd(ifd, idxBytes);
  if (wrote && ::fsync(ifd) != 0) wrote = fail(sysError(errno, "flush " + out.idxPath));
  ::close(ifd);
  if (!wrote) return fail(wrote.error());
  return out;
}

// What the refs reach, given to the pack builder commit by commit and tree
// by tree; blobs of kStreamThreshold bytes or more are kept out of it and
// listed in `whole` instead: the builder reads every object it packs whole
// into memory (more than once for a delta search), and a blob kept whole in
// the pack can later be restored as a stream.
struct RepackWalk {
  RepackWalk(git_repository* r, git_packbuilder* pb) : r(r), pb(pb) {}
  git_repository* r;
  git_packbuilder* pb;
  git_odb* odb = nullptr;
  std::unordered_set<Hash, HashHasher> seen;
  std::vector<Hash> whole;

  ~RepackWalk() {
    if (odb) git_odb_free(odb);
  }
  Status commit(const git_oid& oid) {
    if (!seen.insert(fromOid(oid)).second) return {};
    if (int rc = git_packbuilder_insert(pb, &oid, nullptr); rc != 0) return fail(gitError(rc));
    git_commit* c = nullptr;
    if (int rc = git_commit_lookup(&c, r, &oid); rc != 0) return fail(gitError(rc));
    git_oid tree = *git_commit_tree_id(c);
    git_commit_free(c);
    return this->tree(tree);
  }
  Status tree(const git_oid& oid) {
    if (!seen.insert(fromOid(oid)).second) return {};
    if (int rc = git_packbuilder_insert(pb, &oid, nullptr); rc != 0) return fail(gitError(rc));
    git_tree* t = nullptr;
    if (int rc = git_tree_lookup(&t, r, &oid); rc != 0) return fail(gitError(rc));
    std::unique_ptr<git_tree, void (*)(git_tree*)> guard(t, git_tree_free);
    for (size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      git_object_t type = git_tree_entry_type(e);
      Status st;
      if (type == GIT_OBJECT_TREE)
        st = this->tree(*git_tree_entry_id(e));
      else if (type == GIT_OBJECT_BLOB)
        st = blob(*git_tree_entry_id(e), git_tree_entry_name(e));
      if (!st) return st;  // a submodule's commit is not ours to pack
    }
    return {};
  }
  // Everything below `roots` (objects that stay where they are, listed in
  // `staying`) that the refs do not reach, into the pack unless it stays
  // where it is itself. What is already missing below them is not ours to
  // bring back: such an object never gets a ref (what points a ref at a
  // version checks that its history is whole), and it goes with its age.
  Status keepBelow(const std::vector<Hash>& roots, const std::unordered_set<Hash, HashHasher>& staying) {
    if (!odb)
      if (int rc = git_repository_odb(&odb, r); rc != 0) return fail(gitError(rc));
    std::unordered_set<Hash, HashHasher> visited(roots.begin(), roots.end());
    std::vector<Hash> todo(roots.begin(), roots.end());
    auto below = [&](const git_oid& id) {
      Hash h = fromOid(id);
      if (!seen.count(h) && visited.insert(h).second) todo.push_back(h);
    };
    while (!todo.empty()) {
      Hash h = todo.back();
      todo.pop_back();
      git_oid oid = toOid(h);
      size_t size = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      if (git_odb_read_header(&size, &type, odb, &oid) != 0) {
        git_error_clear();
        continue;
      }
      if (!staying.count(h)) {
        seen.insert(h);
        if (type == GIT_OBJECT_BLOB && static_cast<int64_t>(size) >= kStreamThreshold)
          whole.push_back(h);
        else if (int rc = git_packbuilder_insert(pb, &oid, nullptr); rc != 0)
          return fail(gitError(rc));
      }
      if (type == GIT_OBJECT_COMMIT) {
        git_commit* c = nullptr;
        if (git_commit_lookup(&c, r, &oid) != 0) {
          git_error_clear();
          continue;
        }
        for (unsigned i = 0, n = git_commit_parentcount(c); i < n; ++i) below(*git_commit_parent_id(c, i));
        below(*git_commit_tree_id(c));
        git_commit_free(c);
      } else if (type == GIT_OBJECT_TREE) {
        git_tree* t = nullptr;
        if (git_tree_lookup(&t, r, &oid) != 0) {
          git_error_clear();
          continue;
        }
        for (size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
          const git_tree_entry* e = git_tree_entry_byindex(t, i);
          git_object_t et = git_tree_entry_type(e);
          if (et == GIT_OBJECT_TREE || et == GIT_OBJECT_BLOB) below(*git_tree_entry_id(e));
        }
        git_tree_free(t);
      } else if (type == GIT_OBJECT_TAG) {
        git_tag* tag = nullptr;
        if (git_tag_lookup(&tag, r, &oid) != 0) {
          git_error_clear();
          continue;
        }
        below(*git_tag_target_id(tag));
        git_tag_free(tag);
      }
    }
    return {};
  }
  Status blob(const git_oid& oid, const char* name) {
    Hash h = fromOid(oid);
    if (!seen.insert(h).second) return {};
    if (!odb)
      if (int rc = git_repository_odb(&odb, r); rc != 0) return fail(gitError(rc));
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (int rc = git_odb_read_header(&size, &type, odb, &oid); rc != 0) return fail(gitError(rc));
    if (static_cast<int64_t>(size) >= kStreamThreshold) {
      whole.push_back(h);
      return {};
    }
    if (int rc = git_packbuilder_insert(pb, &oid, name); rc != 0) return fail(gitError(rc));
    return {};
  }
};

struct ListedPack {
  std::string base;  // <dir>/pack-<hex> without extension
  std::string name;  // pack-<hex>
};

// The packs (with an index) and loose objects as they are now.
void listStore(const std::string& objects, std::vector<ListedPack>& packs, std::vector<LooseObject>& loose) {
  if (auto names = sortedDirNames(objects + "/pack")) {
    for (const auto& n : *names) {
      if (!n.starts_with("pack-") || !n.ends_with(".idx")) continue;
      std::string stem = n.substr(0, n.size() - 4);
      packs.push_back({objects + "/pack/" + stem, stem});
    }
  }
  auto dirs = sortedDirNames(objects);
  if (!dirs) return;
  for (const auto& d : *dirs) {
    if (d.size() != 2 || !std::isxdigit(static_cast<unsigned char>(d[0])) ||
        !std::isxdigit(static_cast<unsigned char>(d[1])))
      continue;
    auto files = sortedDirNames(objects + "/" + d);
    if (!files) continue;
    for (const auto& f : *files) {
      auto h = Hash::fromHex(d + f);
      if (h) loose.push_back({*h, objects + "/" + d + "/" + f});
    }
  }
}

bool olderThan(const std::string& path, std::time_t cutoff) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_mtime < cutoff;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status unlinkIfThere(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(sysError(errno, "remove " + path));
}

// Leftovers of an interrupted run.
void sweepRepackDirs(const std::string& storeDir) {
  auto names = sortedDirNames(storeDir);
  if (!names) return;
  for (const auto& n : *names) {
    if (!n.starts_with(kRepackDirPrefix)) continue;
    std::error_code ec;
    std::filesystem::remove_all(storeDir + "/" + n, ec);
  }
}

// The packs this program's repacks wrote, one name a line. Such a pack held
// only objects that the refs reached when it was written, so a later repack
// that holds everything the refs reach now may delete it at any age: what it
// has beyond the new pack lost its last ref since. A pack that is not listed
// may come from a writer that does not take the store's write lock (a fetch)
// and may hold objects whose ref is not written yet.
std::set<std::string> readRepackRecord(const std::string& storeDir) {
  std::set<std::string> out;
  auto text = readFile(storeDir + "/" + std::string(kRepackRecordName));
  if (!text) return out;
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(at, nl - at);
    if (line.starts_with("pack-") && line.size() == 45) out.insert(std::move(line));
    at = nl + 1;
  }
  return out;
}

Status writeRepackRecord(const std::string& storeDir, const std::set<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return replaceFileAtomic(storeDir + "/" + std::string(kRepackRecordName), text, kTmpFilePrefix);
}

}  // namespace

Result<RepackOutcome> repackReachable(GitRepo& repo, const std::string& storeDir,
                                      std::optional<std::time_t> cutoff, std::time_t looseCutoff) {
  const std::string objects = storeDir + "/objects";
  sweepRepackDirs(storeDir);
  std::vector<ListedPack> packs;
  std::vector<LooseObject> loose;
  listStore(objects, packs, loose);

  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_repository* r = handle->get();
  // A handle opened before this run may not know packs written since.
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, r) == 0) {
    (void)git_odb_refresh(odb);
    git_odb_free(odb);
  }
  auto refs = listDirectRefs(repo);
  if (!refs) return fail(refs.error());
  crashPoint(kRepackStepListed);

  git_packbuilder* pb = nullptr;
  int rc = git_packbuilder_new(&pb, r);
  if (rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_packbuilder, void (*)(git_packbuilder*)> pbGuard(pb, git_packbuilder_free);
  git_packbuilder_set_threads(pb, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  git_revwalk* walk = nullptr;
  rc = git_revwalk_new(&walk, r);
  if (rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> walkGuard(walk, git_revwalk_free);
  RepackWalk rw(r, pb);
  for (const auto& [name, h] : *refs) {
    git_oid oid = toOid(h);
    git_object* obj = nullptr;
    if (git_object_lookup(&obj, r, &oid, GIT_OBJECT_ANY) != 0)
      return fail(gitError(-1).rewrap("ref " + name + " names a missing object: " + gitError(-1).message()));
    git_object_t type = git_object_type(obj);
    git_object_free(obj);
    if (type == GIT_OBJECT_COMMIT) {
      if ((rc = git_revwalk_push(walk, &oid)) != 0) return fail(gitError(rc));
    } else if (type == GIT_OBJECT_TREE || type == GIT_OBJECT_BLOB) {
      if (auto st = type == GIT_OBJECT_TREE ? rw.tree(oid) : rw.blob(oid, nullptr); !st) return fail(st.error());
    } else if ((rc = git_packbuilder_insert_recur(pb, &oid, nullptr)) != 0) {
      return fail(gitError(rc));
    }
  }
  for (git_oid c; (rc = git_revwalk_next(&c, walk)) == 0;)
    if (auto st = rw.commit(c); !st) return fail(st.error());
  if (rc != GIT_ITEROVER) return fail(gitError(rc));

  // What stays where it is keeps what it points to. Decided here, once: a
  // loose object the refs do not reach stays while it is younger than the
  // loose cut-off, and a pack stays with a ".keep" file or, in a store that
  // others write to, while it is young and no repack of ours wrote it.
  const std::set<std::string> ours = readRepackRecord(storeDir);
  std::unordered_set<Hash, HashHasher> staying;
  std::vector<Hash> stayingRoots;
  std::vector<LooseObject> oldLoose;
  for (auto& l : loose) {
    if (rw.seen.count(l.hash)) continue;
    if (olderThan(l.path, looseCutoff)) {
      oldLoose.push_back(l);
    } else if (staying.insert(l.hash).second) {
      stayingRoots.push_back(l.hash);
    }
  }
  for (const auto& p : packs) {
    bool stays = exists(p.base + ".keep") || (cutoff && !ours.contains(p.name) && !olderThan(p.base + ".pack", *cutoff));
    if (!stays) continue;
    auto objs = readIdx(p.base + ".idx");
    if (!objs) return fail(objs.error());
    for (const auto& e : *objs)
      if (!rw.seen.count(e.hash) && staying.insert(e.hash).second) stayingRoots.push_back(e.hash);
  }
  if (auto st = rw.keepBelow(stayingRoots, staying); !st) return fail(st.error());

  RepackOutcome out;
  if (git_packbuilder_object_count(pb) + rw.whole.size() > 0) {
    auto token = randomHex(6);
    if (!token) return fail(token.error());
    std::string tmp = storeDir + "/" + std::string(kRepackDirPrefix) + *token;
    if (::mkdir(tmp.c_str(), 0755) != 0) return fail(sysError(errno, "create " + tmp));
    struct TmpGuard {
      std::string dir;
      ~TmpGuard() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } guard{tmp};
    // The stream goes to a file of its own and is indexed here: the
    // library's own indexer maps and unmaps the pack once per object.
    std::string raw = tmp + "/stream.pack";
    int rfd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (rfd < 0) return fail(sysError(errno, "create " + raw));
    struct Sink {
      int fd;
      int err = 0;
    } sink{rfd};
    rc = git_packbuilder_foreach(
        pb,
        [](void* buf, size_t size, void* payload) -> int {
          auto* s = static_cast<Sink*>(payload);
          const char* b = static_cast<const char*>(buf);
          while (size > 0) {
            ssize_t w = ::write(s->fd, b, size);
            if (w < 0) {
              if (errno == EINTR) continue;
              s->err = errno;
              return -1;
            }
            b += w;
            size -= static_cast<size_t>(w);
          }
          return 0;
        },
        &sink);
    ::close(rfd);
    if (sink.err) return fail(sysError(sink.err, "write " + raw));
    if (rc != 0) return fail(gitError(rc));
    auto fresh = indexStream(repo, raw, tmp, rw.whole);
    if (!fresh) return fail(fresh.error());
    out.packName = "pack-" + fresh->checksum.hex();
    std::string base = objects + "/pack/" + out.packName;
    // The pack before its index: a reader never finds an index without it.
    if (::rename(fresh->packPath.c_str(), (base + ".pack").c_str()) != 0)
      return fail(sysError(errno, "rename " + base + ".pack"));
    if (::rename(fresh->idxPath.c_str(), (base + ".idx").c_str()) != 0)
      return fail(sysError(errno, "rename " + base + ".idx"));
    if (auto st = syncDir(objects + "/pack"); !st) return fail(st.error());
    for (const auto& e : fresh->entries) out.packed.insert(e.hash);
    crashPoint(kRepackStepPlaced);
  }

  // Older packs: only those listed before the walk. Without a cut-off every
  // one goes. Else one that an earlier repack wrote, or that the new pack
  // makes redundant, goes at any age; any other only once it is older than
  // the cut-off, as it may be another writer's whose ref is not written yet.
  // A ".keep" file keeps a pack.
  std::set<std::string> record;
  if (!out.packName.empty()) record.insert(out.packName);
  std::vector<const ListedPack*> doomed;
  for (const auto& p : packs) {
    if (p.name == out.packName) continue;
    if (exists(p.base + ".keep")) {
      if (ours.contains(p.name)) record.insert(p.name);
      continue;
    }
    bool redundant = !cutoff || ours.contains(p.name);
    if (!redundant)
      if (auto objs = readIdx(p.base + ".idx"))
        redundant =
            std::all_of(objs->begin(), objs->end(), [&](const IdxEntry& e) { return out.packed.count(e.hash); });
    if (redundant || olderThan(p.base + ".pack", *cutoff)) doomed.push_back(&p);
  }
  // The record names the new pack before anything goes. Without it (a run
  // cut short, a record that could not be written) the new pack only waits
  // for the cut-off like a fetched one; what goes now was decided on the
  // record already on disk.
  if (record != ours) (void)writeRepackRecord(storeDir, record);
  for (const ListedPack* p : doomed) {
    // The index first: without it no reader looks at the pack.
    for (const char* ext : {".idx", ".pack", ".rev", ".bitmap", ".mtimes", ".promisor"})
      if (auto st = unlinkIfThere(p->base + ext); !st) return fail(st.error());
  }
  // Loose objects the new pack holds, so that the next run does not find
  // them again; the old ones it does not hold are the prune's.
  for (auto& l : loose)
    if (out.packed.count(l.hash))
      if (auto st = unlinkIfThere(l.path); !st) return fail(st.error());
  for (auto& l : oldLoose)
    if (!out.packed.count(l.hash)) out.unpacked.push_back(std::move(l));
  return out;
}

Status pruneLooseObjects(const RepackOutcome& outcome, std::time_t cutoff) {
  for (const auto& l : outcome.unpacked) {
    if (!olderThan(l.path, cutoff)) continue;
    if (auto st = unlinkIfThere(l.path); !st) return st;
  }
  return {};
}

}  // namespace quorvel::versions
