#include "internal/versions/history/rename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"
#include "internal/library/atomic.h"
#include "internal/library/errors.h"
#include "internal/library/paths.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/history/move_errors.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/history/replay.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/trailers.h"

namespace quorvel::versions {

const ErrorKind kMoveNotUndone{"the files stayed at the destination"};
const ErrorKind kBookLeavesTopLevel{"a watched book can move only to another top-level name"};

namespace {

constexpr auto kMovePathLockWait = std::chrono::seconds(30);
constexpr auto kMoveSlotPoll = std::chrono::milliseconds(50);

bool atOrUnder(std::string_view path, std::string_view base) {
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

Error historyInUse(std::string_view what, std::string_view path) {
  return wrapf(Error(kHistoryInUse), "{}: {} {}", kHistoryInUse.text, quote(path), what);
}

// What stands at a library path, links not followed.
struct OnDisk {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Result<OnDisk> lookAt(const std::string& abs) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) == 0) return OnDisk{true, st.st_dev, st.st_ino};
  if (errno == ENOENT || errno == ENOTDIR) return OnDisk{};
  return fail(sysError(errno, "stat " + abs));
}

Status removeTree(const std::string& abs) {
  std::error_code ec;
  std::filesystem::remove_all(abs, ec);
  if (ec) return fail(sysError(ec.value(), "remove " + abs));
  return {};
}

Result<std::shared_ptr<MoveTicket>> takeMoveSlot(const std::shared_ptr<MoveSlot>& slot, const Context& ctx) {
  std::unique_lock lk(slot->mu);
  while (slot->busy) {
    if (ctx.done()) return fail(wrapf(ctx.err(), "another move is running: {}", ctx.err().message()));
    slot->cv.wait_for(lk, kMoveSlotPoll);
  }
  slot->busy = true;
  return std::make_shared<MoveTicket>(slot);
}

// A case-only move rewrites its branch in place. When the branch still
// names the old spelling in its newest version, that replay never happened
// and is done now, with the pins following it.
Status replayCaseInPlace(HistoryLayer& svc, GitRepo& repo, const RefMove& m) {
  auto head = headOf(repo, m.toPath);
  if (!head) return fail(head.error());
  if (!*head) return {};
  auto meta = commitMetadata((*head)->message);
  if (!meta || meta->Path == m.toPath) return {};
  auto map = replayRef(repo, m.fromPath, m.toPath, m.from, m.to);
  if (!map) return fail(wrapf(map.error(), "replay {}: {}", quote(m.fromPath), map.error().message()));
  if (*map)
    if (auto st = svc.remapAndDropMeta(**map, {}); !st)
      log::printf("Версии: opinions after the move: {}", st.error().message());
  return {};
}

// Recovery of a branch whose replay reached the new branch: the steps after
// the replay are done again (each finds its work done when it was), so the
// old branch is kept as the move backup and deleted, and the pins follow.
// The replay is repeated only to learn the map: it gives the same commits.
Status rollForwardRef(HistoryLayer& svc, GitRepo& repo, const RefMove& m) {
  auto to = readRef(repo, m.to);
  if (!to) return fail(to.error());
  if (!*to) return {};
  auto from = readRef(repo, m.from);
  if (!from) return fail(from.error());
  std::optional<Hash> old = *from;
  if (!old) {
    auto kept = readRef(repo, std::string(kMoveBackupPrefix) + branchNameOfRef(m.from));
    if (!kept) return fail(kept.error());
    old = *kept;
  }
  if (!old) return {};
  auto replayed = replayChain(repo, *old, m.fromPath, m.toPath);
  if (!replayed) return fail(replayed.error());
  if (replayed->head != **to) return {};  // the new branch is not this history: leave the old one be
  if (*from) {
    if (auto st = writeBackupRef(repo, m.from); !st) return st;
    if (auto st = removeRef(repo, m.from); !st) return st;
  }
  if (auto st = svc.remapAndDropMeta(replayed->remap, {}); !st)
    log::printf("Версии: opinions after the move: {}", st.error().message());
  return {};
}

}  // namespace

void MoveTicket::release() {
  std::shared_ptr<MoveSlot> slot;
  {
    std::lock_guard lk(mu_);
    slot = std::move(slot_);
  }
  if (!slot) return;
  {
    std::lock_guard lk(slot->mu);
    slot->busy = false;
  }
  slot->cv.notify_all();
}

