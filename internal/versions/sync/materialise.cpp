// Bringing a book from a server into the library, its journal and the
// journal's recovery at the next start.
#include "internal/versions/sync/materialise.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/history/replay.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/sibling.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

constexpr auto kBringPathLockWait = std::chrono::seconds(30);

// The server's version as it is written: its trailers, its shape and every
// file of its tree by the name relative to the book.
struct Brought {
  Hash head;
  Metadata meta;
  std::string kind;
  TreeMap files;
};

Result<Brought> broughtFrom(GitRepo& repo, const Hash& head, const CommitInfo& commit, Metadata meta,
                            const std::string& source) {
  Brought b;
  b.head = head;
  b.meta = std::move(meta);
  b.kind = validPathKind(b.meta.PathKind) ? b.meta.PathKind : std::string(kKindDir);
  Rules none;
  none.Path = source;
  auto files = treeMapOf(repo, commit.tree, none);
  if (!files) return fail(files.error());
  b.files = std::move(*files);
  return b;
}

// The same, read again by the recovery from the head alone.
Result<Brought> broughtAt(GitRepo& repo, const Hash& head, const std::string& source) {
  auto c = loadCommit(repo, head);
  if (!c) return fail(c.error());
  auto m = commitMetadata(c->message);
  if (!m) return fail(m.error());
  return broughtFrom(repo, head, *c, std::move(*m), source);
}

std::string joinLib(std::string_view base, std::string_view rel) { return std::string(base) + "/" + std::string(rel); }

std::string parentLib(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}

std::string sourceOf(const MaterialiseJournal& j) { return j.source && !j.source->empty() ? *j.source : j.path; }

// The rules the tree writer used: the version's own at the book's path,
// none at a sibling (the received-tree writer writes every file).
Rules writeRules(const Brought& b, const MaterialiseJournal& j) {
  if (j.target == sourceOf(j)) return rulesOfVersion(b.meta, j.target);
  Rules none;
  none.Path = j.target;
  return none;
}

// Each file the run writes: its library path and blob.
std::vector<std::pair<std::string, Hash>> writtenFiles(const Brought& b, const MaterialiseJournal& j) {
  std::vector<std::pair<std::string, Hash>> out;
  if (b.kind == kKindFile) {
    if (b.files.size() == 1) out.emplace_back(j.target, b.files.begin()->second);
    return out;
  }
  Rules rules = writeRules(b, j);
  Exclusion excl = rules.compile();
  for (const auto& [key, blob] : b.files) {
    std::string lib = joinLib(j.target, key);
    if (!excl.covers(lib)) out.emplace_back(std::move(lib), blob);
  }
  return out;
}

// The blob hash of the regular file at the library path, none when there is
// no such file (or it cannot be reached through the path rules).
std::optional<Hash> fileBlob(const std::string& root, const std::string& lib) {
  auto abs = library::ResolveMutationPath(root, lib);
  if (!abs) return std::nullopt;
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto h = hashFileAt(*abs);
  if (!h) return std::nullopt;
  return *h;
}

// Whether the target holds exactly the brought version: every file written
// with its content, and no other versionable file under a folder target.
Result<bool> completelyWritten(const std::string& root, const Brought& b, const MaterialiseJournal& j) {
  auto want = writtenFiles(b, j);
  for (const auto& [lib, blob] : want) {
    auto have = fileBlob(root, lib);
    if (!have || *have != blob) return false;
  }
  if (b.kind == kKindFile) return true;
  auto listed = diskFiles(root, j.target, writeRules(b, j));
  if (!listed) return fail(listed.error());
  return listed->size() == want.size();
}

