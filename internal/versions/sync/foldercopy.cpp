/*
 * Keeps readable copies of books in a server's folder in step with the versions in that folder's
 * store, and repacks such stores. After a push, folderCopyAfterPush runs mirrorFolderCopy, inline
 * or on a thread; it writes each sent book, then removes copies whose books have vanished. What
 * was written is recorded in a ledger beside the store, and that record separates files the copy
 * may replace or delete from files people added. When every recorded book would be gone, nothing
 * is deleted: the question is saved as a pending wipe, and answerFolderWipe settles it. Both
 * operations load the ledger only after taking the copy locks, since they save it back whole.
 */
#include "internal/versions/sync/foldercopy.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"
#include "internal/library/paths.h"
#include "internal/platform/platform.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/history/compare.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderleftovers.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/lockfile.h"
#include "internal/versions/history/repack.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/store/rules.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

// One limit covers the wait for the copy lock and the writing after it, so a long wait leaves less
// time for the files.
constexpr auto kCopyWait = std::chrono::seconds(600);
constexpr const char* kWipeNote =
    "На сервере не осталось ни одной версии. Копии книг в папке можно удалить или оставить как есть.";
constexpr const char* kStaleNote =
    "Версии на сервере в порядке, но копии файлов в папке обновились не полностью. Они догонят при следующей отправке.";

Error copyStale(const std::string& text) { return Error(kFolderCopyStale).rewrap(std::string(kFolderCopyStale.text) + ": " + text); }

// Reads just the object's header, so a large file is measured without loading it. An id that names
// a tree or a commit is an error.
Result<int64_t> blobSize(GitRepo& repo, const Hash& id) {
  auto header = blobHeader(repo, id);
  if (!header) return fail(header.error());
  if (header->second != GIT_OBJECT_BLOB) return fail(Error("object " + id.hex() + " is not a file"));
  return header->first;
}

}  // namespace

// --- the service's operations ------------------------------------------------------

namespace {

// Where a folder server's copies and store lie, once its ownership is 1.
struct CopyPlaces {
  RemoteInfo info;
  std::string store;
  std::string copyRoot;
};

}  // namespace

// Returns 1 for a store that is found and carries the server marker, and 2 when the store cannot
// be found but the library has the server down as managed. Everything else is 0, including a store
// that is found without the marker, even if the library calls it managed.
int SyncLayer::folderOwnership(const std::string& name) {
  auto repo = Repository();
  if (!repo) return 0;
  auto info = remoteInfo(name, *repo);
  if (!info || !info->local) return 0;
  auto store = attachedStoragePath(info->url);
  if (!store) return remoteIsManaged(name) ? 2 : 0;
  return hasServerMarker(*store) ? 1 : 0;
}

namespace {

// The gates shared by the copy, the listing and the answer: none when the
// server is not a managed folder server here; a failure for a managed
// folder that cannot be reached or read, or whose copies would land in the
// store itself or overlap the library.
Result<std::optional<CopyPlaces>> copyPlaces(SyncLayer& svc, const std::string& name) {
  auto repo = svc.Repository();
  if (!repo) return std::optional<CopyPlaces>{};
  auto info = svc.remoteInfo(name, *repo);
  if (!info || !info->local) return std::optional<CopyPlaces>{};
  int own = svc.folderOwnership(name);
  if (own == 0) return std::optional<CopyPlaces>{};
  if (own == 2) return fail(copyStale("the folder " + quote(info->url) + " cannot be reached"));
  auto store = attachedStoragePath(info->url);
  // The store is looked up a second time, and the folder may have gone since folderOwnership saw
  // it; that is a failure, not an unmanaged server.
  if (!store) return fail(copyStale(quote(info->url) + " is no longer readable: " + store.error().message()));
  CopyPlaces p{*info, *store, resolveForOverlap(info->url)};
  // A folder that is itself the store (a bare store, or an address naming
  // the `.git` folder) gets no copies: a book's path could name one of the
  // store's own entries.
  std::string storeResolved = resolveForOverlap(p.store);
  // With the store at /srv/books/.git, the address /srv/books passes, while /srv/books/.git itself
  // is refused.
  if (containsPath(storeResolved, p.copyRoot))
    return fail(copyStale("the folder " + quote(info->url) + " is the version store itself; no copies are written there"));
  // Checked again at every run: the folder or a link on its way may have
  // changed since the server was saved.
  if (auto st = refuseLibraryOverlap(svc.root(), p.copyRoot); !st)
    return fail(copyStale("the folder " + quote(info->url) + " overlaps the library"));
  return std::optional<CopyPlaces>{std::move(p)};
}

// The copy semaphore and the copy lock file, released in reverse order.
struct CopyLocks {
  std::function<void()> release;
  LockFile file;
  ~CopyLocks() {
    (void)file.release();
    // The function is empty when the wait for the semaphore ended without getting it; calling an
    // empty std::function would throw inside a destructor and end the process.
    if (release) release();
  }
};

}  // namespace

