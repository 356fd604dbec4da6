#include "internal/versions/sync/folderfetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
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
#include "internal/versions/errors.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

namespace {

// A pack's index (version 2): the sorted object names, for lookups.
struct PackIndex {
  std::string name;  // "pack-<hash>", without the extension
  std::string data;  // the whole .idx file
  uint32_t count = 0;
  int64_t packSize = 0;

  uint32_t fanout(int i) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 8 + 4 * i;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  }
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

// The server's packs; false when one cannot be read as expected.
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
    if (!readWhole(packDir + "/" + n, idx.data) || ::stat((packDir + "/" + idx.name + ".pack").c_str(), &st) != 0 ||
        idx.data.size() < 8 + 1024 || idx.data.compare(0, 8, std::string("\377tOc\0\0\0\2", 8)) != 0) {
      ok = false;
      break;
    }
    idx.packSize = st.st_size;
    idx.count = idx.fanout(255);
    if (idx.data.size() < 8 + 1024 + 20 * size_t(idx.count)) {
      ok = false;
      break;
    }
    out.push_back(std::move(idx));
  }
  ::closedir(d);
  return ok;
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string looseName(const git_oid& oid) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &oid);
  return std::string(hex, 2) + "/" + std::string(hex + 2);
}

std::string parentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

// Copies of whole files: each is copied beside its target under a temporary
// name, all are flushed, then renamed in the order given, then their
// folders are flushed. Temporaries left by a failure are removed.
class DurableCopies {
 public:
  ~DurableCopies() {
    for (const auto& c : copies_)
      if (!c.temp.empty()) ::unlink(c.temp.c_str());
  }
  void add(std::string from, std::string to) { copies_.push_back({std::move(from), std::move(to), ""}); }
  bool empty() const { return copies_.empty(); }

  // Copies everything under temporary names; a failure here leaves no
  // trace (the temporaries go with this object).
  Status stage() {
    for (auto& c : copies_) {
      std::string dir = parentOf(c.to);
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError(errno, "create " + dir));
      int in = ::open(c.from.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return fail(sysError(errno, "open " + c.from));
      auto created = createTempIn(dir, "tmp_quorvel_", 0444, c.temp);
      if (!created) {
        c.temp.clear();
        ::close(in);
        return fail(created.error());
      }
      int out = *created;
      Status copied = copyAll(in, out, c.temp);
      ::close(in);
      if (copied) (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
      if (::close(out) != 0 && copied) copied = fail(sysError(errno, "close " + c.temp));
      if (!copied) return copied;
    }
    std::vector<std::string> temps;
    for (const auto& c : copies_) temps.push_back(c.temp);
    return syncFilesTogether(temps);
  }

  Status commit() {
    std::set<std::string> dirs;
    for (auto& c : copies_) {
      if (::rename(c.temp.c_str(), c.to.c_str()) != 0) return fail(sysError(errno, "rename " + c.temp));
      c.temp.clear();
      dirs.insert(parentOf(c.to));
    }
    for (const auto& d : dirs) {
      if (auto st = syncDir(d); !st) return st;
      // A new object folder's own name lives in the objects folder.
      (void)syncDir(parentOf(d));
    }
    return {};
  }

 private:
  static Status copyAll(int in, int out, const std::string& name) {
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n == 0) return {};
      if (n > 0) continue;
      if (errno == EINTR) continue;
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
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(sysError(errno, "write " + name));
        off += w;
      }
    }
  }

  struct Copy {
    std::string from, to, temp;
  };
  std::vector<Copy> copies_;
};