OrderedJson movePlanToJSON(const MovePlan& plan) {
  OrderedJson j = OrderedJson::object();
  j["from"] = plan.from;
  j["to"] = plan.to;
  OrderedJson refs = OrderedJson::array();
  for (const auto& r : plan.refs) {
    OrderedJson m = OrderedJson::object();
    m["fromPath"] = r.fromPath;
    m["toPath"] = r.toPath;
    m["from"] = r.from;
    m["to"] = r.to;
    m["caseOnly"] = r.caseOnly;
    m["oldKind"] = r.oldKind;
    refs.push_back(std::move(m));
  }
  j["refs"] = std::move(refs);
  j["applied"] = plan.applied;
  return j;
}

Result<MovePlan> movePlanFromJSON(std::string_view text) {
  auto j = OrderedJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(Error("the move journal does not decode"));
  try {
    MovePlan p;
    p.from = j.at("from").get<std::string>();
    p.to = j.at("to").get<std::string>();
    if (j.contains("refs") && !j["refs"].is_null()) {
      for (const auto& m : j.at("refs")) {
        RefMove r;
        r.fromPath = m.at("fromPath").get<std::string>();
        r.toPath = m.at("toPath").get<std::string>();
        r.from = m.at("from").get<std::string>();
        r.to = m.at("to").get<std::string>();
        r.caseOnly = m.value("caseOnly", false);
        r.oldKind = m.value("oldKind", std::string());
        p.refs.push_back(std::move(r));
      }
    }
    if (p.from.empty() || p.to.empty()) return fail(Error("the move journal does not decode"));
    return p;
  } catch (const std::exception& e) {
    return fail(Error(std::string("the move journal does not decode: ") + e.what()));
  }
}

Status renameBackups(GitRepo& repo, const std::string& fromRef, const std::string& toRef) {
  const std::string oldName = branchNameOfRef(fromRef), newName = branchNameOfRef(toRef);
  if (!fromRef.starts_with(kBranchRefPrefix) || !toRef.starts_with(kBranchRefPrefix) || oldName.empty() ||
      newName.empty() || oldName == newName)
    return {};
  auto refs = listDirectRefs(repo);
  if (!refs) return fail(refs.error());
  std::set<std::string> taken;
  for (const auto& [name, h] : *refs) taken.insert(name);
  const std::string oldPrefix = std::string(kBackupRefPrefix) + oldName + "/";
  const std::string newPrefix = std::string(kBackupRefPrefix) + newName + "/";
  for (const auto& [name, hash] : *refs) {
    if (!name.starts_with(oldPrefix)) continue;
    std::string target = newPrefix + name.substr(oldPrefix.size());
    if (taken.contains(target)) {
      std::string base = target + "-moved";
      target = base;
      for (int n = 2; taken.contains(target); ++n) target = base + "-" + std::to_string(n);
    }
    if (auto st = setRef(repo, target, hash); !st) return st;
    taken.insert(target);
    if (auto st = removeRef(repo, name); !st) return st;
    taken.erase(name);
  }
  return {};
}

// --- preparing -------------------------------------------------------------

Result<MovePlan> HistoryLayer::planMove(const std::string& from, const std::string& to) {
  // A list that cannot be read refuses the move before anything moves: its
  // books could not be told apart from paths without a history.
  auto read = freshWatchList();
  if (!read) return fail(read.error());
  WatchStore list = std::move(*read);
  auto repo = Repository();
  if (!atOrUnder(to, from) && list.entry(to)) return fail(historyInUse("is a watched path of its own", to));
  MovePlan plan;
  plan.from = from;
  plan.to = to;
  for (const auto& e : list.Watched) {
    if (!atOrUnder(e.Path, from)) continue;
    RefMove m;
    m.fromPath = e.Path;
    m.toPath = to + e.Path.substr(from.size());
    m.from = mustRefOrEmpty(m.fromPath);
    m.to = mustRefOrEmpty(m.toPath);
    if (m.from.empty() || m.to.empty()) return fail(errorf("{} cannot name a version history", quote(e.Path)));
    // The list keeps top-level books only: a book carried below the top
    // would drop off it at the next start, its history out of reach.
    if (m.toPath.find('/') != std::string::npos)
      return fail(wrapf(Error(kBookLeavesTopLevel), "{}: {} to {}", kBookLeavesTopLevel.text, quote(e.Path),
                        quote(m.toPath)));
    m.caseOnly = m.from == m.to;
    if (!m.caseOnly) {
      if (list.entry(m.toPath)) return fail(historyInUse("is a watched path of its own", m.toPath));
      if (repo) {
        auto head = readRef(*repo, m.to);
        if (!head) return fail(head.error());
        if (*head && !(*head)->isZero()) return fail(historyInUse("already holds versions", m.toPath));
      }
    }
    m.oldKind = e.Kind;
    plan.refs.push_back(std::move(m));
  }
  std::stable_sort(plan.refs.begin(), plan.refs.end(),
                   [](const RefMove& a, const RefMove& b) { return a.fromPath < b.fromPath; });
  return plan;
}

