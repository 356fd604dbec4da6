#include "internal/versions/sync/folderpush.h"

#include <fcntl.h>
#include <git2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/store/packwrite.h"
#include "internal/versions/store/wholeness.h"
#include "internal/versions/sync/folderleftovers.h"
#include "internal/versions/sync/folderobjects.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/store/statcache.h"
#include "core/json.h"
#include "core/log.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

namespace {

// Compressed objects waiting for the pack file are held up to this much.
constexpr size_t kFreshPendingLimit = 64u << 20;

// One object of the new pack: its entry compressed by a worker, or, for a
// blob too large to hold, streamed into the pack when its turn comes.
struct PackSlot {
  std::string entry;  // header and compressed data
  uint32_t crc = 0;
  bool streamed = false;
  bool ready = false;
};

// Compresses one object into its pack entry; false when it cannot be read.
Status compressEntry(git_odb* odb, const git_oid& oid, PackSlot& slot) {
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (int rc = git_odb_read_header(&size, &type, odb, &oid); rc != 0) return fail(gitError(rc));
  if (type == GIT_OBJECT_BLOB && static_cast<int64_t>(size) >= kStreamThreshold) {
    slot.streamed = true;
    return {};
  }
  git_odb_object* obj = nullptr;
  // The read checks the object's name against its bytes.
  if (int rc = git_odb_read(&obj, odb, &oid); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> guard(obj, git_odb_object_free);
  const auto* data = static_cast<const Bytef*>(git_odb_object_data(obj));
  const size_t len = git_odb_object_size(obj);
  unsigned char head[16];
  size_t headLen = encodeEntryHeader(head, static_cast<int>(git_odb_object_type(obj)), len);
  uLong bound = compressBound(static_cast<uLong>(len));
  slot.entry.resize(headLen + bound);
  std::memcpy(slot.entry.data(), head, headLen);
  uLongf out = bound;
  if (compress2(reinterpret_cast<Bytef*>(slot.entry.data() + headLen), &out, data, static_cast<uLong>(len),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return fail(Error("cannot compress " + fromOid(oid).hex()));
  slot.entry.resize(headLen + out);
  slot.crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(slot.entry.data()), slot.entry.size()));
  return {};
}

// The temporary files of a new pack in the store's pack folder; removed
// unless handed on.
struct NewPackFiles {
  std::string pack, idx;
  Hash checksum;
  ~NewPackFiles() {
    if (!pack.empty()) ::unlink(pack.c_str());
    if (!idx.empty()) ::unlink(idx.c_str());
  }
};

}  // namespace

Result<LockFile> takeFolderPushLock(const std::string& storePath) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::seconds(30);
  if (const auto* scope = TransferScope::current()) until = std::min(until, scope->deadline());
  for (;;) {
    auto lk = tryLockFile(storePath + "/" + kFolderPushLockName);
    if (lk || !is(lk.error(), kMirrorLockHeld) || Clock::now() >= until) return lk;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string packHeader(size_t count) {
  std::string head("PACK\0\0\0\2", 8);
  putBe32(head, static_cast<uint32_t>(count));
  return head;
}

Status appendFreshEntries(GitRepo& repo, PackOut& w, const std::vector<git_oid>& objects,
                          std::vector<IdxEntry>& entries) {
  const size_t n = objects.size();
  std::vector<PackSlot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  size_t written = 0, pending = 0;
  bool stop = false;
  std::optional<Error> failure;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    auto handle = repo.borrow();
    git_odb* odb = nullptr;
    int rc = handle ? git_repository_odb(&odb, handle->get()) : 0;
    if (!handle || rc != 0) {
      std::lock_guard lk(mu);
      if (!failure) failure = handle ? gitError(rc) : handle.error();
      stop = true;
      cv.notify_all();
      return;
    }
    std::unique_ptr<git_odb, void (*)(git_odb*)> odbGuard(odb, git_odb_free);
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      {
        // Ahead of the writer by too much: wait, unless this is the object
        // it waits for.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || i == written || pending < kFreshPendingLimit; });
        if (stop) return;
      }
      PackSlot slot;
      auto st = compressEntry(odb, objects[i], slot);
      std::lock_guard lk(mu);
      if (!st) {
        if (!failure) failure = st.error();
        stop = true;
      } else {
        pending += slot.entry.size();
        slots[i] = std::move(slot);
        slots[i].ready = true;
      }
      cv.notify_all();
    }
  };
  unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::min<size_t>(cores, n); ++t) workers.emplace_back(worker);
  auto join = [&] {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  };

  entries.reserve(entries.size() + n);
  for (size_t i = 0; i < n; ++i) {
    PackSlot slot;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return slots[i].ready || failure; });
      if (failure) break;
      slot = std::move(slots[i]);
      pending -= slot.entry.size();
      written = i + 1;
    }
    cv.notify_all();
    const Hash h = fromOid(objects[i]);
    if (slot.streamed) {
      if (auto st = appendWholeBlob(repo, w, h, entries); !st) {
        std::lock_guard lk(mu);
        failure = st.error();
        break;
      }
      continue;
    }
    entries.push_back({h, w.written(), slot.crc});
    w.write(slot.entry.data(), slot.entry.size());
  }
  join();
  if (failure) return fail(*failure);

  return {};
}