// Sorts the version's files into those to write and those to skip, and the extra files on disk
// into those to keep and those that may go, then applies the tree and rebuilds the book's ledger
// entry. The caller must hold the copy locks and save the ledger: m changes in memory alone, and
// an early failure leaves the book's former entry in it.
Status SyncLayer::mirrorFolderPath(const Context& ctx, GitRepo& repo, const std::string& copyRoot,
                                 const std::string& book, FolderManifest& m, const std::string& head,
                                 const std::vector<std::string>& known) {
  auto bookErr = [&](const std::string& msg) { return fail(copyStale(quote(book) + ": " + msg)); };
  auto location = library::ResolveMutationPath(copyRoot, book);
  if (!location) return fail(copyStale(quote(book) + " names no place in the folder: " + location.error().message()));
  auto h = Hash::fromHex(head);
  if (!h) return bookErr("not a version hash: " + head);
  auto commit = loadCommit(repo, *h);
  if (!commit) return bookErr(commit.error().message());
  auto meta = commitMetadata(commit->message);
  if (!meta) return fail(copyStale("version metadata for " + quote(book) + ": " + meta.error().message()));
  const std::string kind = meta->PathKind;
  auto files = treeMapOf(repo, commit->tree, Rules{});
  if (!files) return bookErr(files.error().message());

  const FolderPathState* old = nullptr;
  if (auto it = m.paths.find(book); it != m.paths.end()) old = &it->second;
  // Names inside this book's place that the copy must leave alone. They are neither written nor
  // deleted here, and they stay out of the book's ledger entry.
  auto prot = folderCopyProtected(m, known, book);

  ApplyOptions opts;
  opts.root = copyRoot;
  opts.streamThreshold = kStreamThreshold;
  opts.flushOnce = true;
  for (const auto& p : prot) opts.keep.insert(p);
  std::map<std::string, FolderFileState> verified;
  std::map<std::string, int64_t> sizes;
  for (const auto& [key, blob] : *files) {
    if (prot.contains(key)) {
      opts.skip.insert(key);
      continue;
    }
    auto size = blobSize(repo, blob);
    if (!size) return bookErr(size.error().message());
    sizes[key] = *size;
    if (!old) continue;
    auto rec = old->files.find(key);
    // A file with no record, or recorded with another blob, is left out of skip and so gets
    // written.
    if (rec == old->files.end() || rec->second.hash != blob.hex()) continue;
    std::string target = treeTarget(kind, *location, key);
    struct stat st {};
    // lstat does not follow links, so a link put where the file was is not taken for an up-to-date
    // copy.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The cheap test, without reading the file: recorded, actual and expected size must agree and
    // the time must be as recorded. A file of 1200 bytes with an unchanged time is skipped; the
    // same file merely touched goes on to the hash check below.
    if (rec->second.size == *size && st.st_size == *size && copyMtimeOf(st) == rec->second.mtime) {
      opts.skip.insert(key);
    } else if (folderShouldVerify(key, *size)) {
      auto onDisk = hashFileAt(target);
      if (onDisk && *onDisk == blob) {
        opts.skip.insert(key);
        // The fresh time goes into the ledger, so the next run can pass this file on the cheap
        // test instead of hashing it again.
        verified[key] = FolderFileState{blob.hex(), static_cast<int64_t>(st.st_size), copyMtimeOf(st)};
      }
    }
  }
  // Files on disk that the version lacks go only when the ledger wrote them
  // and they are still as written; anything added or edited by hand stays.
  struct stat bst {};
  // A book not yet in the folder has nothing to list, so the search for extra files is left out.
  if (::lstat(location->c_str(), &bst) == 0) {
    auto listed = versions::diskFiles(copyRoot, book, Rules{});
    if (!listed) return bookErr(listed.error().message());
    for (const auto& name : *listed) {
      if (files->contains(name) || opts.keep.contains(name)) continue;
      const FolderFileState* rec = nullptr;
      if (old)
        if (auto it = old->files.find(name); it != old->files.end()) rec = &it->second;
      // A name without a record was put there by someone else, and a recorded one that no longer
      // matches was edited; both are kept. What remains is an untouched file of an earlier
      // version, which the apply step may delete.
      if (!rec || !folderFileUnchanged(treeTarget(kind, *location, name), *rec)) opts.keep.insert(name);
    }
  }
  if (auto st = applyTreeInto(ctx, book, kind, *files, Rules{}, opts); !st) return bookErr(st.error().message());

  // Built apart from the ledger because old still points at the entry it will replace.
  FolderPathState next;
  next.head = head;
  for (const auto& [key, blob] : *files) {
    if (prot.contains(key)) continue;
    if (auto v = verified.find(key); v != verified.end()) {
      next.files[key] = v->second;
      continue;
    }
    // Skipped on the cheap test, so the former record still describes the file and is carried over
    // as it is.
    if (opts.skip.contains(key)) {
      if (old)
        if (auto r = old->files.find(key); r != old->files.end() && r->second.hash == blob.hex()) next.files[key] = r->second;
      continue;
    }
    // Size and time are read back after the write, because the next run compares the disk with
    // exactly these values.
    struct stat st {};
    std::string target = treeTarget(kind, *location, key);
    if (::lstat(target.c_str(), &st) != 0) return bookErr(sysError(errno, "look at " + target).message());
    next.files[key] = FolderFileState{blob.hex(), static_cast<int64_t>(st.st_size), copyMtimeOf(st)};
  }
  m.paths[book] = std::move(next);
  return {};
}

