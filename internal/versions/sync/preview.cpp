/*
 * Shows the history of a book on a server, and compares its versions, from a temporary repository
 * kept outside the library. OpenRemotePreview builds that repository, brings one branch into it by
 * fetch or local copy, and stores the listed versions in a session under a random token. Later
 * calls look the session up by token, lock it, check that it is not closed and renew its idle
 * time. Sessions end by an explicit close, idle expiry, eviction at the cap or service shutdown,
 * and the folder goes with them. A session's own mutex is taken before previewMu_, never while
 * previewMu_ is held.
 */
#include "internal/versions/sync/preview.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <git2.h>
#include <openssl/sha.h>

#include "core/files.h"
#include "core/text.h"
#include "internal/library/paths.h"
#include "internal/platform/filelock.h"
#include "internal/platform/platform.h"
#include "internal/versions/sync/attach.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/store/history.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

// --- records ------------------------------------------------------------------

OrderedJson remoteVersionToJSON(const RemoteVersion& v) {
  OrderedJson j = OrderedJson::object();
  j["hash"] = v.hash;
  j["title"] = v.title;
  j["kind"] = v.kind;
  j["time"] = formatTimeOffset(v.time, v.offsetMinutes);
  j["local"] = v.local;
  j["diffable"] = v.diffable;
  return j;
}

OrderedJson remotePreviewPageToJSON(const RemotePreviewPage& p) {
  OrderedJson j = OrderedJson::object();
  j["token"] = p.token;
  j["remote"] = p.remote;
  j["path"] = p.path;
  j["kind"] = p.kind;
  j["versions"] = OrderedJson::array();
  for (const auto& v : p.versions) j["versions"].push_back(remoteVersionToJSON(v));
  j["hasMore"] = p.hasMore;
  // The key is left out, not written empty, when the library had no branch for the path as the
  // preview was opened.
  if (!p.localHead.empty()) j["localHead"] = p.localHead;
  j["hasLocalFiles"] = p.hasLocalFiles;
  return j;
}

// RemotePreviewDiff fills just one of the two results, fileDiff for a single file and diff
// otherwise, so a reader gets one of these keys beside "kind".
OrderedJson remoteDiffResultToJSON(const RemoteDiffResult& r) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = r.kind;
  if (r.diff) j["diff"] = diffResultToJSON(*r.diff);
  if (r.fileDiff) j["fileDiff"] = fileDiffResultToJSON(*r.fileDiff);
  return j;
}

// Builds the constant prefix, then the first four bytes of the root's SHA-256 as eight hex digits,
// then a dash; a byte 0x3f becomes "3f". The same root string gives the same prefix, so a
// library's preview folders can be found by name. Another spelling of the same root gives a
// different one.
std::string previewDirPrefix(const std::string& root) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(root.data()), root.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string prefix(kPreviewDirPrefix);
  for (int i = 0; i < 4; ++i) {
    prefix.push_back(hex[digest[i] >> 4]);
    prefix.push_back(hex[digest[i] & 15]);
  }
  prefix.push_back('-');
  return prefix;
}

// Recovers the library root from the alternates line that newPreviewRepo wrote, then asks whether
// that library's lock is held elsewhere. A folder with no readable line, a line with another
// ending or an empty root yields false, so a folder that cannot be tied to a library is not
// reported as abandoned. This includes one whose alternates file is not written yet.
bool previewAbandoned(const std::string& dir) {
  std::ifstream in(dir + "/objects/info/alternates");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const std::string tail = "/" + std::string(kStoreDirName) + "/objects";
  if (!line.ends_with(tail) || line.size() == tail.size()) return false;
  const std::string root = line.substr(0, line.size() - tail.size());
  return !platform::lockHeldElsewhere(root + "/" + kLibraryLockName);
}

Result<std::string> newPreviewToken() { return randomHex(16); }

