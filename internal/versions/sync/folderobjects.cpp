/*
 * Works out which git objects one store must give another and puts files into the target so that a
 * crash does not expose half of them. A walk over commits and trees lists the missing objects; the
 * plans then match that list against the source's pack indexes to choose between whole packs and
 * single objects. Chosen files are queued in a DurableCopies, where stage() must succeed before
 * commit() gives the final names. The walks and plans answer false for what they cannot follow,
 * and pushToFolderStore then leaves the store to the git library or reports the failure.
 */
#include "internal/versions/sync/folderobjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "core/files.h"

namespace quorvel::versions {

namespace {

// A pack's index (version 2): the sorted object names, for lookups.
struct PackIndex {
  std::string name;  // "pack-<hash>", without the extension
  std::string data;  // the whole .idx file
  uint32_t count = 0;
  int64_t packSize = 0;

  // Entry `i` of the table after the 8-byte header: how many objects have a first byte of `i` or
  // less, stored big-endian. Bytes 00 00 01 02 give 258, and entry 255 is the count of the whole
  // pack.
  uint32_t fanout(int i) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 8 + 4 * i;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  }
  // The table narrows the binary search to names sharing the first byte. For a name starting with
  // 05, with fanout(4) = 10 and fanout(5) = 13, only positions 10 to 12 are searched. First byte
  // 00 has no entry before it, so its range starts at 0.
  bool holds(const git_oid& oid) const {
    uint32_t lo = oid.id[0] ? fanout(oid.id[0] - 1) : 0, hi = fanout(oid.id[0]);
    const char* names = data.data() + 8 + 1024;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = std::memcmp(names + 20 * size_t(mid), oid.id, 20);
      if (c == 0) return true;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return false;
  }
};

struct OidHash {
  // An object name is a hash already, so its first bytes serve as they are.
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

// False on a read error too; `out` then holds the part read so far.
bool readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

std::string containingFolder(const std::string& p) { return p.substr(0, p.rfind('/')); }

// The whole of `in` into `out`: in the kernel where it can, else read and
// written.
Status copyAll(int in, int out, const std::string& name) {
  for (;;) {
    // Null offsets make the kernel move both descriptors' own positions, so the loop below can
    // carry on from wherever this one stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that this pair of files cannot be copied in the kernel; any other is a
    // real failure and ends the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      return fail(sysError(errno, "copy into " + name));
    break;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError(errno, "read for " + name));
    // A write may take less than it was given: if 4096 of 65536 bytes go out, the next round
    // starts at offset 4096.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(sysError(errno, "write " + name));
      off += w;
    }
  }
}

// Whether every object of the pack is one of `want` or in `present` (when
// given).
bool holdsOnly(const PackIndex& idx, const OidSet& want, git_odb* present) {
  const char* names = idx.data.data() + 8 + 1024;
  for (uint32_t k = 0; k < idx.count; ++k) {
    git_oid id;
    std::memcpy(id.id, names + 20 * size_t(k), 20);
    // With no `present`, every name must be in `want`. The lookup does not refresh, since a miss
    // would otherwise reread the pack folder for each object.
    if (!want.contains(id) && (!present || git_odb_exists_ext(present, &id, GIT_ODB_LOOKUP_NO_REFRESH) != 1))
      return false;
  }
  return true;
}

// The packs of a store's pack folder; false when one cannot be read as
// expected (a missing folder holds none).
bool readPackIndexes(const std::string& packDir, std::vector<PackIndex>& out) {
  DIR* d = ::opendir(packDir.c_str());
  if (!d) return errno == ENOENT;
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 5 || n.rfind("pack-", 0) != 0 || !n.ends_with(".idx")) continue;
    PackIndex idx;
    idx.name = n.substr(0, n.size() - 4);
    struct stat st {};
    // The length 8 is spelled out because the signature and version contain zero bytes, at which a
    // plain literal would end.
    if (!readWhole(packDir + "/" + n, idx.data) || ::stat((packDir + "/" + idx.name + ".pack").c_str(), &st) != 0 ||
        idx.data.size() < 8 + 1024 || idx.data.compare(0, 8, std::string("\377tOc\0\0\0\2", 8)) != 0) {
      ok = false;
      break;
    }
    idx.packSize = st.st_size;
    idx.count = idx.fanout(255);
    // The name table must be there in full, as the lookups read it without further checks: 3
    // objects need at least 8 + 1024 + 60 = 1092 bytes.
    if (idx.data.size() < 8 + 1024 + 20 * size_t(idx.count)) {
      ok = false;
      break;
    }
    out.push_back(std::move(idx));
  }
  ::closedir(d);
  return ok;
}

}  // namespace