// Runs in a fixed order: locks, ledger, what is left of an earlier question, the sent books, then
// removals. A server that is not a managed folder gives an empty result, not a failure. A result
// with pending set lists the books whose copies await the user's answer.
Result<FolderCopyResult> SyncLayer::mirrorFolderCopy(const Context& callerCtx, const FolderCopyInput& in) {
  auto places = copyPlaces(*this, in.RemoteName);
  if (!places) return fail(places.error());
  if (!*places) return FolderCopyResult{};
  const auto& [info, store, copyRoot] = **places;
  const std::string addr = quote(info.url);
  auto repo = Repository();
  if (!repo) return FolderCopyResult{};

  Context ctx = callerCtx.withTimeout(kCopyWait);
  CopyLocks locks;
  // The semaphore comes first and may wait; the lock file after it is tried once, so a copy
  // running in another process fails this run at once.
  locks.release = lockCopyFolder(ctx, copyRoot);
  if (!locks.release) return fail(copyStale("the copy of " + addr + " could not start before its wait ended"));
  if (auto lf = tryLockFile(store + "/" + kMirrorLockName)) {
    locks.file = std::move(*lf);
  } else if (lf.error().is(kMirrorLockHeld)) {
    return fail(copyStale("another process is writing the copy of " + addr));
  } else {
    // A lock file that fails for any other reason does not stop the copy. The run goes on under
    // the semaphore alone and leaves out the cleanup below.
    log::printf("Версии: файловый замок копии для {} недоступен: {}", addr, lf.error().message());
  }
  // What a killed copy left; only while no other copy can be writing here.
  if (locks.file.held()) clearCopyLeftovers(copyRoot, store, folderLeftoverAge());

  FolderManifest m = loadFolderManifest(store);
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  const std::string declinedBefore = join(m.wipeDeclined);
  const size_t pendingBefore = m.pendingWipe ? m.pendingWipe->paths.size() : 0;

  m.wipeDeclined = folderUndecline(m.wipeDeclined, in);
  // W is what remains of a question asked earlier, after checking it against the server's present
  // branches.
  std::vector<std::string> W = dropUnderLivingAncestors(m, stillGonePaths(m.pendingWipe, in), in);
  if (!W.empty())
    m.pendingWipe = FolderPendingWipe{m.pendingWipe->at, W};
  else
    m.pendingWipe.reset();
  std::set<std::string> wSet(W.begin(), W.end());
  // Copies in whole are removed outright; those in around are removed except for the names
  // folderCopyProtected returns for them.
  auto [whole, around] = folderVanishedPaths(m, wSet, in);

  // Taken before the loop below adds entries, so the test for everything being gone looks at the
  // books recorded before this run.
  std::vector<std::string> snapshot;
  for (const auto& [b, _] : m.paths) snapshot.push_back(b);
  auto known = folderUnionPaths(m, in);

  // Used where the run must not go on with an unsaved ledger. saveOrLog serves where another error
  // is already being returned, or where just the records of the question changed.
  auto saveOrFail = [&]() -> Status {
    if (auto st = saveFolderManifest(store, m); !st)
      return fail(copyStale("the copy ledger of " + addr + " could not be saved: " + st.error().message()));
    return {};
  };
  auto saveOrLog = [&] {
    if (auto st = saveFolderManifest(store, m); !st)
      log::printf("Версии: журнал копии {} не записан: {}", addr, st.error().message());
  };

  for (const auto& [book, head] : in.Sent) {
    // The folder may have been swapped for a link into the library since
    // the run began.
    if (auto st = refuseLibraryOverlap(root(), copyRoot); !st) {
      // Changes to the question and the declined list may not be on disk yet, so they are saved
      // even though the run fails.
      saveOrLog();
      return fail(copyStale("the folder " + addr + " overlaps the library"));
    }
    if (auto st = mirrorFolderPath(ctx, *repo, copyRoot, book, m, head, known); !st) {
      saveOrLog();
      return fail(st.error());
    }
    // Saved after each book, so a run cut short keeps the record of the books it finished.
    if (auto st = saveOrFail(); !st) return fail(st.error());
  }
  const size_t pendingNow = m.pendingWipe ? m.pendingWipe->paths.size() : 0;
  if (pendingNow != pendingBefore || join(m.wipeDeclined) != declinedBefore) saveOrLog();

  std::vector<std::string> K = mergeStringSets(W, whole);
  // With A, B and C recorded, W holding A, whole holding B and C declined, everything is gone:
  // nothing is deleted and K, which is A and B, becomes the question. If C still had its branch
  // and had not been declined, the run would go on to remove B. An empty K asks nothing, even when
  // the ledger is empty.
  bool allGone = !K.empty() && std::all_of(snapshot.begin(), snapshot.end(), [&](const std::string& b) {
    return listHas(K, b) || listHas(m.wipeDeclined, b);
  });
  if (allGone) {
    // The question is saved before anyone is told of it, because answerFolderWipe reads it from
    // the ledger.
    m.pendingWipe = FolderPendingWipe{std::chrono::system_clock::now(), K};
    if (auto st = saveOrFail(); !st) return fail(st.error());
    // A background run has no caller to hand the list to, so it sends a notice, and just when the
    // question is new or has changed: W of A growing to K of A and B tells again, an equal set
    // does not.
    if (in.Async && (W.empty() || !sameStringSet(W, K)))
      suppressAndTellKind(ctx, "mirror_wipe_ask", "remote:" + in.RemoteName + ":wipe", in.RemoteName, kWipeNote);
    return FolderCopyResult{true, K};
  }

  if (auto st = refuseLibraryOverlap(root(), copyRoot); !st)
    return fail(copyStale("the folder " + addr + " overlaps the library"));
  for (const auto& b : whole) {
    auto it = m.paths.find(b);
    // True means the removal was refused. The entry then stays in the ledger, so the files are
    // still known as the copy's own.
    if (removeFolderCopyPath(copyRoot, b, it == m.paths.end() ? nullptr : &it->second)) continue;
    m.paths.erase(b);
    if (auto st = saveOrFail(); !st) return fail(st.error());
  }
  for (const auto& b : around) {
    auto it = m.paths.find(b);
    // Worked out anew for each book, since the ledger shrinks as entries are erased.
    auto prot = folderCopyProtected(m, known, b);
    if (removeFolderCopyPathOutside(copyRoot, b, prot, it == m.paths.end() ? nullptr : &it->second)) continue;
    m.paths.erase(b);
    if (auto st = saveOrFail(); !st) return fail(st.error());
  }
  return FolderCopyResult{!W.empty(), W};
}