struct OidHash {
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

// The objects reachable from `tips` in `server` that `local` lacks. A
// version the library holds is taken with everything below it, as the git
// command takes it. False when the server's history has something this
// reader does not follow.
bool missingObjects(git_repository* server, git_odb* local, const std::vector<git_oid>& tips,
                    std::vector<git_oid>& out) {
  OidSet seen;
  std::vector<git_oid> commits(tips.begin(), tips.end()), trees;
  while (!commits.empty()) {
    git_oid id = commits.back();
    commits.pop_back();
    if (!seen.insert(id).second || git_odb_exists(local, &id)) continue;
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, server, &id) != 0) return false;
    out.push_back(id);
    for (unsigned i = 0; i < git_commit_parentcount(c); ++i) commits.push_back(*git_commit_parent_id(c, i));
    trees.push_back(*git_commit_tree_id(c));
    git_commit_free(c);
  }
  while (!trees.empty()) {
    git_oid id = trees.back();
    trees.pop_back();
    if (!seen.insert(id).second || git_odb_exists(local, &id)) continue;
    git_tree* t = nullptr;
    if (git_tree_lookup(&t, server, &id) != 0) return false;
    out.push_back(id);
    for (size_t i = 0; i < git_tree_entrycount(t); ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      const git_oid* eid = git_tree_entry_id(e);
      switch (git_tree_entry_type(e)) {
        case GIT_OBJECT_TREE:
          trees.push_back(*eid);
          break;
        case GIT_OBJECT_BLOB:
          if (seen.insert(*eid).second && !git_odb_exists(local, eid)) out.push_back(*eid);
          break;
        default:
          break;  // a submodule's version lives elsewhere
      }
    }
    git_tree_free(t);
  }
  return true;
}

