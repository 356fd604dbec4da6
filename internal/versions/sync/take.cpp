// Taking a server's copy of a path, its journal and its recovery (take.h).
#include "internal/versions/sync/take.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/library/atomic.h"
#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/sync/divergence.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/sync/sibling.h"
#include "internal/versions/sync/token_table.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/store/tree.h"
#include "internal/versions/store/wholeness.h"

namespace quorvel::versions {

namespace {

// Bounds the wait for the path locks. The context carrying it is used twice in a take, for the
// path itself and for the siblings outside it.
constexpr auto kTakePathLockWait = std::chrono::seconds(30);
// Title of the version saved when the files on disk differ from the branch head before a take.
constexpr std::string_view kSafetyTitle = "Перед получением с сервера";

// The journal parser passes `target`, a non-empty `local` and each written hash through this
// check. Recovery relies on it when it dereferences Hash::fromHex(j->local) without testing the
// result.
bool isHex40(std::string_view s) { return s.size() == 40 && Hash::fromHex(s).has_value(); }

// "books/a/x.txt" gives "books/a"; a name without a slash gives ".", so the result can still be
// handed to ensureDirectory or syncDir.
std::string folderOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// The character after the prefix must be a slash. With base "books/one", "books/one/x" is inside,
// while "books/one2" shares the prefix but has '2' at that position and is not.
bool inside(const std::string& path, const std::string& base) {
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}


// Moves `from` to `to` without replacing anything that is there.
Status moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // errno is copied at once, before building the message can change it. Only EINVAL leads to the
  // fallback below; a taken name (EEXIST) and every other error go straight back to the caller.
  int e = errno;
  if (e != EINVAL) return fail(sysError(e, "rename " + from + " " + to));
  // A file system without the flag: look first (the write lock and the path
  // locks keep the library's own writers away meanwhile).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(sysError(EEXIST, "rename " + from + " " + to));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sysError(errno, "rename " + from + " " + to));
  return {};
}

// Tells "no journal" from "a journal that could not be read". Callers treat only the first as
// permission to go on, since the second may hide an unfinished run.
bool journalMissing(const Error& e) { return e.is(kNotExist) || e.sysErrno() == ENOENT; }

// Uses lstat, so a symbolic link counts as present even when its target is gone, and its name is
// not taken for a free one.
bool present(const std::string& abs) {
  struct stat st {};
  return ::lstat(abs.c_str(), &st) == 0;
}

// The files the run wrote where they still hold what was written: removed.
// Anything else at those names (changed since, or never written) stays.
void removeWrittenFiles(const std::string& root, const TakeRemoteJournal& j) {
  for (const auto& w : j.written) {
    // In recovery these paths come from a file on disk, so each is held to the journal's own path
    // before anything is deleted.
    if (!inside(w.path, j.path)) continue;
    auto abs = library::ResolveMutationPath(root, w.path);
    if (!abs) continue;
    struct stat st {};
    // lstat does not follow links: a symbolic link or folder that now stands at the name is left
    // alone, even if a link's target has the recorded content.
    if (::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto h = hashFileAt(*abs);
    // The content is the proof that the run wrote this file. A file edited after the crash hashes
    // differently and survives, and so does one that cannot be read.
    if (!h || h->hex() != w.hash) continue;
    if (::unlink(abs->c_str()) == 0) (void)syncDir(folderOf(*abs));
  }
}

// Moves the siblings back to their former names. In the process
// (`replace`) a sibling replaces a file at its former name; at recovery it
// goes back only where nothing is, and otherwise keeps its sibling name.
void moveSiblingsBack(const std::string& root, const TakeRemoteJournal& j, bool replace) {
  if (!j.siblings) return;
  for (std::size_t i = 0; i < j.siblings->size(); ++i) {
    const std::string& sibling = (*j.siblings)[i];
    // Only a name that was under the journal's own path goes back.
    const std::string former = formerName(j, i);
    // An index without a former name gives an empty string, which fails this test too, so such a
    // sibling keeps its present name.
    if (!inside(former, j.path)) continue;
    auto from = library::ResolveMutationPath(root, sibling);
    if (!from) continue;
    auto to = library::ResolveMutationPath(root, former);
    if (!to) continue;
    // The journal lists the planned siblings, not the completed moves. After a crash between two
    // renames the later siblings do not exist yet, and their files still stand under their former
    // names.
    if (!present(*from)) continue;
    // A local file whose name the server used for a folder: the folder goes
    // when nothing is left in it.
    removeEmptyFolders(*to);
    // Checked after the empty folders are gone, so a folder the server's version put at this name
    // blocks the way back only if something is still in it.
    if (!replace && present(*to)) continue;
    if (!ensureDirectory(folderOf(*to))) continue;
    // Recovery uses the non-replacing move even after the check above, so a file that appears
    // between the two is not overwritten.
    auto moved = replace ? library::renameInLibrary(*from, *to) : moveNoReplace(*from, *to);
    if (moved) (void)syncDir(folderOf(*to));
  }
}

Error notOnServer(const std::string& path, const std::string& server) {
  return Error(kNoVersionsYet)
      .rewrap(std::string(kNoVersionsYet.text) + ": " + quote(path) + " is not on " + quote(server) + " yet");
}

}  // namespace

// ---- the journal ---------------------------------------------------------------

OrderedJson takeRemoteJournalToJSON(const TakeRemoteJournal& j) {
  OrderedJson o = OrderedJson::object();
  o["path"] = j.path;
  o["ref"] = j.ref;
  o["remote"] = j.remote;
  // Fields that may be empty are left out rather than written as "", and the parser accepts their
  // absence. An absent `local` means that the path had no branch, so there is no head to go back
  // to.
  if (!j.local.empty()) o["local"] = j.local;
  o["target"] = j.target;
  if (!j.pathKind.empty()) o["pathKind"] = j.pathKind;
  if (!j.written.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& w : j.written) {
      OrderedJson one = OrderedJson::object();
      one["path"] = w.path;
      one["hash"] = w.hash;
      list.push_back(std::move(one));
    }
    o["written"] = std::move(list);
  }
  // Unlike the other optional fields, `siblings` is written in each case: null when nothing is
  // moved aside, a list otherwise.
  if (j.siblings)
    o["siblings"] = *j.siblings;
  else
    o["siblings"] = nullptr;
  if (!j.backup.empty()) o["backup"] = j.backup;
  if (!j.movedFrom.empty()) o["movedFrom"] = j.movedFrom;
  return o;
}