// A failed copy does not become a failed push: the inline path reports it as stale in the outcome.
// The background path returns an empty outcome at once, and its failure reaches the user as a
// notice.
SyncLayer::FolderCopyOutcome SyncLayer::folderCopyAfterPush(const Context& ctx, FolderCopyInput in) {
  FolderCopyOutcome out;
  const std::string muteKey = "remote:" + in.RemoteName + ":stale";
  if (in.Async) {
    std::lock_guard lk(copyTasks_.mu);
    // The context, the input and the key are held by value, because the caller's own are gone by
    // the time the thread uses them.
    copyTasks_.threads.emplace_back([this, ctx, in = std::move(in), muteKey] {
      auto r = mirrorFolderCopy(ctx, in);
      if (!r) {
        log::printf("Версии: фоновая копия в {} не догнала: {}", quote(in.RemoteName), r.error().message());
        suppressAndTellKind(ctx, "mirror_stale", muteKey, in.RemoteName, kStaleNote);
      } else {
        // Clears the key the failure notice is muted under, so that an old failure does not
        // silence a later one.
        clearAutosaveMute(muteKey);
      }
    });
    return out;
  }
  auto r = mirrorFolderCopy(ctx, in);
  if (!r) {
    out.stale = true;
    log::printf("Версии: копия в {} не догнала отправку: {}", quote(in.RemoteName), r.error().message());
    return out;
  }
  clearAutosaveMute(muteKey);
  if (r->pending) out.wipeAsk = r->paths;
  return out;
}