// Links are followed; a folder, a missing path and a failed stat all give false.
bool storeFileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string looseObjectName(const git_oid& oid) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &oid);
  return std::string(hex, 2) + "/" + std::string(hex + 2);
}

bool missingObjects(git_repository* server, git_odb* local, const std::vector<git_oid>& tips,
                    std::vector<git_oid>& out) {
  // A miss must not make the library list the pack folder again each time.
  return missingObjects(
      server, [&](const git_oid& id) { return git_odb_exists_ext(local, &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1; }, tips,
      out);
}

// Commits are walked first, gathering their root trees, then the trees; `seen` spans both loops,
// so no object is listed twice. On false, `out` may already hold part of the list.
bool missingObjects(git_repository* server, const std::function<bool(const git_oid&)>& hasObject,
                    const std::vector<git_oid>& tips, std::vector<git_oid>& out, bool throughPresent) {
  auto has = [&](const git_oid* id) { return hasObject(*id); };
  OidSet seen;
  std::vector<git_oid> commits(tips.begin(), tips.end()), trees;
  while (!commits.empty()) {
    git_oid id = commits.back();
    commits.pop_back();
    if (!seen.insert(id).second) continue;
    const bool present = has(&id);
    // Stopping here is what keeps a push short: neither the parents nor the tree of a version the
    // other side holds are looked at.
    if (present && !throughPresent) continue;
    git_commit* c = nullptr;
    // Also fails for a tip that is not a commit, such as an annotated tag, and for a parent this
    // store does not have.
    if (git_commit_lookup(&c, server, &id) != 0) return false;
    if (!present) out.push_back(id);
    for (unsigned i = 0; i < git_commit_parentcount(c); ++i) commits.push_back(*git_commit_parent_id(c, i));
    trees.push_back(*git_commit_tree_id(c));
    git_commit_free(c);
  }
  while (!trees.empty()) {
    git_oid id = trees.back();
    trees.pop_back();
    if (!seen.insert(id).second) continue;
    const bool present = has(&id);
    if (present && !throughPresent) continue;
    git_tree* t = nullptr;
    if (git_tree_lookup(&t, server, &id) != 0) return false;
    if (!present) out.push_back(id);
    for (size_t i = 0; i < git_tree_entrycount(t); ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      const git_oid* eid = git_tree_entry_id(e);
      switch (git_tree_entry_type(e)) {
        case GIT_OBJECT_TREE:
          trees.push_back(*eid);
          break;
        case GIT_OBJECT_BLOB:
          // Blobs are judged by name alone and never opened; marking them first means `hasObject`
          // is asked once for each.
          if (seen.insert(*eid).second && !has(eid)) out.push_back(*eid);
          break;
        default:
          break;  // a submodule's version lives elsewhere
      }
    }
    git_tree_free(t);
  }
  return true;
}

namespace {

// Every object below `tree` into `into`; false when one cannot be read.
bool addTree(git_repository* repo, const git_oid& tree, OidSet& into) {
  std::vector<git_oid> trees{tree};
  while (!trees.empty()) {
    git_oid id = trees.back();
    trees.pop_back();
    // A tree already in the set was put there with its contents, so versions that share folders
    // cost little.
    if (!into.insert(id).second) continue;
    git_tree* t = nullptr;
    if (git_tree_lookup(&t, repo, &id) != 0) return false;
    for (size_t i = 0; i < git_tree_entrycount(t); ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      if (git_tree_entry_type(e) == GIT_OBJECT_TREE)
        trees.push_back(*git_tree_entry_id(e));
      else if (git_tree_entry_type(e) == GIT_OBJECT_BLOB)
        into.insert(*git_tree_entry_id(e));
    }
    git_tree_free(t);
  }
  return true;
}

}  // namespace

// Example: history A-B-C-D, server head B, tip D. The walk gives C and D as fresh, B is the edge,
// and `held` becomes B with its tree. What C and D add to that is listed. A file dropped in B and
// brought back from A in C is listed too, because A's tree is not in `held`.
bool objectsServerLacks(git_repository* repo, const std::vector<git_oid>& tips,
                        const std::vector<git_oid>& serverHeads, std::vector<git_oid>& out) {
  // The versions to send: reachable from the tips, not from a server head
  // this store has.
  git_revwalk* walk = nullptr;
  if (git_revwalk_new(&walk, repo) != 0) return false;
  std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> walkGuard(walk, git_revwalk_free);
  std::vector<git_oid> known;  // server heads that are versions here
  for (const auto& h : serverHeads) {
    git_object* peeled = nullptr;
    git_object* obj = nullptr;
    // A head unknown here cannot narrow the walk, so it is passed over; at worst more objects are
    // listed than needed.
    if (git_object_lookup(&obj, repo, &h, GIT_OBJECT_ANY) != 0) {
      git_error_clear();
      continue;
    }
    // Turns an annotated tag into the commit it names; a tag of something else has no history to
    // hide and is skipped.
    int rc = git_object_peel(&peeled, obj, GIT_OBJECT_COMMIT);
    git_object_free(obj);
    if (rc != 0) {
      git_error_clear();
      continue;
    }
    known.push_back(*git_object_id(peeled));
    git_object_free(peeled);
  }
  for (const auto& t : tips)
    if (git_revwalk_push(walk, &t) != 0) return false;
  for (const auto& k : known)
    if (git_revwalk_hide(walk, &k) != 0) return false;
  OidSet fresh;
  git_oid id;
  int rc;
  while ((rc = git_revwalk_next(&id, walk)) == 0) fresh.insert(id);
  // Only GIT_ITEROVER means the walk reached its end; after any other code `fresh` would be
  // incomplete.
  if (rc != GIT_ITEROVER) return false;
  // The server has the versions where the new ones meet its history, and
  // its heads, with everything below them.
  std::vector<git_oid> edges = known;
  // A tip that did not come out of the walk is reachable from a known head, so the server has it.
  for (const auto& t : tips)
    if (!fresh.contains(t)) edges.push_back(t);
  for (const auto& c : fresh) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &c) != 0) return false;
    for (unsigned i = 0; i < git_commit_parentcount(commit); ++i)
      if (!fresh.contains(*git_commit_parent_id(commit, i))) edges.push_back(*git_commit_parent_id(commit, i));
    git_commit_free(commit);
  }
  OidSet held;
  for (const auto& e : edges) {
    if (held.contains(e)) continue;
    held.insert(e);
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &e) != 0) return false;
    git_oid tree = *git_commit_tree_id(commit);
    git_commit_free(commit);
    if (!addTree(repo, tree, held)) return false;
  }
  return missingObjects(repo, [&](const git_oid& o) { return held.contains(o); }, tips, out);
}

