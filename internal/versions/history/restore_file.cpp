// Single-file restore: one file of a stored version put back into its
// versioned path (or deleted when that version lacks it), every other file
// of the path left alone. The outcome is recorded as a "restore-file"
// version.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include "internal/library/paths.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/history.h"
#include "internal/versions/history/restore.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {
constexpr auto kRestoreFileLockWait = std::chrono::seconds(30);
}  // namespace

std::pair<RestoreResult, Status> HistoryLayer::RestoreFile(std::string_view pathIn, std::string_view fileIn,
                                                      std::string_view hash) {
  using Answer = std::pair<RestoreResult, Status>;
  auto failed = [](Error e, std::string safety = "", std::string version = "") {
    return Answer{RestoreResult{std::move(safety), std::move(version)}, fail(std::move(e))};
  };
  auto cleanedPath = cleanLibraryPath(pathIn);
  if (!cleanedPath) return failed(cleanedPath.error());
  auto cleanedFile = cleanLibraryPath(fileIn);
  if (!cleanedFile) return failed(cleanedFile.error());
  const std::string path = *cleanedPath, file = *cleanedFile;
  if (file != path && !(file.size() > path.size() && file.starts_with(path) && file[path.size()] == '/'))
    return failed(Error(kNotInside).rewrap(quote(file) + " is not inside " + quote(path)));
  if (file == path && !watchedKindOf(path).second)
    return failed(Error(quote(file) + " is the whole path, not a file inside it").addKind(kWholeBook));
  auto location = library::ResolveMutationPath(root_, file);
  if (!location) return failed(location.error());

  std::lock_guard w(writeMu_);
  if (auto st = writable(); !st) return failed(st.error());
  // The whole path is locked, not only the file: the journal's recovery may
  // rewrite every file of the path.
  auto held = pathLocks()->LockManyCtx(Context::background().withTimeout(kRestoreFileLockWait), {path});
  if (!held) return failed(held.error().rewrap("the file " + quote(file) + " is busy: " + held.error().message()));

  auto repo = Repository();
  if (!repo)
    return failed(Error(kNoVersionsYet).rewrap(std::string(kNoVersionsYet.text) + ": " + quote(path)));
  if (!Hash::fromHex(hash) || hash.size() != 40)
    return failed(Error(quote(hash) + " is not a version of " + quote(path)).addKind(kBadVersionName));
  auto source = versionOf(repo.get(), path, hash);
  if (!source) return failed(source.error());
  const std::string sourceHash = source->commit.hash.hex();

  auto rel = relWithin(path, file);
  if (!rel) return failed(rel.error());
  Rules sourceRules = rulesOfVersion(source->meta, path);
  auto current = effectiveRules(repo.get(), path, RulesLookup::restore);
  if (!current) return failed(current.error());
  Rules merged = current->Merge(sourceRules);
  merged.Path = path;
  if (merged.IsExcluded(file)) return failed(Error(quote(file) + " is excluded, so a version cannot put it back"));
  if (!safeTreeKey(*rel)) return failed(Error("tree entry " + quote(*rel) + " is not a safe library path"));
  auto blob = blobInTree(*repo, source->commit.tree, *rel);

  // A safety version whenever the working files hold something no version
  // has: unsaved changes, or a file of a path that has no versions yet.
  auto differs = fileDiffers(*repo, path);
  if (!differs) return failed(differs.error());
  bool needSafety = *differs;
  if (!needSafety) {
    auto head = headOf(*repo, path);
    if (!head) return failed(head.error());
    struct stat st {};
    needSafety = !*head && ::lstat(location->c_str(), &st) == 0;
  }
  std::string safety;
  if (needSafety) {
    auto made = commitSafety(*repo, path, kKindPreRestore, "Перед восстановлением файла");
    if (!made) return failed(made.error());
    safety = *made;
  }
  crashPoint("restore-file.safety");

  OperationJournal journal{std::string(kJournalRestoreFile), path, safety, sourceHash};
  if (auto st = writeJournalJSON(kJournalRestoreFile, operationJournalToJSON(journal)); !st)
    return failed(st.error());
  crashPoint("restore-file.journal");

  // Another program may have saved the file since the safety version (or
  // the newest version, when none was needed) read the path; then the file
  // holds neither that version's bytes nor the source's, and it is saved
  // first, as a safety version, rather than lost. No status proves the
  // bytes (a write through a shared mapping moves no time stamp): they are
  // read.
  if (struct stat st {}; ::lstat(location->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto now = hashFileAt(*location);
    if (!now && now.error().sysErrno() != ENOENT) return failed(now.error(), safety);
    std::optional<std::string> kept;
    if (auto head = headOf(*repo, path); head && *head) kept = blobInTree(*repo, (*head)->tree, *rel);
    if (now && (!blob || now->hex() != *blob) && (!kept || now->hex() != *kept)) {
      auto made = commitSafety(*repo, path, kKindPreRestore, "Перед восстановлением файла");
      if (!made) {
        if (!clearJournal(storeDir(), kJournalRestoreFile)) (void)recoverRestoreNow(storeDir(), kJournalRestoreFile);
        return failed(made.error(), safety);
      }
      safety = *made;
      journal.safetyHash = safety;
      if (auto st2 = writeJournalJSON(kJournalRestoreFile, operationJournalToJSON(journal)); !st2) {
        // Nothing was written yet: the journal goes.
        if (!clearJournal(storeDir(), kJournalRestoreFile)) (void)recoverRestoreNow(storeDir(), kJournalRestoreFile);
        return failed(st2.error(), safety);
      }
    }
  }

  Status wrote;
  JustWritten written;
  if (blob)
    wrote = writeRestoredFile(*repo, *location, *Hash::fromHex(*blob), file, &written);
  else
    wrote = removeRestoredFile(*location);
  if (!wrote) {
    // Nothing was replaced: a failed atomic write leaves the old file.
    if (!clearJournal(storeDir(), kJournalRestoreFile)) (void)recoverRestoreNow(storeDir(), kJournalRestoreFile);
    return failed(wrote.error(), safety);
  }
  crashPoint("restore-file.written");

  auto made = snapshotKind(path, source->meta.PathKind, "Восстановление файла", kKindRestoreFile, merged, sourceHash,
                           file, &written);
  if (!made) {
    // The journal must not outlive this call (a later opening could roll
    // back newer work): the path is put back now.
    return failed(revertUnrecorded(file, made.error(), recoverRestoreNow(storeDir(), kJournalRestoreFile)), safety);
  }
  crashPoint("restore-file.committed");
  if (auto st = clearJournal(storeDir(), kJournalRestoreFile); !st) {
    (void)recoverRestoreNow(storeDir(), kJournalRestoreFile);
    return failed(st.error(), safety, made->hash);
  }
  crashPoint("restore-file.cleared");
  return Answer{RestoreResult{safety, made->hash}, {}};
}

}  // namespace quorvel::versions