// Removes the empty folders the run may have made below the target (and
// the target itself unless it stood there before); folders holding
// anything stay.
void removeEmptyFolders(const std::string& root, const std::vector<std::pair<std::string, Hash>>& files,
                        const MaterialiseJournal& j) {
  std::set<std::string, std::greater<>> folders;  // deepest first
  for (const auto& [lib, blob] : files)
    for (std::string p = parentLib(lib); p.size() > j.target.size(); p = parentLib(p)) folders.insert(p);
  for (const auto& f : folders)
    if (auto abs = library::ResolveMutationPath(root, f)) (void)::rmdir(abs->c_str());
  if (j.existed.value_or(false)) return;
  if (auto abs = library::ResolveMutationPath(root, j.target)) {
    struct stat st {};
    if (::lstat(abs->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::rmdir(abs->c_str());
  }
}

Status writeMaterialiseJournal(const std::string& storeDir, const MaterialiseJournal& j) {
  std::string text = dumpJSON(materialiseJournalToJSON(j));
  if (text.empty()) return fail(Error("encode journal materialise"));
  if (auto st = writeJournal(storeDir, kJournalMaterialise, text); !st) return st;
  // The journal guards the writes that follow: its name must be on disk
  // before they begin.
  return syncDir(storeDir);
}

// Gives the target its branch: the book's own path takes the server head
// (a head it had before is kept under a backup ref); a sibling gets the
// server's history replayed under its own name.
Status giveHistory(SyncLayer& svc, GitRepo& repo, const MaterialiseJournal& j, const Hash& head) {
  auto branch = refName(j.target);
  if (!branch) return fail(branch.error());
  const std::string ref = std::string(kBranchRefPrefix) + *branch;
  auto current = readRef(repo, ref);
  if (!current) return fail(current.error());
  if (j.target == sourceOf(j)) {
    if (*current && **current == head) return {};
    if (*current && !(*current)->isZero())
      if (auto b = svc.writePruneBackup(repo, ref, **current); !b) return fail(b.error());
    return setRef(repo, ref, head);
  }
  auto replayed = replayChain(repo, head, sourceOf(j), j.target);
  if (!replayed) return fail(replayed.error());
  return setRef(repo, ref, replayed->head);
}

// Puts back what a bring changed: files that still hold the brought
// content go (nothing else is touched), the folders it made when empty,
// the branch when the run had moved it, and the watch entry it added.
Status undoBring(SyncLayer& svc, GitRepo* repo, const std::optional<Brought>& b, const MaterialiseJournal& j) {
  if (b) {
    auto files = writtenFiles(*b, j);
    for (const auto& [lib, blob] : files) {
      auto have = fileBlob(svc.root(), lib);
      if (!have || *have != blob) continue;
      if (auto abs = library::ResolveMutationPath(svc.root(), lib)) (void)removeRestoredFile(*abs);
    }
    removeEmptyFolders(svc.root(), files, j);
  }
  bool branchLeft = false;
  if (repo) {
    if (auto branch = refName(j.target)) {
      const std::string ref = std::string(kBranchRefPrefix) + *branch;
      auto current = readRef(*repo, ref);
      // Only the run's own change is undone: the book's branch moved to the
      // server head, or a sibling's branch that did not exist before.
      // Journals without the earlier state leave the branch alone.
      if (current && *current && j.previous) {
        bool moved = j.target == sourceOf(j) ? (**current).hex() == j.head && *j.previous != j.head
                                             : (**current).hex() != *j.previous;
        if (moved && j.previous->empty())
          (void)removeRef(*repo, ref);
        else if (moved)
          if (auto prev = Hash::fromHex(*j.previous)) (void)setRef(*repo, ref, *prev);
      }
      if (auto now = readRef(*repo, ref); now && *now && !(*now)->isZero()) branchLeft = true;
    }
  }
  bool dropWatch = j.watched ? !*j.watched : !branchLeft;
  if (dropWatch) return svc.removeWatchEntry(j.target);
  return {};
}

Error notOnServerYet(const std::string& path, const std::string& server) {
  return Error(kNoVersionsYet).rewrap(std::string(kNoVersionsYet.text) + ": " + quote(path) + " is not on " +
                                      quote(server) + " yet");
}

}  // namespace

OrderedJson materialisedToJSON(const Materialised& m) {
  OrderedJson j = OrderedJson::object();
  j["path"] = m.target;
  j["head"] = m.head;
  return j;
}

OrderedJson materialiseJournalToJSON(const MaterialiseJournal& j) {
  OrderedJson o = OrderedJson::object();
  o["path"] = j.path;
  o["target"] = j.target;
  o["head"] = j.head;
  o["remote"] = j.remote;
  if (j.source) o["source"] = *j.source;
  if (j.previous) o["previous"] = *j.previous;
  if (j.watched) o["watched"] = *j.watched;
  if (j.existed) o["existed"] = *j.existed;
  return o;
}

std::optional<MaterialiseJournal> materialiseJournalFromJSON(std::string_view text) {
  Json o = Json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  MaterialiseJournal j;
  for (auto [key, field] : {std::pair{"path", &j.path}, std::pair{"target", &j.target}, std::pair{"head", &j.head},
                            std::pair{"remote", &j.remote}}) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"source", &j.source}, std::pair{"previous", &j.previous}}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"watched", &j.watched}, std::pair{"existed", &j.existed}}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  return j;
}