// The wanted objects no copied pack holds, packed from the server on every
// core into the library's store (its pack is flushed before it is named).
Status packInto(git_repository* server, git_odb* local, const std::vector<git_oid>& objects) {
  git_packbuilder* pb = nullptr;
  if (int rc = git_packbuilder_new(&pb, server); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pbGuard(pb, git_packbuilder_free);
  git_packbuilder_set_threads(pb, 0);
  for (const auto& o : objects)
    if (int rc = git_packbuilder_insert(pb, &o, nullptr); rc != 0) return fail(gitError(rc));
  git_odb_writepack* wp = nullptr;
  if (int rc = git_odb_write_pack(&wp, local, nullptr, nullptr); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_odb_writepack, void (*)(git_odb_writepack*)> wpGuard(wp, [](git_odb_writepack* w) { w->free(w); });
  struct Sink {
    git_odb_writepack* wp;
    git_indexer_progress stats{};
  } sink{wp};
  int rc = git_packbuilder_foreach(
      pb,
      [](void* buf, size_t size, void* payload) -> int {
        auto* s = static_cast<Sink*>(payload);
        return s->wp->append(s->wp, buf, size, &s->stats);
      },
      &sink);
  if (rc == 0) rc = wp->commit(wp, &sink.stats);
  if (rc != 0) return fail(gitError(rc));
  return {};
}

std::string specSourceOf(const std::string& spec) {
  std::string s = spec[0] == '+' ? spec.substr(1) : spec;
  return s.substr(0, s.find(':'));
}
std::string specDestinationOf(const std::string& spec) {
  auto colon = spec.find(':');
  return colon == std::string::npos ? "" : spec.substr(colon + 1);
}

}  // namespace

std::optional<std::string> folderURLPath(const std::string& url) {
  if (url.rfind("file://", 0) != 0) return std::nullopt;
  std::string out;
  for (size_t i = 7; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

std::optional<Result<std::vector<std::string>>> fetchFromFolderStore(git_repository* repo,
                                                                     const std::string& storePath,
                                                                     const std::vector<std::string>& specs) {
  const std::string objects = storePath + "/objects";
  // Objects borrowed from elsewhere or a cut history: the git library's way.
  if (isFile(objects + "/info/alternates") || isFile(storePath + "/shallow")) return std::nullopt;
  git_repository* server = nullptr;
  if (git_repository_open_bare(&server, storePath.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::unique_ptr<git_repository, decltype(&git_repository_free)> serverGuard(server, git_repository_free);
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, repo); rc != 0) return Result<std::vector<std::string>>(fail(gitError(rc)));
  std::unique_ptr<git_odb, decltype(&git_odb_free)> odbGuard(odb, git_odb_free);

  // What the server lists of the wanted heads.
  std::vector<std::string> wanted;
  std::vector<git_oid> tips;
  for (const auto& s : specs) {
    git_oid id;
    if (git_reference_name_to_id(&id, server, specSourceOf(s).c_str()) != 0) {
      git_error_clear();
      continue;
    }
    git_object_t type = GIT_OBJECT_INVALID;
    git_odb* sodb = nullptr;
    size_t size = 0;
    bool commit = git_repository_odb(&sodb, server) == 0 && git_odb_read_header(&size, &type, sodb, &id) == 0 &&
                  type == GIT_OBJECT_COMMIT;
    git_odb_free(sodb);
    if (!commit) {
      git_error_clear();
      return std::nullopt;
    }
    wanted.push_back(s);
    tips.push_back(id);
  }
  if (wanted.empty()) return Result<std::vector<std::string>>(wanted);

  std::vector<git_oid> missing;
  if (!missingObjects(server, odb, tips, missing)) {
    git_error_clear();
    return std::nullopt;
  }

  // Where each missing object lies on the server.
  std::vector<PackIndex> packs;
  if (!readPackIndexes(objects + "/pack", packs)) return std::nullopt;
  std::vector<git_oid> loose;
  std::map<size_t, std::vector<git_oid>> inPack;
  for (const auto& o : missing) {
    if (isFile(objects + "/" + looseName(o))) {
      loose.push_back(o);
      continue;
    }
    auto p = std::find_if(packs.begin(), packs.end(), [&](const PackIndex& idx) { return idx.holds(o); });
    if (p == packs.end()) return std::nullopt;
    inPack[size_t(p - packs.begin())].push_back(o);
  }

  // A pack the library mostly needs (or a small one) is copied as it is;
  // the wanted objects of the others are packed anew.
  std::string localObjects = std::string(git_repository_path(repo)) + "objects";
  DurableCopies copies;
  std::vector<git_oid> repack;
  for (const auto& [i, objs] : inPack) {
    const PackIndex& idx = packs[i];
    bool whole = objs.size() * 2 >= idx.count || idx.packSize <= (1 << 20);
    std::string target = localObjects + "/pack/" + idx.name;
    if (whole && isFile(target + ".idx")) whole = false;  // the same pack is here already, yet lacks them
    if (!whole) {
      repack.insert(repack.end(), objs.begin(), objs.end());
      continue;
    }
    // The index goes last: a pack is seen only through its index.
    copies.add(objects + "/pack/" + idx.name + ".pack", target + ".pack");
    copies.add(objects + "/pack/" + idx.name + ".idx", target + ".idx");
  }
  for (const auto& o : loose) copies.add(objects + "/" + looseName(o), localObjects + "/" + looseName(o));
  // A server changing under the copy (a repack removing a pack) is left to
  // the git library's transport, which reads it as it is now.
  if (auto st = copies.stage(); !st) return std::nullopt;

  if (!repack.empty())
    if (auto st = packInto(server, odb, repack); !st) return Result<std::vector<std::string>>(fail(st.error()));
  if (auto st = copies.commit(); !st) return Result<std::vector<std::string>>(fail(st.error()));
  if (int rc = git_odb_refresh(odb); rc != 0) return Result<std::vector<std::string>>(fail(gitError(rc)));

  // Every object is on disk and flushed; now the refs.
  for (size_t i = 0; i < wanted.size(); ++i) {
    git_reference* ref = nullptr;
    int rc = git_reference_create(&ref, repo, specDestinationOf(wanted[i]).c_str(), &tips[i], 1, "fetch");
    if (rc != 0) return Result<std::vector<std::string>>(fail(gitError(rc)));
    git_reference_free(ref);
  }
  return Result<std::vector<std::string>>(wanted);
}

}  // namespace quorvel::versions