Result<std::shared_ptr<MovePlan>> HistoryLayer::PrepareMove(const Context& ctx, std::string_view fromIn,
                                                       std::string_view toIn) {
  auto from = cleanLibraryPath(fromIn);
  if (!from) return fail(from.error());
  auto to = cleanLibraryPath(toIn);
  if (!to) return fail(to.error());
  if (*from == *to) return fail(Error("the source and the destination are the same path"));
  if (atOrUnder(*to, *from)) return fail(errorf("cannot move {} into itself", quote(*from)));
  if (auto a = library::ResolveMutationPath(root_, *from); !a) return fail(a.error());
  if (auto a = library::ResolveMutationPath(root_, *to); !a) return fail(a.error());

  // One move at a time: the slot is taken before the write lock, which an
  // applying move takes while holding the slot.
  Context waitCtx = ctx.withTimeout(kMovePathLockWait);
  auto ticket = takeMoveSlot(moveSlot_, waitCtx);
  if (!ticket) return fail(ticket.error());

  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return fail(st.error());
  auto held = pathLocks()->LockManyCtx(waitCtx, {*from, *to});
  if (!held) return fail(wrapf(held.error(), "the paths are busy: {}", held.error().message()));
  if (auto st = refreshRepository(); !st && !st.error().is(kNoRepository)) return fail(st.error());

  auto plan = planMove(*from, *to);
  if (!plan) return fail(plan.error());
  plan->journalPath = journalPath(storeDir(), kJournalMove);
  if (!plan->refs.empty() && Repository()) {
    // A journal that an earlier move had to leave for the next start must
    // not be overwritten: it is the only record of where that move stands.
    if (auto old = readJournal(storeDir(), kJournalMove); old || !old.error().is(kNotExist))
      return fail(Error("an interrupted move waits for the next start of the library"));
    std::string bytes = dumpJSON(movePlanToJSON(*plan));
    if (auto st = writeJournal(storeDir(), kJournalMove, bytes); !st) return fail(st.error());
    if (auto st = syncDir(storeDir()); !st) return fail(st.error());
    plan->journalBytes = std::move(bytes);
    crashPoint(kMoveStepPrepared);
  }
  plan->ticket = std::move(*ticket);
  return std::make_shared<MovePlan>(std::move(*plan));
}

Status HistoryLayer::clearMoveJournal(MovePlan& plan) {
  if (plan.journalBytes.empty()) return {};
  auto onDisk = readJournal(storeDir(), kJournalMove);
  if (!onDisk) return onDisk.error().is(kNotExist) ? Status{} : Status(fail(onDisk.error()));
  if (*onDisk != plan.journalBytes) return {};
  if (auto st = clearJournal(storeDir(), kJournalMove); !st) return st;
  plan.journalBytes.clear();
  return {};
}

void HistoryLayer::AbortMove(MovePlan& plan) {
  {
    std::lock_guard w(writeMu_);
    if (auto st = clearMoveJournal(plan); !st) log::printf("Версии: журнал переноса не удалён: {}", st.error().message());
  }
  if (plan.ticket) plan.ticket->release();
}

// --- applying ----------------------------------------------------------------

Status HistoryLayer::moveFilesBack(const MovePlan& plan) {
  auto from = library::ResolveMutationPath(root_, plan.from);
  if (!from) return fail(from.error());
  auto to = library::ResolveMutationPath(root_, plan.to);
  if (!to) return fail(to.error());
  auto src = lookAt(*from);
  if (!src) return fail(src.error());
  auto dst = lookAt(*to);
  if (!dst) return fail(dst.error());
  if (!dst->exists) return {};
  // One entry under two spellings (a case-insensitive file system).
  if (src->exists && src->dev == dst->dev && src->ino == dst->ino) return {};
  // A move copies into place only once the copy is complete, so with both
  // present the destination is the whole item and the source a remainder.
  if (src->exists)
    if (auto st = removeTree(*from); !st) return st;
  return library::moveFile(*to, *from);
}