std::optional<StoreHandle> openPlainStore(const std::string& storePath) {
  const std::string objects = storePath + "/objects";
  if (storeFileExists(objects + "/info/alternates") || storeFileExists(storePath + "/shallow")) return std::nullopt;
  git_repository* store = nullptr;
  if (git_repository_open_bare(&store, storePath.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return StoreHandle(store, git_repository_free);
}

bool planObjectCopies(const std::string& fromObjects, const std::string& toObjects,
                      const std::vector<git_oid>& missing, DurableCopies& copies, ObjectPlan& plan,
                      git_odb* onlyWanted) {
  std::vector<PackIndex> packs;
  if (!readPackIndexes(fromObjects + "/pack", packs)) return false;
  std::map<size_t, std::vector<git_oid>> inPack;
  for (const auto& o : missing) {
    // A loose file wins over a pack, so an object stored both ways is not counted towards copying
    // that pack whole.
    if (storeFileExists(fromObjects + "/" + looseObjectName(o))) {
      plan.loose.push_back(o);
      continue;
    }
    auto p = std::find_if(packs.begin(), packs.end(), [&](const PackIndex& idx) { return idx.holds(o); });
    if (p == packs.end())
      plan.elsewhere.push_back(o);
    else
      inPack[size_t(p - packs.begin())].push_back(o);
  }
  const OidSet wanted(missing.begin(), missing.end());
  for (const auto& [i, objs] : inPack) {
    const PackIndex& idx = packs[i];
    // With 100 objects in a pack, 50 wanted ones are enough and 49 are not, unless the pack file
    // is 1 MiB or smaller. Only objects assigned to this pack count, not those found loose or in
    // an earlier one.
    bool whole = objs.size() * 2 >= idx.count || idx.packSize <= (1 << 20);
    std::string target = toObjects + "/pack/" + idx.name;
    if (whole && storeFileExists(target + ".idx")) whole = false;  // the same pack is there already, yet lacks them
    // `wanted` covers the loose objects as well, so a pack that also holds one of those still
    // passes.
    if (whole && onlyWanted) whole = holdsOnly(idx, wanted, onlyWanted);
    if (!whole) {
      plan.packed.insert(plan.packed.end(), objs.begin(), objs.end());
      continue;
    }
    // The index goes last: a pack is seen only through its index.
    copies.add(fromObjects + "/pack/" + idx.name + ".pack", target + ".pack");
    copies.add(fromObjects + "/pack/" + idx.name + ".idx", target + ".idx");
  }
  return true;
}

// Packs are taken in the order the folder lists them. If one holds a and b, the next b and c, and
// all three are missing, the first goes whole, the second is passed over and c ends up in `rest`.
bool planWholePacks(const std::string& fromObjects, const std::vector<git_oid>& missing,
                    std::vector<WholePack>& whole, std::vector<git_oid>& rest) {
  std::vector<PackIndex> packs;
  if (!readPackIndexes(fromObjects + "/pack", packs)) return false;
  const OidSet want(missing.begin(), missing.end());
  OidSet sent;
  for (const auto& idx : packs) {
    // An empty pack would pass holdsOnly, having no object to fail on, yet sends nothing.
    if (idx.count == 0 || !holdsOnly(idx, want, nullptr)) continue;
    // An object twice in one pack would break it: a pack that shares one
    // with a pack taken already is sent object by object.
    const char* names = idx.data.data() + 8 + 1024;
    bool overlaps = false;
    for (uint32_t k = 0; k < idx.count && !overlaps; ++k) {
      git_oid id;
      std::memcpy(id.id, names + 20 * size_t(k), 20);
      overlaps = sent.contains(id);
    }
    if (overlaps) continue;
    for (uint32_t k = 0; k < idx.count; ++k) {
      git_oid id;
      std::memcpy(id.id, names + 20 * size_t(k), 20);
      sent.insert(id);
    }
    whole.push_back({fromObjects + "/pack/" + idx.name + ".pack", idx.count});
  }
  for (const auto& o : missing)
    if (!sent.contains(o)) rest.push_back(o);
  return true;
}

// A name in `temp` means the file still belongs to this object; commit() empties it once the
// rename is done.
DurableCopies::~DurableCopies() {
  for (const auto& c : copies_)
    if (!c.temp.empty()) ::unlink(c.temp.c_str());
}

Status DurableCopies::stage() {
  for (auto& c : copies_) {
    if (c.from.empty()) continue;  // written in place already
    std::string dir = containingFolder(c.to);
    // Makes one level only, such as the two-letter folder of a loose object; the objects folder
    // itself must exist.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError(errno, "create " + dir));
    int in = ::open(c.from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(sysError(errno, "open " + c.from));
    // The temporary file lies in the target's own folder, so the later rename stays within one
    // file system and replaces the name in one step.
    auto created = createTempIn(dir, "tmp_quorvel_", 0444, c.temp);
    if (!created) {
      // No file was made, so the destructor must have nothing to unlink.
      c.temp.clear();
      ::close(in);
      return fail(created.error());
    }
    int out = *created;
    Status copied = copyAll(in, out, c.temp);
    ::close(in);
    // Starts the disk writing early, so that the joint flush at the end has less to wait for; the
    // result is ignored because that flush is what counts.
    if (copied) (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(out) != 0 && copied) copied = fail(sysError(errno, "close " + c.temp));
    if (!copied) return copied;
  }
  std::vector<std::string> temps;
  // Adopted files are in this list too, which is how they get flushed without being copied.
  for (const auto& c : copies_) temps.push_back(c.temp);
  return syncFilesTogether(temps);
}

// Needs a successful stage(): it renames whatever `temp` holds. If a rename fails, files named
// before it stay, and the destructor removes the rest. For a pack cut off there, the missing index
// keeps it unseen.
Status DurableCopies::commit() {
  std::set<std::string> dirs;
  for (auto& c : copies_) {
    if (::rename(c.temp.c_str(), c.to.c_str()) != 0) return fail(sysError(errno, "rename " + c.temp));
    c.temp.clear();
    dirs.insert(containingFolder(c.to));
  }
  for (const auto& d : dirs) {
    // A rename lasts through a crash only once its folder is flushed. pushToFolderStore sets the
    // server's refs after this returns, so a ref does not name objects that could still vanish.
    if (auto st = syncDir(d); !st) return st;
    // A new object folder's own name lives in the objects folder.
    (void)syncDir(containingFolder(d));
  }
  return {};
}

}  // namespace quorvel::versions