// The stored names count only when there is one for each sibling, so that index i means the same
// file in both lists. Otherwise the name is worked out from the sibling's own. An index out of
// range gives "".
std::string formerName(const TakeRemoteJournal& j, std::size_t i) {
  if (!j.siblings || i >= j.siblings->size()) return "";
  if (j.movedFrom.size() == j.siblings->size()) return j.movedFrom[i];
  return originalNameFor((*j.siblings)[i]);
}

std::optional<TakeRemoteJournal> takeRemoteJournalFromJSON(std::string_view text) {
  // Parsing runs with exceptions off, so broken JSON arrives as a discarded value and ends as "no
  // journal" instead of a throw during recovery.
  Json o = Json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  // Reads one string field. An absent key is an error only when required and leaves `out` as it
  // was; a present key of another type is an error even for an optional field.
  auto text_ = [&](const char* key, bool required, std::string& out) {
    if (!o.contains(key)) return !required;
    if (!o[key].is_string()) return false;
    out = o[key].get<std::string>();
    return true;
  };
  TakeRemoteJournal j;
  if (!text_("path", true, j.path) || !text_("ref", true, j.ref) || !text_("remote", true, j.remote) ||
      !text_("local", false, j.local) || !text_("target", true, j.target) ||
      !text_("pathKind", false, j.pathKind) || !text_("backup", false, j.backup))
    return std::nullopt;
  // The path must already be in its cleaned form. It is compared, not corrected, because the later
  // checks on written files and siblings use it as their prefix.
  auto cleaned = cleanLibraryPath(j.path);
  if (!cleaned || *cleaned != j.path) return std::nullopt;
  // The journal may only ever move the path's own branch.
  auto n = refName(j.path);
  if (!n || j.ref != std::string(kBranchRefPrefix) + *n) return std::nullopt;
  if (!isHex40(j.target) || (!j.local.empty() && !isHex40(j.local))) return std::nullopt;
  if (o.contains("written")) {
    if (!o["written"].is_array()) return std::nullopt;
    for (const auto& w : o["written"]) {
      if (!w.is_object() || !w.contains("path") || !w["path"].is_string() || !w.contains("hash") ||
          !w["hash"].is_string())
        return std::nullopt;
      WrittenFile f{w["path"].get<std::string>(), w["hash"].get<std::string>()};
      if (!isHex40(f.hash)) return std::nullopt;
      j.written.push_back(std::move(f));
    }
  }
  if (o.contains("siblings") && !o["siblings"].is_null()) {
    if (!o["siblings"].is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& s : o["siblings"]) {
      if (!s.is_string()) return std::nullopt;
      list.push_back(s.get<std::string>());
    }
    j.siblings = std::move(list);
  }
  if (o.contains("movedFrom")) {
    if (!o["movedFrom"].is_array()) return std::nullopt;
    for (const auto& s : o["movedFrom"]) {
      if (!s.is_string()) return std::nullopt;
      j.movedFrom.push_back(s.get<std::string>());
    }
    // Without siblings the list must be empty. Unequal counts would make formerName fall back to
    // derived names and ignore the stored ones, so the journal is rejected.
    if (j.movedFrom.size() != (j.siblings ? j.siblings->size() : 0)) return std::nullopt;
  }
  return j;
}

