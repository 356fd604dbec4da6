// The journal of restore, discard and single-file restore, and its
// recovery: a journal left behind means the working files may hold a mix of
// two versions, so the path goes back to the safety version saved before
// the write, unless the operation is found finished in the history.
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/versions/errors.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

// How far back a finished operation is looked for; a restore's own version
// is never more than a few saves behind the head by the next opening.
constexpr int kFinishedWalkLimit = 10000;

bool hashOrEmpty(const std::string& s) { return s.empty() || (s.size() == 40 && Hash::fromHex(s)); }

// Whether the operation of `j` saved its new version. Looking only at the
// newest version would mistake a restore followed by newer saves for an
// unfinished one and roll those saves back; so the history is walked back
// from the head to the safety version, looking for a version of this
// operation's kind that records the target and has the safety version as
// its parent. Without a safety version (a single-file restore that needed
// none) only versions saved after the journal was written count.
bool restoreFinished(GitRepo& repo, const OperationJournal& j, int64_t journalTime) {
  auto head = headOf(repo, j.path);
  if (!head || !*head) return false;
  if ((*head)->hash.hex() == j.targetHash) return true;
  std::optional<CommitInfo> c = std::move(**head);
  for (int steps = 0; c && steps < kFinishedWalkLimit; ++steps) {
    const std::string h = c->hash.hex();
    if (!j.safetyHash.empty() && h == j.safetyHash) return false;
    if (j.safetyHash.empty() && c->time + 2 < journalTime) return false;
    if (auto m = commitMetadata(c->message); m && m->Path == j.path) {
      bool kindMatches = j.kind == kJournalRestoreFile ? m->Kind == kKindRestoreFile
                                                       : (m->Kind == kKindRestore || m->Kind == kKindDiscard);
      bool parentMatches =
          j.safetyHash.empty() || (!c->parents.empty() && c->parents.front().hex() == j.safetyHash);
      if (kindMatches && parentMatches && (m->RestoredFrom == j.targetHash || h == j.targetHash)) return true;
    }
    if (c->parents.empty()) break;
    auto next = loadCommit(repo, c->parents.front());
    if (!next) return false;
    c = std::move(*next);
  }
  return false;
}

int64_t fileTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// Whether the working files hold something that neither side of an
// interrupted write had: a file whose bytes are neither those being written
// back (`back`) nor those the write was putting in place (`target`), or a
// file both sides hold that is gone. A write killed half-way leaves each
// file as one side or the other, and such a mixture is no one's work, so
// recording it would only offer it back as a version; anything else was
// written after the write stopped and must be kept.
Result<bool> holdsOwnWork(HistoryLayer& svc, const std::string& path, const TreeMap& back, const TreeMap* target,
                          const Rules& rules) {
  auto disk = svc.diskHashes(path, rules);
  if (!disk) return fail(disk.error());
  auto holds = [](const TreeMap* side, const std::string& key, const Hash* blob) {
    if (!side) return false;
    auto it = side->find(key);
    if (it == side->end()) return blob == nullptr;
    return blob && it->second == *blob;
  };
  for (const auto& [key, file] : *disk)
    if (!holds(&back, key, &file.hash) && !holds(target, key, &file.hash)) return true;
  for (const auto& [key, blob] : back)
    if (!disk->contains(key) && !holds(target, key, nullptr)) return true;
  if (target)
    for (const auto& [key, blob] : *target)
      if (!disk->contains(key) && !holds(&back, key, nullptr)) return true;
  return false;
}

// What the writer is told after an unfinished operation was rolled back at
// the opening of the library: the folder no longer shows what it showed when
// the program stopped, and, when the working files held work of the
// writer's, the newest version is not what is on disk. Both need saying.
std::string rollbackNotice(const OperationJournal& j, std::string_view safetyKind, bool ownWorkSaved) {
  const std::string where = "«" + j.path + "»";
  std::string text;
  std::string before;
  if (j.kind == kJournalRestoreFile) {
    text = "Восстановление файла в " + where + " было прервано.";
    before = "Перед восстановлением файла";
  } else if (safetyKind == kKindPreDiscard) {
    text = "Отмена изменений в " + where + " была прервана.";
    before = "Перед отменой изменений";
  } else {
    text = "Восстановление версии " + where + " было прервано.";
    before = "Перед восстановлением";
  }
  if (j.safetyHash.empty())
    text += " Файлы возвращены к последней сохранённой версии.";
  else
    text += " Файлы возвращены к тому, что было до начала: это состояние хранится в версии «" + before + "».";
  if (ownWorkSaved)
    text += " То, что было в папке после прерывания, вместе со сделанными тогда правками, сохранено в самой новой "
            "версии «Перед восстановлением»: нужный текст можно взять из неё. Пока она самая новая, панель версий "
            "показывает отличия файлов от неё.";
  return text;
}

