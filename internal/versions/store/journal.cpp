#include "internal/versions/store/journal.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/layer.h"

namespace quorvel::versions {

namespace {

std::mutex recoveryNotesMu;  // a leaf lock
std::map<std::string, std::vector<std::string>>& recoveryNotes() {
  static std::map<std::string, std::vector<std::string>> notes;
  return notes;
}

}  // namespace

void noteRecovery(const std::string& storeDir, std::string text) {
  std::lock_guard lk(recoveryNotesMu);
  recoveryNotes()[storeDir].push_back(std::move(text));
}

std::vector<std::string> takeRecoveryNotes(const std::string& storeDir) {
  std::lock_guard lk(recoveryNotesMu);
  auto it = recoveryNotes().find(storeDir);
  if (it == recoveryNotes().end()) return {};
  auto out = std::move(it->second);
  recoveryNotes().erase(it);
  return out;
}

std::string journalPath(const std::string& storeDir, std::string_view kind) {
  return storeDir + "/quorvel-pending-" + std::string(kind) + ".json";
}

Status writeJournal(const std::string& storeDir, std::string_view kind, std::string_view bytes) {
  return writeFileAtomic(journalPath(storeDir, kind), bytes);
}

Result<std::string> readJournal(const std::string& storeDir, std::string_view kind) {
  return readFile(journalPath(storeDir, kind));
}

Status clearJournal(const std::string& storeDir, std::string_view kind) {
  std::string path = journalPath(storeDir, kind);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(sysError(errno, "remove " + path));
}

Status StoreLayer::recoverPendingWith(const std::vector<RecoveryHook>& hooks) {
  std::string dir = storeDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};  // nothing was ever journaled
  // Without a journal no hook changes a file: the stat cache read at open
  // stays (reading it again costs the first save of a large book dearly).
  bool journaled = false;
  if (auto names = sortedDirNames(dir))
    for (const auto& name : *names)
      if (name.starts_with("quorvel-pending-")) journaled = true;
  std::optional<Error> first;
  for (const auto& hook : hooks) {
    auto r = hook.run(dir);
    if (!r && !first) first = r.error();
  }
  auto notes = takeRecoveryNotes(dir);
  {
    std::unique_lock lk(mu_);
    for (auto& text : notes)
      if (std::find(notices_.begin(), notices_.end(), text) == notices_.end()) notices_.push_back(std::move(text));
    if (!closed_) {
      // The hooks may have changed the files behind these.
      if (journaled || first) {
        cache_.reset();
        ++cacheDrops_;
        cacheDirty_ = false;
      }
      watch_.reset();
      repo_.reset();
      auto r = openRepositoryLocked();
      if (!r && !r.error().is(kNoRepository) && !r.error().is(kForeignStore) && !first) first = r.error();
    }
  }
  if (first) return fail(*first);
  return {};
}

Status StoreLayer::writeJournalJSON(std::string_view kind, const Json& record) {
  std::string text = dumpJSON(record);
  if (text.empty()) return fail(Error("encode journal " + std::string(kind)));
  if (auto st = writeJournal(storeDir(), kind, text); !st) return st;
  // The journal guards the step that follows: its name must be on disk
  // before that step begins.
  return syncDir(storeDir());
}

}  // namespace quorvel::versions