namespace {

// The histories moved but their records could not follow (a full disk, a
// record that cannot be written): the move is taken back whole, so that the
// files and everything kept by path agree on the old place again. Whatever
// cannot be taken back leaves the files at the destination, the journal for
// the next start to finish there, and a failure that says so.
Status undoFinishedMove(HistoryLayer& svc, MovePlan& plan, const std::shared_ptr<GitRepo>& repo,
                        const std::vector<std::string>& created,
                        const std::vector<std::pair<std::string, Hash>>& before, const HashRemap& remap,
                        const Error& cause) {
  auto stayed = [&](const Error& why) {
    return fail(wrapf(cause, "the records of the move could not be saved and the move could not be undone: {} (undo: {})",
                      cause.message(), why.message())
                    .addKind(kMoveNotUndone));
  };
  if (!plan.refs.empty()) {
    // The records are carried back the way they were carried; a step finds
    // nothing under the new names where the first run never got to it.
    MovePlan back;
    back.from = plan.to;
    back.to = plan.from;
    for (const auto& m : plan.refs) {
      RefMove r = m;
      std::swap(r.fromPath, r.toPath);
      std::swap(r.from, r.to);
      back.refs.push_back(std::move(r));
    }
    if (auto st = svc.finishMove(back, repo); !st) return stayed(st.error());
    if (repo) {
      for (const auto& r : created)
        if (auto st = removeRef(*repo, r); !st) return stayed(st.error());
      for (const auto& [ref, head] : before)
        if (auto st = setRef(*repo, ref, head); !st) return stayed(st.error());
      if (!remap.empty()) {
        HashRemap undo;
        for (const auto& [oldHash, newHash] : remap) undo[newHash] = oldHash;
        if (auto st = svc.remapAndDropMeta(undo, {}); !st)
          log::printf("Версии: opinions after the move: {}", st.error().message());
      }
    }
  }
  if (auto st = svc.moveFilesBack(plan); !st) return stayed(st.error());
  if (auto st = svc.clearMoveJournal(plan); !st) log::printf("Версии: журнал переноса не удалён: {}", st.error().message());
  return fail(cause);
}

}  // namespace

Status HistoryLayer::ApplyMove(const Context& /*ctx*/, MovePlan& plan) {
  std::lock_guard w(writeMu_);
  auto done = [&](Status st) {
    if (plan.ticket) plan.ticket->release();
    return st;
  };
  if (auto st = writable(); !st) return done(st);
  if (auto st = refreshRepository(); !st && !st.error().is(kNoRepository)) return done(st);
  auto repo = Repository();
  if (!repo) {
    auto finished = finishMove(plan, nullptr);
    if (finished) return done(finished);
    return done(undoFinishedMove(*this, plan, nullptr, {}, {}, {}, finished.error()));
  }
  if (plan.applied) return done(fail(Error("this move has already been applied")));

  HashRemap remap;
  std::vector<std::string> created;                 // refs this move made
  std::vector<std::pair<std::string, Hash>> before;  // branches as they were
  auto rollback = [&](Error cause) -> Status {
    for (const auto& r : created) (void)removeRef(*repo, r);
    for (const auto& [ref, head] : before) (void)setRef(*repo, ref, head);
    if (auto back = moveFilesBack(plan); !back)
      return fail(wrapf(cause, "the replay failed and the files could not be moved back: {} (move: {})",
                        cause.message(), back.error().message())
                      .addKind(kMoveNotUndone));
    if (auto st = clearMoveJournal(plan); !st) log::printf("Версии: журнал переноса не удалён: {}", st.error().message());
    return fail(std::move(cause));
  };

  for (const auto& m : plan.refs) {
    auto old = readRef(*repo, m.from);
    if (!old) return done(rollback(wrapf(old.error(), "replay {}: {}", quote(m.fromPath), old.error().message())));
    if (m.caseOnly && *old) {
      // The branch is rewritten in place and no backup keeps its old head,
      // so the pins go over to the replayed commits before the branch does:
      // a start after a crash can replay again, but could no longer learn
      // where the pins were.
      auto chain = replayChain(*repo, **old, m.fromPath, m.toPath);
      if (!chain)
        return done(rollback(wrapf(chain.error(), "replay {}: {}", quote(m.fromPath), chain.error().message())));
      if (auto st = remapAndDropMeta(chain->remap, {}); !st)
        log::printf("Версии: opinions after the move: {}", st.error().message());
    }
    auto map = replayRef(*repo, m.fromPath, m.toPath, m.from, m.to);
    if (!map) return done(rollback(wrapf(map.error(), "replay {}: {}", quote(m.fromPath), map.error().message())));
    if (!*map) continue;
    if (*old) before.emplace_back(m.from, **old);
    if (m.caseOnly) {
      crashPoint(kMoveStepCaseReplayed);
    } else {
      created.push_back(m.to);
    }
    remap.insert((*map)->begin(), (*map)->end());
  }
  crashPoint(kMoveStepReplayed);
  for (const auto& m : plan.refs) {
    if (m.caseOnly) continue;
    if (auto st = writeBackupRef(*repo, m.from); !st)
      return done(rollback(wrapf(st.error(), "backup {}: {}", quote(m.fromPath), st.error().message())));
  }
  for (const auto& m : plan.refs) {
    if (m.caseOnly || m.from == m.to) continue;
    if (auto st = removeRef(*repo, m.from); !st)
      return done(rollback(wrapf(st.error(), "delete {}: {}", quote(m.fromPath), st.error().message())));
  }
  crashPoint(kMoveStepDeleted);
  // The branches have moved and their old heads are kept: pins that did not
  // follow are a loss of marks, not of history, so the move goes on.
  if (auto st = remapAndDropMeta(remap, {}); !st)
    log::printf("Версии: opinions after the move: {}", st.error().message());
  plan.applied = true;
  auto finished = finishMove(plan, repo);
  if (finished) return done(finished);
  return done(undoFinishedMove(*this, plan, repo, created, before, remap, finished.error()));
}