// ---- the server's files ----------------------------------------------------------

Result<ServerFileMap> serverFileMap(GitRepo& repo, const Hash& tree, std::string_view path,
                                    std::string_view pathKind) {
  // The whole tree is planned and its names are checked before the map is built, and one bad entry
  // fails the call, so callers never get a partial map.
  auto steps = planTree(repo, tree);
  if (!steps) return fail(steps.error());
  if (auto st = checkTreeNames(*steps); !st) return fail(st.error());
  ServerFileMap out;
  for (const auto& s : *steps) {
    // Folders get no entry of their own; they show only in the keys of their files.
    if (s.dir) continue;
    // A file "1.png" in "img" gets the key "img/1.png"; a file at the top, with relDir empty or
    // ".", is keyed by its name alone.
    std::string key = s.relDir.empty() || s.relDir == "." ? s.name : s.relDir + "/" + s.name;
    if (!safeTreeKey(key)) return fail(unsafeTreeEntry(key));
    out[key] = s.hash;
  }
  // For path "books/a.txt" a tree entry called "b.txt" is re-keyed to "a.txt". An empty tree stays
  // an empty map.
  if (pathKind == kKindFile) {
    if (out.size() > 1) return fail(errorf("a file version holds one entry, not {}", out.size()));
    if (!out.empty()) {
      Hash blob = out.begin()->second;
      out.clear();
      out[lastSegment(path)] = blob;
    }
  }
  return out;
}

// ---- moving local files aside --------------------------------------------------