Result<Materialised> SyncLayer::Materialise(const Context& ctx, const std::string& server, const std::string& pathIn) {
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return fail(cleaned.error());
  const std::string path = *cleaned;
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto info = remoteInfo(server, *repo);
  if (!info) return fail(info.error());
  auto n = refName(path);
  if (!n) return fail(n.error());
  auto tracked = readRef(*repo, trackingRef(server, *n));
  if (!tracked) return fail(tracked.error());
  if (!*tracked || (*tracked)->isZero()) return fail(notOnServerYet(path, server));
  const Hash head = **tracked;

  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return fail(st.error());
  repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  // The book's path is locked while it is judged and written, so that no
  // save of an open document lands in the middle.
  const Context wait = ctx.withTimeout(kBringPathLockWait);
  auto heldPath = pathLocks()->LockManyCtx(wait, {path});
  if (!heldPath) return fail(wrap(heldPath.error(), "the path " + quote(path) + " is busy"));

  auto version = versionOf(repo.get(), path, head.hex());
  if (!version) return fail(version.error());

  auto taken = pathOccupied(root_, path);
  if (!taken) return fail(taken.error());
  const std::string localRef = localBranch(*n);
  std::string target = path;
  std::optional<library::Release> heldSibling;
  if (*taken) {
    auto local = readRef(*repo, localRef);
    if (!local) return fail(local.error());
    if (*local && !(*local)->isZero())
      return fail(Error(kNewerElsewhere)
                      .rewrap(std::string(kNewerElsewhere.text) + ": " + quote(path) + " already has versions here"));
    target = uniqueSiblingPath(root_, path, kSiblingFromServer, localNow());
    auto held = pathLocks()->LockManyCtx(wait, {target});
    if (!held) return fail(wrap(held.error(), "the path " + quote(target) + " is busy"));
    heldSibling = std::move(*held);
  }
  auto brought = broughtFrom(*repo, head, version->commit, version->meta, path);
  if (!brought) return fail(brought.error());

  // What stands there now, for the recovery to put back.
  MaterialiseJournal journal{target, target, head.hex(), server, path, "", false, false};
  auto targetBranch = refName(target);
  if (!targetBranch) return fail(targetBranch.error());
  const std::string targetRef = std::string(kBranchRefPrefix) + *targetBranch;
  if (auto before = readRef(*repo, targetRef); before && *before) journal.previous = (*before)->hex();
  if (auto list = freshWatchList(); list && list->entry(target)) journal.watched = true;
  {
    struct stat st {};
    journal.existed = ::lstat(mustLibraryPath(root_, target).c_str(), &st) == 0;
  }
  if (auto st = writeMaterialiseJournal(storeDir(), journal); !st) return fail(st.error());
  crashPoint("materialise.journal");

  // A failure before the branch is set puts the library back as it was.
  auto undo = [&](const Error& e) -> Result<Materialised> {
    auto undone = undoBring(*this, repo.get(), *brought, journal);
    auto cleared = clearJournal(storeDir(), kJournalMaterialise);
    if (!undone) return fail(wrap(e, "undo: " + undone.error().message()));
    if (!cleared) return fail(wrap(e, "journal: " + cleared.error().message()));
    return fail(e);
  };
  Rules rules = rulesOfVersion(brought->meta, target);
  Status written = target == path ? applyTree(path, brought->kind, brought->files, rules)
                                  : applyReceivedTree(target, brought->kind, brought->files);
  if (!written) return undo(written.error());
  crashPoint("materialise.written");

  if (auto st = giveHistory(*this, *repo, journal, head); !st) return undo(st.error());
  crashPoint("materialise.branch");

  // From here the copy is complete on disk: a failure leaves the journal,
  // and the next start finishes the watch entry.
  if (auto st = watchWithRules(target, brought->kind, rules); !st) return fail(st.error());
  crashPoint("materialise.watched");
  if (auto st = clearJournal(storeDir(), kJournalMaterialise); !st) return fail(st.error());
  return Materialised{target, head.hex()};
}