Status HistoryLayer::finishMove(MovePlan& plan, const std::shared_ptr<GitRepo>& repo) {
  struct stat st {};
  if (!repo && ::stat(storeDir().c_str(), &st) != 0) return clearMoveJournal(plan);
  auto read = freshWatchList();
  if (!read) return fail(read.error());
  WatchStore list = std::move(*read);
  for (const auto& m : plan.refs) {
    auto it = std::find_if(list.Watched.begin(), list.Watched.end(),
                           [&](const WatchEntry& e) { return e.Path == m.fromPath; });
    if (it == list.Watched.end()) continue;
    WatchEntry e = std::move(*it);
    list.Watched.erase(it);
    e.Path = m.toPath;
    e.Ref = m.to;
    e.Rules.Path = m.toPath;
    list.add(std::move(e));
  }
  if (repo)
    if (auto s = moveRewriteIntents(plan); !s) return s;
  list.renameExclusions(plan.from, plan.to);
  list.renameMarks(plan.from, plan.to);
  if (auto s = absorbAllMarks(list); !s) return s;
  if (repo) {
    for (const auto& m : plan.refs) {
      if (m.caseOnly || m.from == m.to) continue;
      if (auto s = renameBackups(*repo, m.from, m.to); !s) return s;
    }
  }
  if (list.file.empty()) list.file = (std::filesystem::path(storeDir()) / kWatchFileName).string();
  if (auto s = list.save(); !s) return s;
  setWatchStore(list);
  std::map<std::string, std::string> moved;
  for (const auto& m : plan.refs)
    if (m.fromPath != m.toPath) moved[m.fromPath] = m.toPath;
  if (!moved.empty())
    if (auto s = remapAutosavePaths(moved); !s) return s;
  crashPoint(kMoveStepFinished);
  return clearMoveJournal(plan);
}

// --- recovery ------------------------------------------------------------------

namespace {

// Why recovery cannot act on a journal that decodes: a place the path rules
// refuse, or a history whose branches cannot be named as a move of ours
// names them. Empty when it can.
std::string unusableMove(const MovePlan& plan, const std::string& root) {
  for (const auto* place : {&plan.from, &plan.to}) {
    auto abs = library::ResolveMutationPath(root, *place);
    if (!abs && abs.error().is(library::kPathRefused)) return "the path rules refuse " + quote(*place);
  }
  for (const auto& m : plan.refs) {
    const std::string from = mustRefOrEmpty(m.fromPath), to = mustRefOrEmpty(m.toPath);
    if (from.empty() || to.empty() || from != m.from || to != m.to || !validRefName(m.from) ||
        !validRefName(m.to) || m.caseOnly != (m.from == m.to) || !atOrUnder(m.fromPath, plan.from) ||
        m.toPath != plan.to + m.fromPath.substr(std::min(plan.from.size(), m.fromPath.size())))
      return "the branches of " + quote(m.fromPath) + " cannot be named (" + quote(m.from) + " to " + quote(m.to) +
             ")";
  }
  return {};
}

// Keeps a journal that recovery cannot act on beside the store under a name
// no recovery reads, so that moves go on; nothing it names is touched.
Status setMoveJournalAside(const std::string& storeDir, const std::string& why) {
  const std::string journal = journalPath(storeDir, kJournalMove);
  const std::string stem = storeDir + "/quorvel-move-set-aside-" + std::to_string(std::time(nullptr));
  std::string aside = stem + ".json";
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n) aside = stem + "-" + std::to_string(n) + ".json";
  if (::rename(journal.c_str(), aside.c_str()) != 0) return fail(sysError(errno, "rename " + journal));
  if (auto st = syncDir(storeDir); !st) return st;
  log::printf("Версии: журнал прерванного переноса нельзя выполнить ({}); он отложен как {}, переносы "
              "продолжаются",
              why, aside);
  return {};
}

}  // namespace