// `guardNewer`: save the working files first when they hold work of the
// user's (a stale journal must never wipe out later work).
Status recoverJournal(const std::string& storeDir, const std::string& kind, const std::string& bytes,
                      bool guardNewer) {
  auto rec = operationJournalFromJSON(bytes);
  if (!rec) return clearJournal(storeDir, kind);
  const OperationJournal& j = *rec;

  auto svc = ServiceBase::recoveryInstanceAs<HistoryLayer>(storeDir);
  std::lock_guard w(svc->writeMutex());
  if (auto st = svc->refreshRepository(); !st) {
    if (st.error().is(kNoRepository)) return clearJournal(storeDir, kind);
    return st;
  }
  auto repo = svc->Repository();
  if (!repo) return clearJournal(storeDir, kind);

  if (restoreFinished(*repo, j, fileTime(journalPath(storeDir, kind)))) return clearJournal(storeDir, kind);

  // A file that already holds the bytes being put back keeps them, and its
  // inode: most of a book is the same on both sides.
  const ReplaceCheck leaveWhatMatches = [](const std::string&, const std::string& location,
                                           const Hash* blob) -> Result<bool> {
    if (!blob) return false;
    struct stat st {};
    if (::lstat(location.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto now = hashFileAt(location);
    return now && *now == *blob;
  };

  // The files the interrupted write was putting back; without them every
  // difference from the version written back counts as the user's.
  std::optional<TreeMap> targetFiles;
  auto targetOf = [&](const Rules& rules) {
    if (auto target = versionOf(repo.get(), j.path, j.targetHash))
      if (auto files = treeFilesOf(*repo, target->commit.tree, rules)) targetFiles = std::move(*files);
  };
  bool ownWorkSaved = false;
  auto saveFirst = [&](const TreeMap& back, const Rules& rules) -> Status {
    if (!guardNewer) return {};
    auto own = holdsOwnWork(*svc, j.path, back, targetFiles ? &*targetFiles : nullptr, rules);
    if (!own) return fail(own.error());
    if (!*own) return {};
    auto saved = svc->commitSafety(*repo, j.path, kKindPreRestore, "Перед восстановлением");
    if (!saved) return fail(saved.error());
    ownWorkSaved = true;
    return {};
  };
  // Done: the journal goes, and the opening of the library tells the writer.
  auto rolledBack = [&](std::string_view safetyKind) -> Status {
    if (auto st = clearJournal(storeDir, kind); !st) return st;
    if (guardNewer) noteRecovery(storeDir, rollbackNotice(j, safetyKind, ownWorkSaved));
    return {};
  };

  if (!j.safetyHash.empty()) {
    auto safety = loadCommit(*repo, *Hash::fromHex(j.safetyHash));
    if (!safety)
      return fail(safety.error().rewrap("the safety version of " + quote(j.path) +
                                        " is missing: " + safety.error().message()));
    Rules rules;
    rules.Path = j.path;
    std::string safetyKind;
    if (auto m = commitMetadata(safety->message)) {
      rules = rulesOfVersion(*m, j.path);
      safetyKind = m->Kind;
    }
    std::string shape = kind == kJournalRestoreFile ? std::string(kKindFile) : std::string(kKindDir);
    if (auto target = versionOf(repo.get(), j.path, j.targetHash); target && validPathKind(target->meta.PathKind))
      shape = target->meta.PathKind;
    auto files = treeMapOf(*repo, safety->tree, rules, treeLanding(svc->root(), j.path));
    if (!files) return fail(files.error());
    if (guardNewer) targetOf(rules);
    if (auto st = saveFirst(*files, rules); !st) return st;
    if (auto st = svc->applyTree(j.path, shape, *files, rules, nullptr, leaveWhatMatches); !st) return st;
    return rolledBack(safetyKind);
  }

  auto head = svc->headVersion(j.path, repo.get());
  if (!head) return fail(head.error());
  if (*head) {
    Rules rules = rulesOfVersion((*head)->meta, j.path);
    if (!guardNewer) {
      if (auto st = svc->restoreFromHead(*repo, j.path, rules); !st) return st;
    } else {
      // The version read now is the one written back: saving the working
      // files first moves the head.
      auto files = treeMapOf(*repo, (*head)->commit.tree, rules, treeLanding(svc->root(), j.path));
      if (!files) return fail(files.error());
      std::string shape = validPathKind((*head)->meta.PathKind) ? (*head)->meta.PathKind : std::string(kKindDir);
      targetOf(rules);
      if (auto st = saveFirst(*files, rules); !st) return st;
      if (auto st = svc->applyTree(j.path, shape, *files, rules, nullptr, leaveWhatMatches); !st) return st;
    }
    return rolledBack("");
  }
  return clearJournal(storeDir, kind);
}

}  // namespace

Json operationJournalToJSON(const OperationJournal& j) {
  Json o = Json::object();
  o["kind"] = j.kind;
  o["path"] = j.path;
  o["safetyHash"] = j.safetyHash;
  o["targetHash"] = j.targetHash;
  return o;
}

std::optional<OperationJournal> operationJournalFromJSON(std::string_view text) {
  Json o = Json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  for (const char* key : {"kind", "path", "safetyHash", "targetHash"})
    if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
  OperationJournal j{o["kind"].get<std::string>(), o["path"].get<std::string>(), o["safetyHash"].get<std::string>(),
                     o["targetHash"].get<std::string>()};
  if (j.kind != kJournalRestore && j.kind != kJournalRestoreFile) return std::nullopt;
  auto cleaned = cleanLibraryPath(j.path);
  if (!cleaned || *cleaned != j.path) return std::nullopt;
  if (!hashOrEmpty(j.safetyHash) || j.targetHash.size() != 40 || !Hash::fromHex(j.targetHash)) return std::nullopt;
  if (j.kind == kJournalRestore && j.safetyHash.empty()) return std::nullopt;
  return j;
}

Result<std::pair<std::string, std::string>> readRestoreJournal(const std::string& storeDir) {
  for (auto kind : {kJournalRestore, kJournalRestoreFile}) {
    auto bytes = readJournal(storeDir, kind);
    if (bytes) return std::pair<std::string, std::string>{std::string(kind), std::move(*bytes)};
    if (!bytes.error().is(kNotExist) && bytes.error().sysErrno() != ENOENT) return fail(bytes.error());
  }
  return std::pair<std::string, std::string>{};
}

Status recoverRestore(const std::string& storeDir) {
  auto found = readRestoreJournal(storeDir);
  if (!found) return fail(found.error());
  if (found->first.empty()) return {};
  return recoverJournal(storeDir, found->first, found->second, true);
}

Status recoverRestoreNow(const std::string& storeDir, std::string_view kind) {
  auto bytes = readJournal(storeDir, kind);
  if (!bytes) {
    if (bytes.error().is(kNotExist) || bytes.error().sysErrno() == ENOENT) return {};
    return fail(bytes.error());
  }
  return recoverJournal(storeDir, std::string(kind), *bytes, false);
}

Result<HeadVersion> versionOf(GitRepo* repo, std::string_view path, std::string_view hash) {
  if (!repo) return fail(Error(kNoVersionsYet).rewrap(quote(path) + " has no versions yet"));
  auto noVersion = [&](const std::string& what) {
    return fail(Error(kNoVersionsYet).rewrap(std::string(kNoVersionsYet.text) + ": " + what));
  };
  auto h = Hash::fromHex(hash.substr(0, 40));
  if (!h) return noVersion(std::string(hash) + " is not a version of " + quote(path));
  auto c = loadCommit(*repo, *h);
  if (!c) return noVersion("the version " + std::string(hash) + " of " + quote(path) + " cannot be read");
  auto m = commitMetadata(c->message);
  if (!m) return noVersion(std::string(hash) + " is not a version of " + quote(path));
  if (m->Path != path)
    return fail(Error(kForeignVersion)
                    .rewrap(std::string(kForeignVersion.text) + ": " + std::string(hash) + " is a version of " +
                            quote(m->Path) + ", not of " + quote(path)));
  return HeadVersion{std::move(*c), std::move(*m)};
}

}  // namespace quorvel::versions