Result<WatchEntry> SyncLayer::watchWithRules(const std::string& path, std::string_view pathKind, const Rules& rules) {
  if (pathKind != kKindDir || path.find('/') != std::string::npos) return WatchEntry{};
  auto list = freshWatchList();
  if (!list) return fail(list.error());
  auto branch = refName(path);
  if (!branch) return fail(branch.error());
  WatchEntry e;
  if (const WatchEntry* old = list->entry(path)) {
    e = *old;
  } else {
    e.Path = path;
    e.AddedAt = std::chrono::system_clock::now();
  }
  e.Ref = std::string(kBranchRefPrefix) + *branch;
  e.Kind = std::string(pathKind);
  if (rules.Path == path && rules.Validate()) {
    e.Rules = rules;
    e.Rules.PreCarve = false;
    e.RulesInitialized = true;
  }
  list->add(e);
  if (auto st = absorbMarks(*list, path); !st) return fail(st.error());
  if (auto st = list->save(); !st) return fail(st.error());
  WatchEntry saved = *list->entry(path);
  setWatchStore(std::move(*list));
  return saved;
}

Status SyncLayer::removeWatchEntry(const std::string& path) {
  auto list = freshWatchList();
  if (!list) return fail(list.error());
  auto before = list->Watched.size();
  std::erase_if(list->Watched, [&](const WatchEntry& e) { return e.Path == path; });
  if (list->Watched.size() == before) return {};
  if (auto st = list->save(); !st) return st;
  setWatchStore(std::move(*list));
  return {};
}

Status recoverMaterialise(const std::string& storeDir) {
  auto bytes = readJournal(storeDir, kJournalMaterialise);
  if (!bytes) {
    if (is(bytes.error(), kNotExist)) return {};
    return fail(bytes.error());
  }
  auto rec = materialiseJournalFromJSON(*bytes);
  if (!rec) return clearJournal(storeDir, kJournalMaterialise);
  const MaterialiseJournal& j = *rec;

  auto svc = ServiceBase::recoveryInstanceAs<SyncLayer>(storeDir);
  std::lock_guard w(svc->writeMutex());
  auto opened = svc->refreshRepository();
  if (!opened && !is(opened.error(), kNoRepository)) return opened;
  auto repo = svc->Repository();
  const bool usable = !j.target.empty() && library::ResolveMutationPath(svc->root(), j.target).has_value();

  std::optional<Brought> b;
  auto head = Hash::fromHex(j.head);
  if (repo && head && usable)
    if (auto got = broughtAt(*repo, *head, sourceOf(j))) b = std::move(*got);

  if (b && repo) {
    // The copy was written in full: finish the run rather than delete a
    // complete book.
    auto complete = completelyWritten(svc->root(), *b, j);
    if (complete && *complete) {
      if (auto st = giveHistory(*svc, *repo, j, *head); !st) return st;
      if (auto st = svc->watchWithRules(j.target, b->kind, rulesOfVersion(b->meta, j.target)); !st)
        return fail(st.error());
      return clearJournal(storeDir, kJournalMaterialise);
    }
  }
  // Without the brought tree nothing on disk can be told apart from the
  // user's own files, so they all stay.
  (void)undoBring(*svc, repo.get(), usable ? b : std::nullopt, j);
  return clearJournal(storeDir, kJournalMaterialise);
}

}  // namespace quorvel::versions