namespace {

// Writes `objects` of the library into a new pack in `packDir`: the
// workers read and compress objects in order, this thread writes them.
Status writeFreshPack(GitRepo& repo, const std::string& packDir, const std::vector<git_oid>& objects,
                      NewPackFiles& files) {
  int fd = -1;
  {
    auto created = createTempIn(packDir, "tmp_quorvel_pack_", 0444, files.pack);
    if (!created) {
      files.pack.clear();
      return fail(created.error());
    }
    fd = *created;
  }
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } fdGuard{fd};

  PackOut w(fd);
  w.write(packHeader(objects.size()).data(), 12);
  std::vector<IdxEntry> entries;
  if (auto st = appendFreshEntries(repo, w, objects, entries); !st) return st;

  files.checksum = w.sha().finish();
  std::string trailer(reinterpret_cast<const char*>(files.checksum.bytes.data()), 20);
  if (auto st = w.flush(); !st) return st;
  if (auto st = writeAllFd(fd, trailer); !st) return st;
  // The disk starts on it now; the flush of all the files only waits.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) {
    fd = -1;
    return fail(sysError(errno, "close " + files.pack));
  }
  fd = -1;

  std::string idxBytes = packIndexBytes(entries, files.checksum);
  auto created = createTempIn(packDir, "tmp_quorvel_idx_", 0444, files.idx);
  if (!created) {
    files.idx.clear();
    return fail(created.error());
  }
  auto wrote = writeAllFd(*created, idxBytes);
  if (::close(*created) != 0 && wrote) wrote = fail(sysError(errno, "close " + files.idx));
  return wrote;
}

// Where the server's ref points now (zero: nowhere).
Result<Hash> serverRefNow(git_repository* server, const std::string& ref) {
  git_oid now;
  int rc = git_reference_name_to_id(&now, server, ref.c_str());
  if (rc == 0) return fromOid(now);
  if (rc != GIT_ENOTFOUND) return fail(gitError(rc));
  git_error_clear();
  return Hash{};
}