// The list is swapped out under the mutex and joined outside it, so a push can start another copy
// during the wait. A copy started after the swap is not waited for.
void SyncLayer::waitForFolderCopies() {
  std::vector<std::thread> running;
  {
    std::lock_guard lk(copyTasks_.mu);
    running.swap(copyTasks_.threads);
  }
  for (auto& t : running)
    if (t.joinable()) t.join();
}

// Destroying a std::thread that is still joinable ends the process, so copies nobody waited for
// are joined here.
SyncLayer::CopyTasks::~CopyTasks() {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// Reads the question as last saved, without taking the copy locks, so a copy now running may be
// about to change it.
Result<FolderCopyResult> SyncLayer::folderWipeState(const std::string& name) {
  auto places = copyPlaces(*this, name);
  if (!places) return fail(places.error());
  if (!*places) return FolderCopyResult{};
  FolderManifest m = loadFolderManifest((*places)->store);
  if (m.pendingWipe && !m.pendingWipe->paths.empty()) return FolderCopyResult{true, m.pendingWipe->paths};
  return FolderCopyResult{};
}

// Settles a pending wipe: with keep the files stay and the books are noted as declined, otherwise
// their copies are deleted. It takes the same locks in the same order as mirrorFolderCopy, so an
// answer and a copy do not both rewrite the ledger.
Status SyncLayer::answerFolderWipe(const Context& callerCtx, const std::string& name, bool keep) {
  auto places = copyPlaces(*this, name);
  if (!places) return fail(places.error());
  if (!*places) return {};
  const auto& [info, store, copyRoot] = **places;
  const std::string addr = quote(info.url);

  Context ctx = callerCtx.withTimeout(kCopyWait);
  CopyLocks locks;
  locks.release = lockCopyFolder(ctx, copyRoot);
  if (!locks.release) return fail(copyStale("the answer for " + addr + " could not start before its wait ended"));
  if (auto lf = tryLockFile(store + "/" + kMirrorLockName)) {
    locks.file = std::move(*lf);
  } else if (lf.error().is(kMirrorLockHeld)) {
    return fail(copyStale("another copy is writing to " + addr));
  } else {
    log::printf("Версии: файловый замок копии для {} недоступен: {}", addr, lf.error().message());
  }

  FolderManifest m = loadFolderManifest(store);
  // The question may have been answered or withdrawn since the user saw it; that counts as success
  // and changes nothing.
  if (!m.pendingWipe || m.pendingWipe->paths.empty()) return {};
  auto folder = openAttached(info.url);
  if (!folder) return fail(copyStale("the folder " + addr + " cannot be read: " + folder.error().message()));
  // The branches are listed afresh, because a book may have returned to the server since the
  // question was saved, and its copy must not be deleted on an old answer.
  auto branches = folderAdvertisedBranches(**folder);
  if (!branches) return fail(copyStale("the folder " + addr + " cannot be listed: " + branches.error().message()));
  FolderCopyInput in;
  in.RemoteName = name;
  in.Advertised = std::move(*branches);
  in.Prefix = info.prefix;
  in.Listed = true;

  m.wipeDeclined = folderUndecline(m.wipeDeclined, in);
  // U holds the books in question that are still gone; F leaves out those lying under a book that
  // is still there. Declining covers all of U, deleting goes through F alone.
  auto U = stillGonePaths(m.pendingWipe, in);
  auto F = dropUnderLivingAncestors(m, U, in);
  const std::string muteKey = "remote:" + name + ":wipe";
  auto saveOrFail = [&]() -> Status {
    if (auto st = saveFolderManifest(store, m); !st)
      return fail(copyStale("the copy ledger of " + addr + " could not be saved: " + st.error().message()));
    return {};
  };
  if (keep) {
    // mirrorFolderCopy counts declined names as settled when it judges whether everything is gone.
    if (!U.empty()) m.wipeDeclined = mergeStringSets(m.wipeDeclined, U);
    m.pendingWipe.reset();
    if (auto st = saveOrFail(); !st) return st;
    clearAutosaveMute(muteKey);
    return {};
  }

  // Checked again before anything is deleted, with links resolved now.
  if (auto st = refuseLibraryOverlap(root(), copyRoot); !st)
    return fail(copyStale("the folder " + addr + " overlaps the library"));
  // Copied first because the loop erases entries from the ledger, while each book must be compared
  // with all that were recorded at the start.
  std::vector<std::string> ledgerBooks;
  for (const auto& [b, _] : m.paths) ledgerBooks.push_back(b);
  std::vector<std::string> refused;
  for (const auto& b : F) {
    std::optional<std::string> relative;
    // Looks for a recorded book that stays and overlaps this one. If F holds "series" but not the
    // recorded "series/one", "series" is removed around the protected names; if F holds both, each
    // is removed whole.
    for (const auto& r : ledgerBooks)
      if (r != b && !listHas(F, r) && (bookContains(r, b) || bookContains(b, r))) {
        relative = r;
        break;
      }
    auto it = m.paths.find(b);
    const FolderPathState* entry = it == m.paths.end() ? nullptr : &it->second;
    bool wasRefused = relative ? removeFolderCopyPathOutside(copyRoot, b, folderCopyProtected(m, ledgerBooks, b), entry)
                               : removeFolderCopyPath(copyRoot, b, entry);
    if (wasRefused)
      refused.push_back(b);
    else
      m.paths.erase(b);
  }
  if (!refused.empty()) {
    // The question shrinks to the refused books, with a new time, so they can be answered again.
    // The entries of the deleted ones are already out of the ledger.
    m.pendingWipe = FolderPendingWipe{std::chrono::system_clock::now(), uniqueSortedPaths(refused)};
    if (auto st = saveFolderManifest(store, m); !st)
      log::printf("Версии: журнал копии {} не записан: {}", addr, st.error().message());
    std::string joined;
    for (const auto& r : refused) joined += (joined.empty() ? "" : ", ") + r;
    return fail(copyStale("the folder " + addr + " refused part of the answer (" + joined + ")"));
  }
  m.pendingWipe.reset();
  if (auto st = saveOrFail(); !st) return st;
  clearAutosaveMute(muteKey);
  return {};
}

std::vector<FolderWipeRow> SyncLayer::FolderWipeStates() {
  std::vector<FolderWipeRow> rows;
  if (!Repository()) return rows;
  auto list = ListRemotes();
  if (!list) return rows;
  for (const auto& info : *list) {
    if (!info.local || !remoteIsManaged(info.name)) continue;
    auto st = folderWipeState(info.name);
    if (!st) {
      log::printf("Версии: вопрос о копиях для {} не прочитан: {}", quote(info.name), st.error().message());
      // A server whose question cannot be read still gets a row, with nothing pending, so one
      // unreachable folder does not hide the others.
      rows.push_back({info.name, false, {}});
      continue;
    }
    rows.push_back({info.name, st->pending, st->paths});
  }
  return rows;
}

// Repacks and prunes each managed folder store that can be reached. A store that fails is logged
// and the next one is tried; cancellation is noticed between stores, not by the repack calls here.
// Without force, a store with fewer loose objects than looseThreshold is passed over.
void SyncLayer::housekeepFolderStores(const Context& ctx, bool force, int64_t looseThreshold, std::time_t graceSeconds) {
  auto list = ListRemotes();
  if (!list) return;
  bool repacked = false;
  for (const auto& info : *list) {
    if (ctx.done()) break;
    if (!info.local || folderOwnership(info.name) != 1) continue;
    auto store = attachedStoragePath(info.url);
    if (!store) continue;
    if (!force) {
      // countLoose looks into the `.git` folder of the folder it is given.
      std::string suffix = "/" + std::string(kStoreDirName);
      // For /srv/books/.git the count is taken at /srv/books. A store whose path does not end this
      // way cannot be counted like that, so it is repacked under force alone.
      bool dotGit = store->size() > suffix.size() && store->ends_with(suffix);
      if (!dotGit || countLoose(store->substr(0, store->size() - suffix.size())) < looseThreshold) continue;
    }
    auto folder = openAttached(*store);
    if (!folder) {
      log::printf("Версии: хранилище сервера «{}» не уплотнено: {}", info.name, folder.error().message());
      continue;
    }
    // One moment serves both steps: at time 10000 with a grace of 3600 the cutoff is 6400 for the
    // repack and for the prune.
    std::time_t cutoff = std::time(nullptr) - graceSeconds;
    repacked = true;
    auto packed = repackReachable(**folder, (*folder)->dir(), cutoff, cutoff);
    if (!packed) {
      log::printf("Версии: хранилище сервера «{}» не уплотнено: {}", info.name, packed.error().message());
      continue;
    }
    // Pruning needs the result of a repack that succeeded; after a failed one the loop has already
    // moved on and the loose objects stay.
    if (auto st = pruneLooseObjects(*packed, cutoff); !st)
      log::printf("Версии: хранилище сервера «{}» не уплотнено: {}", info.name, st.error().message());
  }
  if (repacked) platform::releaseFreedMemory();
}

}  // namespace quorvel::versions