Result<AsidePlan> planAsideLocalFiles(const std::string& root, const std::string& path, const ServerFileMap& server,
                                      const std::tm& when) {
  // Rules with only the path set exclude nothing, so files that the version's own rules would skip
  // are also listed and can be moved aside.
  Rules only;
  only.Path = path;
  auto names = diskFiles(root, path, only);
  if (!names) return fail(names.error());
  bool pathIsFile = false;
  // Looks at what is on disk, not at the server's kind: a local file is moved as `path` itself,
  // while files in a local folder get their name appended.
  if (auto abs = library::ResolveLibraryPath(root, path)) {
    struct stat st {};
    pathIsFile = ::lstat(abs->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  AsidePlan plan;
  // Names no sibling may take: the ones planned already, and the files the
  // server's version writes after the move.
  std::set<std::string> planned;
  for (const auto& [key, blob] : server) planned.insert(path + "/" + key);
  for (const auto& name : *names) {
    const std::string lib = pathIsFile ? path : path + "/" + name;
    auto abs = library::ResolveMutationPath(root, lib);
    if (!abs) return fail(abs.error());
    if (auto it = server.find(name); it != server.end()) {
      auto h = hashFileAt(*abs);
      if (!h) return fail(h.error());
      // Same name and same content: the file stays in place, gets no sibling and is later kept out
      // of the journal's list of written files.
      if (*h == it->second) {
        plan.identical.insert(name);
        continue;
      }
    }
    std::string sibling = uniqueSiblingPath(root, lib, kSiblingLocal, when, planned);
    // Resolved here only for the error, so that a sibling name the library would refuse stops the
    // plan while no file has moved.
    if (auto to = library::ResolveMutationPath(root, sibling); !to) return fail(to.error());
    // Names are chosen before anything moves: two may not meet.
    if (!planned.insert(sibling).second) return fail(errorf("two files would be moved aside as {}", quote(sibling)));
    plan.moves.push_back(MovedAside{lib, std::move(sibling)});
  }
  return plan;
}

// A failure can leave part of the plan done. `moved` then holds exactly the siblings whose rename
// succeeded, as a prefix of plan.moves, and the caller builds its undo from that.
Status renameAsideLocalFiles(const std::string& root, const AsidePlan& plan, std::vector<std::string>& moved) {
  for (const auto& [lib, sibling] : plan.moves) {
    auto from = library::ResolveMutationPath(root, lib);
    if (!from) return fail(from.error());
    auto to = library::ResolveMutationPath(root, sibling);
    if (!to) return fail(to.error());
    if (auto st = ensureDirectory(folderOf(*to)); !st) return st;
    if (auto st = moveNoReplace(*from, *to); !st) return st;
    (void)syncDir(folderOf(*to));
    moved.push_back(sibling);
    crashPoint("take.aside");
  }
  return {};
}

// ---- undoing -----------------------------------------------------------------------

void rollbackTakeRemote(SyncLayer& svc, GitRepo& repo, const TakeRemoteJournal& j) {
  // The order matters. Written files go first, which clears the former names for the siblings; the
  // journal goes last, so that a crash during the rollback still leaves recovery something to work
  // from.
  removeWrittenFiles(svc.root(), j);
  moveSiblingsBack(svc.root(), j, true);
  // With no old head the branch is left alone: the only later step that could have created it is
  // the setRef whose failure leads here.
  if (!j.local.empty()) (void)setRef(repo, j.ref, *Hash::fromHex(j.local));
  (void)clearJournal(svc.storeDir(), kJournalTakeRemote);
}

Status recoverTakeRemote(const std::string& storeDir) {
  auto bytes = readJournal(storeDir, kJournalTakeRemote);
  // No journal is the normal case and counts as success. Any other read error is reported, because
  // an interrupted run may lie behind it.
  if (!bytes) return journalMissing(bytes.error()) ? Status{} : Status(fail(bytes.error()));
  auto j = takeRemoteJournalFromJSON(*bytes);
  // A journal that fails the parser's checks is removed without touching files or branches, since
  // none of its names can be relied on.
  if (!j) return clearJournal(storeDir, kJournalTakeRemote);

  auto svc = ServiceBase::recoveryInstanceAs<SyncLayer>(storeDir);
  std::lock_guard w(svc->writeMutex());
  if (auto st = svc->refreshRepository(); !st) return st;
  auto repo = svc->Repository();
  if (!repo) return fail(Error(kNoRepository));

  // The branch decides the direction. A take moves it only after the files are written, so at the
  // target just the journal is left over; anywhere else the files and the old head are put back.
  auto at = readRef(*repo, j->ref);
  if (!at) return fail(at.error());
  if (*at && !(*at)->isZero() && (*at)->hex() == j->target) return clearJournal(storeDir, kJournalTakeRemote);

  removeWrittenFiles(svc->root(), *j);
  // Time has passed since the crash, so a file now standing at a former name may be newer work. It
  // wins, and the sibling keeps its new name.
  moveSiblingsBack(svc->root(), *j, false);
  // If the branch cannot be reset, the function returns before the journal is cleared, so a later
  // recovery can try again.
  if (!j->local.empty())
    if (auto st = setRef(*repo, j->ref, *Hash::fromHex(j->local)); !st) return st;
  return clearJournal(storeDir, kJournalTakeRemote);
}

// ---- the preview and the plans it hands on ----------------------------------------

namespace {

constexpr std::size_t kTakePlanLimit = 2000;

// A function-local static: one table for the process, built on first use, whichever library asks.
TokenTable<TakePlanned, kTakePlanLimit>& takePlans() {
  static TokenTable<TakePlanned, kTakePlanLimit> table;
  return table;
}

// The line break keeps the two parts apart: path "a" with token "bc" and path "ab" with token "c"
// would otherwise share a key.
std::string planKey(const std::string& path, const std::string& token) { return path + "\n" + token; }

// The server's version of a path, every name checked.
struct ServerVersion {
  HeadVersion version;
  std::string shape;  // "file" or "dir"
  ServerFileMap files;
};

Result<ServerVersion> readServerVersion(GitRepo& repo, const std::string& path, const Hash& target) {
  auto version = versionOf(&repo, path, target.hex());
  if (!version) return fail(version.error());
  // A version with no valid kind in its metadata is treated as a folder. The raw value stays in
  // `version`, and that is what the journal records.
  std::string shape = validPathKind(version->meta.PathKind) ? version->meta.PathKind : std::string(kKindDir);
  auto files = serverFileMap(repo, version->commit.tree, path, shape);
  if (!files) return fail(files.error());
  return ServerVersion{std::move(*version), std::move(shape), std::move(*files)};
}

// The cleaned path, its branch and the server head its tracking ref holds.
struct TakeTarget {
  std::string path;
  std::string localRef;
  Hash target;
};

// Common start of the preview and the take. Both judge the server by its tracking ref, and a
// missing or zero ref gives the "not on the server yet" error.
Result<TakeTarget> takeTarget(SyncLayer& svc, const std::string& server, const std::string& pathIn) {
  auto cleaned = cleanLibraryPath(pathIn);
  if (!cleaned) return fail(cleaned.error());
  if (auto st = svc.refreshRepository(); !st) return fail(st.error());
  auto repo = svc.Repository();
  if (!repo) return fail(Error(kNoRepository));
  // Called for its error only; the information itself is not used.
  if (auto info = svc.remoteInfo(server, *repo); !info) return fail(info.error());
  auto n = refName(*cleaned);
  if (!n) return fail(n.error());
  auto tracked = readRef(*repo, trackingRef(server, *n));
  if (!tracked) return fail(tracked.error());
  if (!*tracked || (*tracked)->isZero()) return fail(notOnServer(*cleaned, server));
  return TakeTarget{*cleaned, std::string(kBranchRefPrefix) + *n, **tracked};
}

// A file version lands on the path itself: "books/a.txt" with key "a.txt" stays "books/a.txt". In
// a folder version "books/a" with key "img/1.png" becomes "books/a/img/1.png".
std::string writtenPath(const std::string& path, const std::string& shape, const std::string& key) {
  return shape == kKindFile ? path : path + "/" + key;
}

}  // namespace

void rememberTakePlan(const std::string& path, const std::string& token, TakePlanned plan) {
  // An empty token is neither stored nor looked up, so plans without a token cannot be mistaken
  // for one another.
  if (token.empty()) return;
  takePlans().remember(planKey(path, token), std::move(plan));
}

std::optional<TakePlanned> recallTakePlan(const std::string& path, const std::string& token) {
  if (token.empty()) return std::nullopt;
  return takePlans().recall(planKey(path, token));
}

OrderedJson takePreviewToJSON(const TakePreview& p) {
  OrderedJson o = OrderedJson::object();
  o["path"] = p.Path;
  o["remote"] = p.Remote;
  o["token"] = p.Token;
  o["replaced"] = p.Replaced;
  o["added"] = p.Added;
  o["setAside"] = movedAsideToJSON(p.SetAside);
  return o;
}

// Plans the same moves as the take but changes no file and no branch. The plan is remembered under
// the path and token, so the take can be held to what was shown.
Result<TakePreview> SyncLayer::PreviewTakeRemote(const Context&, const std::string& server, const std::string& pathIn) {
  auto t = takeTarget(*this, server, pathIn);
  if (!t) return fail(t.error());
  const std::string& path = t->path;
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto local = readRef(*repo, t->localRef);
  if (!local) return fail(local.error());
  auto side = readServerVersion(*repo, path, t->target);
  if (!side) return fail(side.error());

  // The time is part of the plan because sibling names are stamped with it. Planning again with
  // the same time gives the same names as long as the files have not changed.
  TakePlanned planned{localNow(), {}};
  auto plan = planAsideLocalFiles(root_, path, side->files, planned.when);
  if (!plan) return fail(plan.error());
  TakePreview out;
  out.Path = path;
  out.Remote = server;
  // A path without a local branch enters the token as a zero hash.
  out.Token = divergenceToken(local->value_or(Hash{}), t->target);
  std::set<std::string> aside;
  for (const auto& m : plan->moves) aside.insert(m.From);
  // Say the server has a, b and c, and the computer has the same a, another b and its own d. Then
  // a is skipped as identical, b is Replaced, c is Added, and SetAside holds b and d.
  for (const auto& [key, blob] : side->files) {
    if (plan->identical.contains(key)) continue;
    std::string lib = writtenPath(path, side->shape, key);
    (aside.contains(lib) ? out.Replaced : out.Added).push_back(std::move(lib));
  }
  // Copied into the result first, because the next line moves the list out of the plan.
  out.SetAside = plan->moves;
  planned.moves = std::move(plan->moves);
  rememberTakePlan(path, out.Token, std::move(planned));
  return out;
}

// ---- the operation ---------------------------------------------------------------

Result<FetchResult> SyncLayer::TakeRemote(const Context& ctx, const std::string& server, const std::string& path) {
  // Without a preview there is nothing to compare with: the plan is stamped with the current time
  // and carried out as it comes.
  return takeRemotePlanned(ctx, server, path, nullptr);
}

Result<FetchResult> SyncLayer::takeRemotePlanned(const Context& ctx, const std::string& server, const std::string& pathIn,
                                               const TakePlanned* expected) {
  auto t = takeTarget(*this, server, pathIn);
  if (!t) return fail(t.error());
  const std::string& path = t->path;
  const std::string& localRef = t->localRef;
  // Fixed before the locks are taken. The rest of the run uses this head, even if the tracking ref
  // moves in the meantime.
  const Hash target = t->target;
  auto repo = Repository();

  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return fail(st.error());
  // What the run writes is held against the file API and autosaves: the
  // path now, siblings outside it once they are named.
  const Context lockCtx = (ctx.owner() ? ctx : ctx.withOwner()).withTimeout(kTakePathLockWait);
  auto held = pathLocks()->LockManyCtx(lockCtx, {path});
  if (!held) return fail(wrapf(held.error(), "the path {} is busy: {}", quote(path), held.error().message()));
  // The repository is refreshed and fetched again now that the locks are held, since it may have
  // changed during the wait.
  if (auto st = refreshRepository(); !st) return fail(st.error());
  repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  // A journal left by an earlier run is the only record of where that run
  // stands; it is never overwritten.
  if (auto old = readJournal(storeDir(), kJournalTakeRemote); old || !journalMissing(old.error()))
    return fail(Error("an interrupted take of a server's copy waits for the next start of the library"));
  // The book's branch is pointed at the server's version only when the
  // store holds its whole history: the tracking ref is not taken on trust.
  {
    auto handle = repo->borrow();
    if (!handle) return fail(handle.error());
    if (auto st = historyWhole(handle->get(), {toOid(target)}, Trust::kRefsBesideTips); !st) return fail(st.error());
  }

  // The server's version, every name checked before anything is saved,
  // moved or written: a refused tree changes nothing.
  auto side = readServerVersion(*repo, path, target);
  if (!side) return fail(side.error());
  const auto& version = side->version;
  // The recorded kind, possibly empty or invalid, goes into the journal; `shape`, with its
  // fallback, decides where files are written.
  const std::string pathKind = version.meta.PathKind;
  const std::string& shape = side->shape;
  const ServerFileMap& files = side->files;

  // What is moved aside is settled before anything is saved: after a
  // preview it must be what the preview showed, or nothing happens. Saving
  // the safety version below changes no file on disk.
  auto plan = planAsideLocalFiles(root_, path, files, expected ? expected->when : localNow());
  if (!plan) return fail(plan.error());
  if (expected && plan->moves != expected->moves)
    return fail(Error(kNewerElsewhere)
                    .rewrap(std::string(kNewerElsewhere.text) +
                            ": the files on this computer changed while the choice was being made; check again"));

  // The local head, after saving what differs from it.
  auto head = headOf(*repo, path);
  if (!head) return fail(head.error());
  // Stays zero when the path has no versions yet. Then no safety version and no backup are made,
  // and the local files are kept only by being moved aside.
  Hash local;
  if (*head) {
    Rules only;
    only.Path = path;
    auto differs = pathDiffers(*repo, path, (*head)->tree, only);
    if (!differs) return fail(differs.error());
    if (*differs) {
      auto safety = commitSafety(*repo, path, kKindPreRestore, kSafetyTitle);
      if (!safety) return fail(safety.error());
      // The head is read back from the branch after the save; the hash returned by commitSafety
      // serves only when the branch cannot be read or is absent.
      auto now = readRef(*repo, localRef);
      local = now && *now ? **now : *Hash::fromHex(*safety);
    } else {
      local = (*head)->hash;
    }
  }
  std::string backup;
  if (!local.isZero()) {
    auto made = writePruneBackup(*repo, localRef, local);
    if (!made) return fail(made.error());
    backup = *made;
  }
  crashPoint("take.backup");

  // Siblings within the path are covered by the lock already held. One that lies beside it, as can
  // happen when the path is a single file, needs a lock of its own.
  std::vector<std::string> outside;
  for (const auto& [from, sibling] : plan->moves)
    if (!inside(sibling, path)) outside.push_back(sibling);
  // Declared outside the block below so that these locks last until the function returns, through
  // the moves and a possible undo.
  library::Release heldOutside;
  if (!outside.empty()) {
    auto more = pathLocks()->LockManyCtx(lockCtx, outside);
    if (!more) return fail(wrapf(more.error(), "the path {} is busy: {}", quote(path), more.error().message()));
    heldOutside = std::move(*more);
  }

  TakeRemoteJournal j;
  j.path = path;
  j.ref = localRef;
  j.remote = server;
  if (!local.isZero()) j.local = local.hex();
  j.target = target.hex();
  j.pathKind = pathKind;
  for (const auto& [key, blob] : files) {
    // Identical files must stay out of this list: an undo deletes listed files whose content
    // matches, and these are the user's own, with no sibling to bring back.
    if (plan->identical.contains(key)) continue;
    j.written.push_back(WrittenFile{writtenPath(path, shape, key), blob.hex()});
  }
  // One sibling whose name does not map back is enough to store the former names of all of them,
  // because formerName needs both lists to be of equal length.
  bool renamed = false;
  if (!plan->moves.empty()) {
    j.siblings.emplace();
    for (const auto& [from, sibling] : plan->moves) {
      j.siblings->push_back(sibling);
      renamed = renamed || originalNameFor(sibling) != from;
    }
  }
  j.backup = backup;
  // Former names that the siblings' own names do not give back are kept.
  if (renamed)
    for (const auto& m : plan->moves) j.movedFrom.push_back(m.From);
  std::string bytes = dumpJSON(takeRemoteJournalToJSON(j));
  if (auto st = writeJournal(storeDir(), kJournalTakeRemote, bytes); !st) return fail(st.error());
  // The folder entry of the journal must reach the disk before the first rename; otherwise a power
  // loss could leave files moved with no record of it. If this fails nothing has moved yet, so
  // dropping the journal is enough.
  if (auto st = syncDir(storeDir()); !st) {
    (void)clearJournal(storeDir(), kJournalTakeRemote);
    return fail(st.error());
  }
  crashPoint("take.journal");

  // Cuts the journal down to what really moved. If the second of three renames fails, `siblings`
  // holds one name and `movedFrom`, when used, is cut to its first entry, so the two still match
  // by index.
  auto undo = [&](const Error& e, const std::vector<std::string>& movedAside) -> Result<FetchResult> {
    TakeRemoteJournal back = j;
    back.siblings = movedAside;
    if (!back.movedFrom.empty()) back.movedFrom.resize(movedAside.size());
    rollbackTakeRemote(*this, *repo, back);
    return fail(e);
  };
  std::vector<std::string> moved;
  if (auto st = renameAsideLocalFiles(root_, *plan, moved); !st) return undo(st.error(), moved);

  // The moved siblings may lie inside the path without being in the server's version, so they are
  // passed to applyTree as exclusions, relative to the path: for "books/a", the sibling
  // "books/a/x" is given as "x".
  Rules rules = rulesOfVersion(version.meta, path);
  for (const auto& sibling : moved)
    if (sibling.size() > path.size() && inside(sibling, path)) rules.Exclude.push_back(sibling.substr(path.size() + 1));
  if (auto st = applyTree(path, shape, files, rules); !st) return undo(st.error(), moved);
  crashPoint("take.written");

  // The turning point of the run: a crash before this line is undone at recovery, while one after
  // it leaves only the journal to clear.
  if (auto st = setRef(*repo, localRef, target); !st) return undo(st.error(), moved);
  crashPoint("take.ref");

  // No undo here, since files and branch already stand at the server's version. The journal that
  // stays behind blocks further takes until recovery finds the branch at the target and removes
  // it.
  if (auto st = clearJournal(storeDir(), kJournalTakeRemote); !st) return fail(st.error());
  crashPoint("take.cleared");
  FetchResult r;
  r.Pushed = {path};
  r.SetAside = plan->moves;
  return r;
}

}  // namespace quorvel::versions