Status recoverMove(const std::string& storeDir) {
  auto bytes = readJournal(storeDir, kJournalMove);
  if (!bytes) return bytes.error().is(kNotExist) ? Status{} : Status(fail(bytes.error()));
  auto decoded = movePlanFromJSON(*bytes);
  if (!decoded) return clearJournal(storeDir, kJournalMove);
  MovePlan plan = std::move(*decoded);
  plan.journalPath = journalPath(storeDir, kJournalMove);
  plan.journalBytes = *bytes;

  auto svc = ServiceBase::recoveryInstanceAs<HistoryLayer>(storeDir);
  std::lock_guard w(svc->writeMutex());
  if (auto st = svc->refreshRepository(); !st && !st.error().is(kNoRepository)) return st;
  auto repo = svc->Repository();

  const std::string root = svc->root();
  // Kept, such a journal would refuse every later move at every start.
  if (std::string why = unusableMove(plan, root); !why.empty()) return setMoveJournalAside(storeDir, why);
  auto fromAbs = library::ResolveMutationPath(root, plan.from);
  if (!fromAbs) return fail(fromAbs.error());
  auto toAbs = library::ResolveMutationPath(root, plan.to);
  if (!toAbs) return fail(toAbs.error());
  auto src = lookAt(*fromAbs);
  if (!src) return fail(src.error());
  auto dst = lookAt(*toAbs);
  if (!dst) return fail(dst.error());
  if (src->exists && dst->exists && src->dev == dst->dev && src->ino == dst->ino) src->exists = false;

  const bool bothGone = !src->exists && !dst->exists;
  if (!dst->exists && !bothGone) {
    // The item never moved; a copy cut short is only a part.
    if (auto st = removeTree(library::moveCopyPath(*toAbs)); !st) return st;
    return svc->clearMoveJournal(plan);
  }
  if (src->exists) {
    // A copying move puts the destination in place only when it is whole:
    // what is left at the source is a remainder, and the move goes forward.
    if (auto st = removeTree(*fromAbs); !st) return st;
  }

  // Only the destination: finished when the histories made it to the new
  // branches (a path without versions has nothing to wait for). With neither
  // place on disk (both removed since) there are no files to carry, and a
  // journal kept would refuse every move at every start: the records are
  // settled where the move's last step left them.
  bool replayed = !plan.refs.empty();
  if (repo) {
    for (const auto& m : plan.refs) {
      if (m.caseOnly) continue;
      auto to = readRef(*repo, m.to);
      if (!to) return fail(to.error());
      if (*to) continue;
      auto from = readRef(*repo, m.from);
      if (!from) return fail(from.error());
      if (*from) replayed = false;
    }
  }
  if (bothGone)
    log::printf("Версии: прерванный перенос {} в {}: обеих папок больше нет, история {}", quote(plan.from),
                quote(plan.to), replayed ? "остаётся на новом месте" : "остаётся на прежнем месте");
  if (!replayed) {
    // Rolled back: a history that did not reach its new branch was never
    // carried (the old branches go only after every replay), so once the
    // files are home nothing is pending, and a journal kept would refuse
    // every move until the next start.
    if (auto st = svc->moveFilesBack(plan); !st) return st;
    return svc->clearMoveJournal(plan);
  }
  if (repo) {
    for (const auto& m : plan.refs) {
      if (m.caseOnly) {
        if (auto st = replayCaseInPlace(*svc, *repo, m); !st) return st;
      } else if (auto st = rollForwardRef(*svc, *repo, m); !st) {
        return st;
      }
    }
  }
  return svc->finishMove(plan, repo);
}

}  // namespace quorvel::versions