// Cuts one page out of the list taken when the preview was opened; pages count from 1, and
// out-of-range arguments are clamped instead of refused. With 45 versions and a size of 20, page 3
// covers indexes 40 to 44 and hasMore is false. For page 4 the start is clamped from 60 to 45,
// which gives an empty page.
RemotePreviewPage previewPage(const PreviewSession& s, int page, int size) {
  if (size < 1) size = kPreviewPageSize;
  if (size > kPreviewPageMax) size = kPreviewPageMax;
  if (page < 1) page = 1;
  RemotePreviewPage p;
  p.token = s.token;
  p.remote = s.remote;
  p.path = s.path;
  p.kind = s.kind;
  p.localHead = s.localHead;
  p.hasLocalFiles = s.hasLocalFiles;
  const size_t n = s.versions.size();
  const size_t start = std::min(n, static_cast<size_t>(page - 1) * static_cast<size_t>(size));
  const size_t end = std::min(n, start + static_cast<size_t>(size));
  p.versions.assign(s.versions.begin() + static_cast<std::ptrdiff_t>(start),
                    s.versions.begin() + static_cast<std::ptrdiff_t>(end));
  p.hasMore = end < n;
  return p;
}

// --- idle timers ----------------------------------------------------------------

PreviewTimers::~PreviewTimers() { shutdown(); }