std::string thisHost() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Whether the process `pid` of this computer may still run.
bool processRuns(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// A ref name as a push of ours writes it, safe to join to the store path.
bool plainRefName(const std::string& ref) {
  return ref.starts_with("refs/") && ref.find("..") == std::string::npos && ref.find("//") == std::string::npos &&
         ref.find('\0') == std::string::npos;
}

// What a push of ours left when it was killed with the server's refs
// locked: the record names them. The caller holds the push lock, so no
// push of ours is in that step now; the process the record names on this
// computer must be gone as well (on another computer, the push lock is the
// proof). Those lock files are then the killed push's and go at once,
// where another writer's wait until they are older than a push may last.
void clearOwnRefLocks(const std::string& storePath) {
  const std::string record = storePath + "/" + kFolderPushRecordName;
  auto text = readFile(record);
  if (!text) return;
  auto doc = parseJSON(*text);
  std::vector<std::string> refs;
  if (doc && doc->is_object()) {
    const auto host = doc->value("host", std::string());
    const long pid = doc->value("pid", 0L);
    if (host == thisHost() && pid != static_cast<long>(::getpid()) && processRuns(pid)) return;
    if (auto it = doc->find("refs"); it != doc->end() && it->is_array())
      for (const auto& r : *it)
        if (r.is_string() && plainRefName(r.get<std::string>())) refs.push_back(r.get<std::string>());
  }
  for (const auto& ref : refs) {
    const std::string lock = storePath + "/" + ref + ".lock";
    if (::unlink(lock.c_str()) == 0)
      log::printf("Версии: удалён файл блокировки, оставшийся от прерванной отправки: {}", quote(lock));
  }
  ::unlink(record.c_str());
}

// The refs in one transaction: each locked, checked against what the caller
// saw, then all set. While they are locked, the record says whose locks
// they are.
Status setRefs(git_repository* server, const std::string& storePath, const std::vector<FolderRefUpdate>& updates) {
  const std::string record = storePath + "/" + kFolderPushRecordName;
  {
    OrderedJson doc = OrderedJson::object();
    doc["host"] = thisHost();
    doc["pid"] = static_cast<long>(::getpid());
    OrderedJson refs = OrderedJson::array();
    for (const auto& u : updates) refs.push_back(u.ref);
    doc["refs"] = std::move(refs);
    if (auto st = writeFileAtomic(record, dumpJSON(doc)); !st) return st;
  }
  // Declared before the transaction: the record goes once its locks have.
  struct RecordGone {
    const std::string& path;
    ~RecordGone() { ::unlink(path.c_str()); }
  } gone{record};
  git_transaction* tx = nullptr;
  if (int rc = git_transaction_new(&tx, server); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_transaction, void (*)(git_transaction*)> guard(tx, git_transaction_free);
  std::vector<const FolderRefUpdate*> set;
  for (const auto& u : updates) {
    // A ref another writer (the git command, or a push of ours killed on
    // another computer too recently to tell) holds fails here as locked.
    if (int rc = git_transaction_lock_ref(tx, u.ref.c_str()); rc != 0) {
      Error err = gitError(rc);
      if (rc == GIT_ELOCKED)
        return fail(Error(kServerLocked)
                        .rewrap(std::string(kServerLocked.text) + ": " + quote(u.ref) + ": " + err.message()));
      return fail(std::move(err));
    }
    auto current = serverRefNow(server, u.ref);
    if (!current) return fail(current.error());
    if (*current != u.expected) {
      if (u.optional) continue;
      return fail(Error(kNewerElsewhere).rewrap(std::string(kNewerElsewhere.text) + ": " + quote(u.ref) +
                                                " moved on the server"));
    }
    set.push_back(&u);
  }
  crashPoint(kFolderPushStepRefsLocked);
  for (const auto* u : set) {
    git_oid target = toOid(u->target);
    if (int rc = git_transaction_set_target(tx, u->ref.c_str(), &target, nullptr, "push"); rc != 0)
      return fail(gitError(rc));
  }
  if (int rc = git_transaction_commit(tx); rc != 0) return fail(gitError(rc));
  return {};
}

}  // namespace

std::optional<Status> pushToFolderStore(GitRepo& repo, const std::string& storePath,
                                        const std::vector<FolderRefUpdate>& updates) {
  const std::string objects = storePath + "/objects";
  auto opened = openPlainStore(storePath);
  if (!opened) return std::nullopt;
  git_repository* server = opened->get();
  git_odb* serverOdb = nullptr;
  if (int rc = git_repository_odb(&serverOdb, server); rc != 0) return Status(fail(gitError(rc)));
  std::unique_ptr<git_odb, decltype(&git_odb_free)> odbGuard(serverOdb, git_odb_free);

  auto lock = takeFolderPushLock(storePath);
  if (!lock) return Status(fail(lock.error()));
  // What a killed push left (a ref's lock would refuse this push for good):
  // our own at once, anything else once older than a push may last.
  clearOwnRefLocks(storePath);
  clearStoreLeftovers(storePath, folderLeftoverAge());

  // The refs as they are now, under the lock: a push that went first wins.
  std::vector<FolderRefUpdate> live;
  for (const auto& u : updates) {
    auto current = serverRefNow(server, u.ref);
    if (!current) return Status(fail(current.error()));
    if (*current == u.expected)
      live.push_back(u);
    else if (!u.optional)
      return Status(fail(Error(kNewerElsewhere)
                             .rewrap(std::string(kNewerElsewhere.text) + ": " + quote(u.ref) + " moved on the server")));
  }
  if (live.empty()) return Status{};

  auto handle = repo.borrow();
  if (!handle) return Status(fail(handle.error()));
  std::vector<git_oid> tips, missing;
  for (const auto& u : live) tips.push_back(toOid(u.target));
  if (!missingObjects(handle->get(), serverOdb, tips, missing)) {
    git_error_clear();
    return std::nullopt;
  }

  const std::string packDir = objects + "/pack";
  // Writes `lacking` into the server's store; none: the store is left to
  // the git library.
  auto send = [&](const std::vector<git_oid>& lacking) -> std::optional<Status> {
    if (lacking.empty()) return Status{};
    DurableCopies copies;
    NewPackFiles fresh;
    if (::mkdir(packDir.c_str(), 0755) != 0 && errno != EEXIST)
      return Status(fail(sysError(errno, "create " + packDir)));
    // A pack of the library the server mostly needs (or a small one) is
    // copied as it is, deltas and all, when it holds nothing else; every
    // other object goes into the new pack.
    ObjectPlan plan;
    if (!planObjectCopies(repo.dir() + "/objects", objects, lacking, copies, plan, serverOdb)) return std::nullopt;
    std::vector<git_oid> rest = std::move(plan.loose);
    rest.insert(rest.end(), plan.packed.begin(), plan.packed.end());
    rest.insert(rest.end(), plan.elsewhere.begin(), plan.elsewhere.end());
    if (!rest.empty()) {
      if (auto st = writeFreshPack(repo, packDir, rest, fresh); !st) return st;
      std::string name = packDir + "/pack-" + fresh.checksum.hex();
      if (!storeFileExists(name + ".idx")) {
        copies.adopt(std::exchange(fresh.pack, std::string()), name + ".pack");
        copies.adopt(std::exchange(fresh.idx, std::string()), name + ".idx");
      }
    }
    if (auto st = copies.stage(); !st) return st;
    if (auto st = copies.commit(); !st) return st;
    if (int rc = git_odb_refresh(serverOdb); rc != 0) return Status(fail(gitError(rc)));
    return Status{};
  };
  if (auto sent = send(missing); !sent || !*sent) return sent;

  // The walk took a version the server holds with everything below it. One
  // that only a leftover object keeps (a killed push's) may lack its
  // parents: before a server ref names it, what the server lacks below the
  // heads is sent too.
  if (auto whole = historyWhole(server, tips); !whole) {
    if (!is(whole.error(), kStoreDamaged)) return Status(fail(whole.error()));
    std::vector<git_oid> lacking;
    auto there = [&](const git_oid& id) { return git_odb_exists(serverOdb, &id) == 1; };
    if (!missingObjects(handle->get(), there, tips, lacking, true)) {
      git_error_clear();
      return Status(fail(whole.error()));
    }
    auto sent = send(lacking);
    if (!sent) return Status(fail(whole.error()));
    if (!*sent) return sent;
    if (auto st = historyWhole(server, tips); !st) return Status(fail(st.error()));
  }
  // Every object is on disk and flushed; now the refs.
  return setRefs(server, storePath, live);
}

}  // namespace quorvel::versions
