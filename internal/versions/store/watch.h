// The watch list: the books (top-level folders) whose history the store
// keeps, each with its branch, exclusion rules and the moment it was added,
// and the marks of paths outside every book. One JSON file in the store
// folder, cached by the service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/rules.h"

namespace quorvel::versions {

inline constexpr std::string_view kWatchFileName = "quorvel-watched.json";
// What the page says when the list had to be rebuilt from the histories
// alone: which of its contents may be gone.
inline constexpr std::string_view kWatchListRebuiltNotice =
    "Список книг под версиями был повреждён и собран заново по историям книг. Восстановить не удалось книги, "
    "у которых ещё не было версий, и то, что вы исключили из версий («Следить за изменениями») после последней "
    "версии книги. Проверьте это в меню «Версии» нужных книг.";
// What the page says while a folder stands where the list's file belongs:
// the books are shown from the copy or the histories, and versions wait
// until the folder is moved away (it is never touched).
inline constexpr std::string_view kWatchListFolderNotice =
    "Список книг под версиями нельзя прочитать: в папке .git библиотеки вместо файла quorvel-watched.json лежит "
    "папка. Книги и их версии показаны по копии списка, а сохранять версии можно будет, когда вы переименуете "
    "или уберёте эту папку.";
// A copy of the list as last written whole, written just before the list
// itself: a list damaged later is rebuilt from it before the histories.
inline constexpr std::string_view kWatchCopyFileName = "quorvel-watched-copy.json";

struct WatchEntry {
  std::string Path;  // a top-level folder (no "/")
  std::string Ref;   // "refs/heads/quorvel/" and the branch name of Path
  std::string Kind = "dir";
  std::string Note;  // carried unchanged; never set by the program
  TimePoint AddedAt{};
  versions::Rules Rules;  // their Path is the entry's Path
  // The rules are settled; while false a save takes them from the head
  // version's trailers.
  bool RulesInitialized = false;
};

// A path left out of versions that lies in no watched book.
struct Mark {
  std::string Path;
  TimePoint AddedAt{};
  bool MediaImages = false;  // switches carried by a mark on a top-level folder
  bool MediaVideo = false;
};

// The JSON forms the watch-list file and the API share.
OrderedJson watchEntryToJSON(const WatchEntry& e);
OrderedJson markToJSON(const Mark& m);

class WatchStore {
 public:
  std::vector<WatchEntry> Watched;
  std::vector<Mark> Marks;
  std::string file;  // the watch-list file; not serialised

  // Drops what a stored list may not hold; keeps the order found.
  void sanitize();
  // Writes the list compactly and atomically, its copy first (both must be
  // written); without a file: kNoRepository.
  Status save() const;
  // Inserts or replaces the entry with the same path; entries sorted by path.
  void add(WatchEntry e);
  // Changes whenever the saved form would.
  std::string fingerprint() const;
  OrderedJson toJSON() const;

  WatchEntry* entry(std::string_view path);
  const WatchEntry* entry(std::string_view path) const;

  // Marks (see marks.cpp).
  void addMark(const std::string& path, TimePoint at, bool images, bool video);
  bool removeMark(std::string_view path);
  void demoteExclusionsToMarks(std::string_view watched);
  void renameMarks(const std::string& oldPath, const std::string& newPath);
  void renameExclusions(const std::string& oldPath, const std::string& newPath);
};

// The list in `storeDir`; a missing file gives an empty list, one that
// cannot be read (a folder in its place) the copy kept beside it when that
// decodes, else an empty list, and a damaged one whatever decodes before
// the damage. Never fails.
WatchStore loadWatch(const std::string& storeDir);
WatchStore watchFromJSON(std::string_view text);
// The list in `storeDir` as its file holds it, bound to the file: a missing
// file is an empty list; a folder in its place fails with
// kWatchListNotFile, a file that cannot be read or does not decode with
// kWatchListDamaged.
Result<WatchStore> readWatch(const std::string& storeDir);
// The copy kept beside the list in `storeDir`, bound to the list's file; a
// copy that is missing or does not decode fails.
Result<WatchStore> readWatchCopy(const std::string& storeDir);
// The list the store's branches describe, bound to the file in `storeDir`:
// each branch of ours whose newest version is of a top-level folder gives
// an entry for that folder with the version's rules.
Result<WatchStore> rebuildWatch(GitRepo& repo, const std::string& storeDir);

// The common cleaning of a path that names something to version:
// backslashes become "/"; the root, paths through the store and invalid
// paths are refused.
Result<std::string> cleanLibraryPath(std::string_view path);
// The full branch name for `path`, unless another entry or the head's
// trailers give the branch to another path (kHistoryInUse).
Result<std::string> claimRef(const std::shared_ptr<GitRepo>& repo, const WatchStore& list, const std::string& path);
// Settles the rules of a new entry from its branch's head trailers.
void inheritRules(const std::shared_ptr<GitRepo>& repo, WatchStore& list, const std::string& path);
bool validRefName(std::string_view ref);
bool isGitPath(std::string_view path);
std::string foldPath(std::string_view path);

// Exclusions and marks (see marks.cpp).
Status addExclusion(WatchStore& list, std::string_view watched, std::string_view path);
void clearExclusion(WatchStore& list, std::string_view watched, std::string_view path);
// The exclusion `e` of `watched` after `oldPath` moved to `newPath`, and
// whether it stays in the book.
std::pair<std::string, bool> rebaseRule(std::string_view watched, const std::string& e, const std::string& oldPath,
                                        const std::string& newPath);

}  // namespace quorvel::versions