// Joins outside the lock, because run() needs mu_ to see quit_ and leave. The join also waits for
// a callback in progress, so the caller must not hold a lock the callback takes, nor be on the
// timer thread itself. A second call finds nothing to join.
void PreviewTimers::shutdown() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Sets or replaces the token's due time and starts the thread on first use. After shutdown it does
// nothing, so no new thread can appear. The notification is needed because the new entry may fall
// due before the one run() is waiting for.
void PreviewTimers::arm(const std::string& token, std::chrono::steady_clock::duration after) {
  std::lock_guard lk(mu_);
  if (quit_) return;
  due_[token] = std::chrono::steady_clock::now() + after;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

// Needs no notification: the thread wakes at the old time, finds the entry gone and looks again. A
// callback whose token was already taken out of the map still runs, so the callback has to cope
// with a session that is closed by then.
void PreviewTimers::stop(const std::string& token) {
  std::lock_guard lk(mu_);
  due_.erase(token);
}

void PreviewTimers::run() {
  std::unique_lock lk(mu_);
  while (!quit_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto next = std::min_element(due_.begin(), due_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (const auto when = next->second; std::chrono::steady_clock::now() < when) {
      // A copy: wait_until reads the time again once it wakes, and the entry
      // may have been stopped (removed) meanwhile.
      cv_.wait_until(lk, when);
      continue;
    }
    // The token is copied and its entry erased before the call, so a callback that arms the same
    // token again keeps its new entry.
    std::string token = next->first;
    due_.erase(next);
    // The callback takes the preview's own locks: never under ours.
    lk.unlock();
    fire_(token);
    lk.lock();
  }
}

PreviewTable::~PreviewTable() {
  // A service that goes without Close still leaves no folder behind.
  timers.shutdown();
  // The timer thread is joined by now, so no callback can close a session alongside this loop. The
  // steps match closePreviewLocked, without its timer and table removal.
  for (auto& [token, s] : open) {
    std::lock_guard lk(s->mu);
    if (s->closed) continue;
    s->closed = true;
    s->repo.reset();
    std::error_code ec;
    std::filesystem::remove_all(s->dir, ec);
  }
}

// --- the temporary repository ---------------------------------------------------

namespace {

// Makes a fresh folder with the library's preview prefix in the system
// temporary folder.
Result<std::string> makePreviewDir(const std::string& root) {
  // mkdtemp replaces the six X characters in place and creates the folder for the current user
  // only. It needs a writable, zero-terminated buffer, hence the copy into a vector.
  std::string tmpl = platform::tempDir() + "/" + previewDirPrefix(root) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return fail(sysError(errno, "create a preview folder in " + platform::tempDir()));
  return std::string(buf.data());
}

// A bare repository in `dir` whose HEAD names refs/heads/master and which
// borrows every object of the library through its alternates file.
Result<std::shared_ptr<GitRepo>> newPreviewRepo(const std::string& dir, const std::string& root) {
  // The handle from the initialisation is freed and the repository opened again at the end, once
  // the alternates file exists, so that the returned one sees the library's objects.
  git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
  opts.initial_head = "master";
  git_repository* h = nullptr;
  int rc = git_repository_init_ext(&h, dir.c_str(), &opts);
  if (rc != 0) return fail(wrap(gitError(rc), "create the preview repository"));
  git_repository_free(h);
  const std::string info = dir + "/objects/info";
  if (::mkdir(info.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError(errno, "mkdir " + info));
  const std::string alternates = info + "/alternates";
  int fd = ::open(alternates.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError(errno, "create " + alternates));
  // previewAbandoned parses this line back into the root, so the two must change together.
  const std::string line = root + "/" + std::string(kStoreDirName) + "/objects\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (!written) return fail(sysError(e, "write " + alternates));
  return GitRepo::open(dir);
}

// Reopens the temporary repository so that refs written through another
// handle are seen.
Result<std::shared_ptr<GitRepo>> openPreviewRepo(const std::string& dir) { return GitRepo::open(dir); }

// "the path is not on the server: \"<path>\"".
Error notOnServer(const std::string& path) {
  return Error(kNotOnServer).rewrap(std::string(kNotOnServer.text) + ": " + quote(path));
}

// Uses lstat, so a symbolic link at the path counts as absent, as does a path that cannot be
// resolved or examined.
bool pathExistsLocally(const std::string& root, const std::string& path) {
  auto abs = library::ResolveLibraryPath(root, path);
  if (!abs) return false;
  struct stat st {};
  return ::lstat(abs->c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

// Accepts upper-case digits too; RemotePreviewDiff lowers them before its lookup. The cast matters
// because isxdigit is undefined for negative char values.
bool isHex40(std::string_view s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

int64_t previewNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// --- the service's operations ---------------------------------------------------

TimePoint SyncLayer::previewNow() {
  // Copies the clock under previewMu_ and calls it after release, so the lock is not held while a
  // test clock runs. Without a test clock the system time is used.
  PreviewTable::Clock clock;
  {
    std::lock_guard lk(previewMu_);
    clock = previews_.clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

void SyncLayer::setPreviewClockForTest(std::function<TimePoint()> clock) {
  std::lock_guard lk(previewMu_);
  previews_.clock = std::move(clock);
}

// A new limit takes effect at the next open, which does the evicting. Timers already armed keep
// their due time, but expirePreview reads the new idle period when they fire.
void SyncLayer::setPreviewLimitsForTest(std::chrono::steady_clock::duration idle, size_t limit) {
  std::lock_guard lk(previewMu_);
  previews_.ttl = idle;
  previews_.limit = limit;
}

// Gives a layer that reads the library's root but resolves versions in the given repository. It
// shares the caller's path locks, so a comparison that reads the disk is coordinated with other
// work on the same paths. The cast is unchecked: bareInstance must return a SyncLayer here.
std::shared_ptr<SyncLayer> SyncLayer::comparisonInstance(const std::string& root, std::shared_ptr<GitRepo> repo,
                                                       std::shared_ptr<library::Locks> locks) {
  auto s = std::static_pointer_cast<SyncLayer>(bareInstance(root));
  s->repo_ = std::move(repo);
  s->setPathLocks(std::move(locks));
  return s;
}

// Fetches the book's single branch into kPreviewRef of the temporary repository, under the
// server's lock. The repository is opened anew from its folder, so the caller has to reopen its
// own handle to see the ref. No matching ref, an empty server and an empty result all become the
// same "not on the server" error; other failures pass through.
Status SyncLayer::fetchIntoPreview(const Context& ctx, const std::string& server, const RemoteInfo& info,
                                 const std::string& dir, const std::string& path, const std::string& branch) {
  const std::string source = serverBranch(info.prefix, branch);
  return underServerLock(ctx, server, info, [&](GitRepo&, git_repository*, const std::string& url,
                                                RemoteCredentials& creds) -> Status {
    auto preview = openPreviewRepo(dir);
    if (!preview) return fail(preview.error());
    auto handle = (*preview)->borrow();
    if (!handle) return fail(handle.error());
    // The listing on the same connection tells a missing book (or an empty
    // server) apart from a failed transfer.
    auto got = fetchListedInto(handle->get(), url, creds, {"+" + source + ":" + std::string(kPreviewRef)});
    if (!got) {
      if (isNoMatchingRef(got.error()) || isEmptyRemote(got.error())) return fail(notOnServer(path));
      return fail(got.error());
    }
    if (got->empty()) return fail(notOnServer(path));
    return {};
  });
}

// The counterpart of fetchIntoPreview for a server that is a local folder. The tip is loaded from
// the source before copying, and the ref is set only after the copy succeeded, so kPreviewRef does
// not name a commit that failed to arrive.
Status SyncLayer::copyIntoPreview(const Context& ctx, const RemoteInfo& info, GitRepo& preview,
                                const std::string& path, const std::string& branch) {
  auto folder = openAttached(info.url);
  if (!folder) return fail(folder.error());
  auto tip = attachedBranchHash(**folder, info.prefix, std::string(kBranchRefPrefix) + branch);
  if (!tip) {
    if (is(tip.error(), kNoVersionsYet)) return fail(notOnServer(path));
    return fail(tip.error());
  }
  if (auto c = loadCommit(**folder, *tip); !c) return fail(c.error());
  if (auto st = copyCommitTree(ctx, preview, **folder, *tip); !st) return st;
  return setRef(preview, std::string(kPreviewRef), *tip);
}

// Walks the history from the head and turns each commit into a list entry. A commit with metadata
// gives its own title and kind, and is diffable only if it was recorded for this same path. One
// without metadata gets a title derived from its message and the kind passed in.
Result<std::vector<RemoteVersion>> SyncLayer::listPreviewVersions(GitRepo& preview, const Hash& head,
                                                               const std::string& path, const std::string& kind) {
  auto lib = Repository();
  std::vector<RemoteVersion> out;
  auto walked = walkHistory(preview, head, [&](const CommitInfo& c) {
    RemoteVersion v;
    v.hash = c.hash.hex();
    v.time = TimePoint(std::chrono::seconds(c.time));
    v.offsetMinutes = c.offsetMinutes;
    v.kind = kind;
    if (auto md = commitMetadata(c.message)) {
      v.title = md->Title;
      v.diffable = md->Path == path;
      if (!md->PathKind.empty()) v.kind = md->PathKind;
    } else {
      v.title = ExternalTitle(c.message);
    }
    if (lib) {
      // Asked of the library, not of the preview, which sees both sets of objects through its
      // alternates. A failed lookup counts as not local.
      auto found = objectExists(*lib, c.hash);
      v.local = found && *found;
    }
    out.push_back(std::move(v));
    return true;
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Checks the arguments, brings the branch into a new temporary repository, lists its versions and
// enters the session into the table. The first page is returned with the token that the later
// calls need.
Result<RemotePreviewPage> SyncLayer::OpenRemotePreview(const Context& ctx, std::string_view serverIn,
                                                     std::string_view pathIn, std::string_view kindIn) {
  if (!Repository()) return fail(Error(kServiceClosed));
  const std::string server(serverIn);
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return fail(notOnServer(std::string(pathIn)));
  const std::string path = *cleaned;
  auto lib = Repository();
  if (!lib) return fail(Error(kServiceClosed));
  auto info = remoteInfo(server, *lib);
  if (!info) return fail(info.error());
  installLocalTransport();
  auto branch = refName(path);
  if (!branch) return fail(notOnServer(path));
  // Drops the library's repository for the length of the transfer. It is asked for again
  // afterwards, and the call fails if the service has closed meanwhile.
  lib.reset();

  auto dir = makePreviewDir(root_);
  if (!dir) return fail(dir.error());
  // Every failure from here on takes the folder with it.
  struct FolderGuard {
    std::string dir;
    bool keep = false;
    ~FolderGuard() {
      if (keep) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } guard{*dir};

  auto preview = newPreviewRepo(*dir, root_);
  if (!preview) return fail(preview.error());
  if (info->local) {
    if (auto st = copyIntoPreview(ctx, *info, **preview, path, *branch); !st) return fail(st.error());
  } else {
    if (auto st = fetchIntoPreview(ctx, server, *info, *dir, path, *branch); !st) return fail(st.error());
    preview = openPreviewRepo(*dir);
    if (!preview) return fail(preview.error());
  }
  crashPoint("preview-fetched");
  auto head = resolveRef(**preview, std::string(kPreviewRef));
  if (!head || head->isZero()) return fail(notOnServer(path));
  auto top = loadCommit(**preview, *head);
  if (!top) return fail(top.error());

  // The kind recorded in the head version wins, then a valid kind from the caller, then "dir".
  std::string kind = validPathKind(kindIn) ? std::string(kindIn) : "dir";
  if (auto md = commitMetadata(top->message); md && validPathKind(md->PathKind)) kind = md->PathKind;

  auto versions = listPreviewVersions(**preview, *head, path, kind);
  if (!versions) return fail(versions.error());

  lib = Repository();
  if (!lib) return fail(Error(kServiceClosed));
  auto session = std::make_shared<PreviewSession>();
  if (auto local = resolveRef(*lib, std::string(kBranchRefPrefix) + *branch); local && !local->isZero())
    session->localHead = local->hex();
  session->hasLocalFiles = pathExistsLocally(root_, path);

  auto token = newPreviewToken();
  if (!token) return fail(token.error());
  session->token = *token;
  session->dir = *dir;
  session->repo = std::move(*preview);
  session->remote = server;
  session->path = path;
  session->kind = kind;
  session->versions = std::move(*versions);
  // RemotePreviewDiff uses this map both to recognise a server version and to learn whether it can
  // be compared.
  for (const auto& v : session->versions) session->serverHashes.emplace(v.hash, v.diffable);
  session->lastUsed = previewNanos(previewNow());

  // Enter the table; at the cap, the least recently used others go.
  std::vector<std::shared_ptr<PreviewSession>> evicted;
  {
    // The closed flag is checked under the same lock as the insertion, so closeAllPreviews either
    // sees this session or makes the call fail. The new session is exempt from eviction: with a
    // limit of 4 and four already open, the size becomes 5 and the least recently used of the
    // older four goes. With a limit of 0 the loop stops once only the new one is left.
    std::lock_guard lk(previewMu_);
    if (previewClosed_) return fail(Error(kServiceClosed));
    previews_.open[session->token] = session;
    while (previews_.open.size() > previews_.limit) {
      std::shared_ptr<PreviewSession> oldest;
      for (const auto& [t, s] : previews_.open)
        if (s != session && (!oldest || s->lastUsed < oldest->lastUsed)) oldest = s;
      if (!oldest) break;
      previews_.open.erase(oldest->token);
      evicted.push_back(oldest);
    }
  }
  // Closed only after previewMu_ is released, because closePreviewLocked takes that lock itself
  // while the session's lock is held.
  for (const auto& s : evicted) {
    std::lock_guard lk(s->mu);
    closePreviewLocked(*s);
  }

  std::lock_guard lk(session->mu);
  // Once in the table, the session could already have been evicted by another open or closed by
  // closeAllPreviews.
  if (session->closed) return fail(Error(kServiceClosed));
  armPreviewTimer(*session);
  // From here the session owns the folder, and closing it removes the folder.
  guard.keep = true;
  crashPoint("preview-open");
  return previewPage(*session, 1, kPreviewPageSize);
}

// The shared pointer keeps the session alive after it leaves the table, but not open. Callers must
// lock its mutex and check closed before using it.
std::shared_ptr<PreviewSession> SyncLayer::previewSession(std::string_view token) {
  if (token.empty()) return nullptr;
  std::lock_guard lk(previewMu_);
  auto it = previews_.open.find(std::string(token));
  return it == previews_.open.end() ? nullptr : it->second;
}

void SyncLayer::armPreviewTimer(PreviewSession& s) {
  if (s.closed) return;
  std::chrono::steady_clock::duration ttl;
  {
    std::lock_guard lk(previewMu_);
    ttl = previews_.ttl;
  }
  previews_.timers.arm(s.token, ttl);
}

// Called with the session's lock held. It renews both the last-used time, which decides eviction
// and expiry, and the timer.
void SyncLayer::touchPreviewLocked(PreviewSession& s) {
  s.lastUsed = previewNanos(previewNow());
  armPreviewTimer(s);
}

// The caller holds the session's lock. Setting closed first makes a repeated call harmless and
// turns away callers who found the session earlier and are waiting for the lock. The repository is
// released before its folder is deleted, and a failed deletion is ignored.
void SyncLayer::closePreviewLocked(PreviewSession& s) {
  if (s.closed) return;
  s.closed = true;
  previews_.timers.stop(s.token);
  {
    std::lock_guard lk(previewMu_);
    auto it = previews_.open.find(s.token);
    // Eviction and closeAllPreviews have already taken the session out, so a missing entry is
    // normal.
    if (it != previews_.open.end() && it->second.get() == &s) previews_.open.erase(it);
  }
  s.repo.reset();
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// A timer firing only prompts a check, since the session may have been used in the meantime. Idle
// time is measured again under the session's lock: with a limit of 600 seconds and 240 seconds
// idle, the timer is armed for the remaining 360. An unknown or closed session is ignored.
void SyncLayer::expirePreview(const std::string& token) {
  auto s = previewSession(token);
  if (!s) return;
  std::lock_guard lk(s->mu);
  if (s->closed) return;
  std::chrono::steady_clock::duration ttl;
  {
    std::lock_guard tl(previewMu_);
    ttl = previews_.ttl;
  }
  auto idle = std::chrono::nanoseconds(previewNanos(previewNow()) - s->lastUsed);
  if (idle < ttl) {
    previews_.timers.arm(token, ttl - std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle));
    return;
  }
  closePreviewLocked(*s);
}

// Tokens are copied first because expirePreview takes previewMu_ itself and may erase from the
// table.
void SyncLayer::expireIdlePreviews() {
  std::vector<std::string> tokens;
  {
    std::lock_guard lk(previewMu_);
    for (const auto& [t, s] : previews_.open) tokens.push_back(t);
  }
  for (const auto& t : tokens) expirePreview(t);
}

// Serves the list stored at opening, without contacting the server. Reading a page counts as use
// and postpones expiry.
Result<RemotePreviewPage> SyncLayer::RemotePreviewHistory(std::string_view token, int page, int size) {
  auto s = previewSession(token);
  if (!s) return fail(Error(kPreviewGone));
  std::lock_guard lk(s->mu);
  if (s->closed) return fail(Error(kPreviewGone));
  touchPreviewLocked(*s);
  return previewPage(*s, page, size);
}

// Each side is the disk, a server version from this preview or a library version of the same path,
// and at least one must be a server version. Anything else is refused as not comparable. The
// session stays locked throughout, so its folder cannot be removed during the comparison.
Result<RemoteDiffResult> SyncLayer::RemotePreviewDiff(std::string_view token, std::string_view fromIn,
                                                   std::string_view toIn) {
  auto s = previewSession(token);
  if (!s) return fail(Error(kPreviewGone));
  std::lock_guard lk(s->mu);
  if (s->closed) return fail(Error(kPreviewGone));
  touchPreviewLocked(*s);

  std::string sides[2] = {trimSpace(fromIn), trimSpace(toIn)};
  if (sides[0].empty() || sides[1].empty() || sides[0] == sides[1]) return fail(Error(kNotComparable));
  auto lib = Repository();
  bool anyServer = false;
  for (auto& side : sides) {
    if (side == kDiskSide) {
      // Reflects what stood on disk when the preview was opened, not now.
      if (!s->hasLocalFiles) return fail(Error(kNotComparable));
      continue;
    }
    if (!isHex40(side)) return fail(Error(kNotComparable));
    std::transform(side.begin(), side.end(), side.begin(), [](unsigned char c) { return std::tolower(c); });
    // Looked up before the library, so a commit present on both sides counts as a server version.
    if (auto it = s->serverHashes.find(side); it != s->serverHashes.end()) {
      if (!it->second) return fail(Error(kNotComparable));
      anyServer = true;
      continue;
    }
    // A version of the library's own history of the same path.
    if (!lib) return fail(Error(kNotComparable));
    // The dereference relies on isHex40 having accepted the text above.
    auto c = loadCommit(*lib, *Hash::fromHex(side));
    if (!c) return fail(Error(kNotComparable));
    auto md = commitMetadata(c->message);
    if (!md || md->Path != s->path) return fail(Error(kNotComparable));
  }
  // Equality is tested again because the same hash in different letter case passes the first test
  // and matches only after lowering.
  if (!anyServer || sides[0] == sides[1]) return fail(Error(kNotComparable));

  // Both histories resolve in the preview repository (the library's objects
  // through its alternates); "disk" reads the library's working files.
  auto view = comparisonInstance(root_, s->repo, pathLocks());
  RemoteDiffResult r;
  if (s->kind == kKindFile) {
    r.kind = std::string(kKindFile);
    // The disk side is passed with an empty source path, a version with the book's path.
    auto source = [&](const std::string& side) { return side == kDiskSide ? std::string() : s->path; };
    auto diff = view->FileDiff(s->path, source(sides[0]), sides[0], source(sides[1]), sides[1]);
    if (!diff) return fail(diff.error());
    r.fileDiff = std::move(*diff);
  } else {
    r.kind = s->kind;
    auto diff = view->Diff(s->path, sides[0], sides[1]);
    if (!diff) return fail(diff.error());
    r.diff = std::move(*diff);
  }
  return r;
}

// An empty token is an error, but an unknown one succeeds, so closing twice is fine. The call
// waits for a page or comparison in progress on the same session.
Status SyncLayer::CloseRemotePreview(std::string_view token) {
  if (token.empty()) return fail(Error(kPreviewGone));
  auto s = previewSession(token);
  if (!s) return {};
  std::lock_guard lk(s->mu);
  closePreviewLocked(*s);
  return {};
}

bool SyncLayer::previewsClosed() const {
  std::lock_guard lk(previewMu_);
  return previewClosed_;
}

// The flag and the swap share one lock, so no session can enter the table afterwards. Working on
// the swapped-out map lets each session's lock be taken without holding previewMu_.
void SyncLayer::closeAllPreviews() {
  std::map<std::string, std::shared_ptr<PreviewSession>> taken;
  {
    std::lock_guard lk(previewMu_);
    previewClosed_ = true;
    taken.swap(previews_.open);
  }
  for (auto& [token, s] : taken) {
    std::lock_guard lk(s->mu);
    closePreviewLocked(*s);
  }
}

}  // namespace quorvel::versions
