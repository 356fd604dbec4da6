// Taking a server's copy of a book or file: the path becomes the version
// the server holds (read from the path's tracking ref, so an earlier fetch
// brought it in) and the server's head becomes the head of the path's
// branch, without losing anything local. Unsaved changes go into a safety
// version, the old head is kept under a backup ref, and every local file the
// server's version lacks or holds with other content is moved aside under a
// "локальная" sibling name before anything is written.
//
// The journal is written before the first file is moved aside and names the
// siblings planned, the files about to be written with their blob hashes and
// the old head, so that a failure in the process or a crash at any later
// step can put the book back: the files written where nothing local had
// been are removed while they still hold what was written, the siblings go
// back to their names, and the branch goes back to the old head.
//
// TakeRemote itself is a member of SyncLayer (layer.h); it holds the store's
// write lock, then the path locks of the path and of siblings outside it.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/sync/transfer.h"

namespace quorvel::versions {

class SyncLayer;

// A server file the run writes where the local file was absent or different.
struct WrittenFile {
  std::string path;  // library-relative
  std::string hash;  // 40 lower-case hexadecimal digits
};

// The journal of one run, in the store folder as "take-remote".
struct TakeRemoteJournal {
  std::string path;      // the cleaned library path
  std::string ref;       // its local branch
  std::string remote;    // the server name
  std::string local;     // the local head after the safety version; empty: no branch
  std::string target;    // the server head
  std::string pathKind;  // "file" or "dir" from the server version; may be empty
  std::vector<WrittenFile> written;
  // The library paths of what is moved aside, in the order of moving; none
  // when nothing is.
  std::optional<std::vector<std::string>> siblings;
  std::string backup;  // the backup ref of the local head; empty: none
  // The names the siblings had, in the same order. Written only when one of
  // them is not the name the sibling's own name maps back to (a file that
  // was itself moved aside before and gets a new stamp); without it each
  // sibling goes back to originalNameFor of its name.
  std::vector<std::string> movedFrom;
};
// The name siblings[i] had before the run.
std::string formerName(const TakeRemoteJournal& j, std::size_t i);
OrderedJson takeRemoteJournalToJSON(const TakeRemoteJournal& j);
// None when the bytes are not such a journal (or name a branch other than
// the path's own).
std::optional<TakeRemoteJournal> takeRemoteJournalFromJSON(std::string_view text);

// A server version's files by their names relative to the path. For a
// "file" version the one entry is keyed by the path's own last segment,
// whatever the tree calls it, so that it can only ever land on the path.
using ServerFileMap = std::map<std::string, Hash>;
// Reads and checks the tree: every name must be a safe library path inside
// the path (no "..", ".git", absolute or internal names, no names that
// collide on a case-insensitive disk), and a "file" version holds at most
// one entry. Nothing is written.
Result<ServerFileMap> serverFileMap(GitRepo& repo, const Hash& tree, std::string_view path,
                                    std::string_view pathKind);

// What moving local files aside will do.
struct AsidePlan {
  // In the order of moving.
  std::vector<MovedAside> moves;
  // Names relative to the path whose local file equals the server's.
  std::set<std::string> identical;
};
// Lists the versionable local files of `path` (nothing excluded), keeps the
// ones identical to the server's and names a sibling for each other one,
// all stamped with `when`. No two siblings meet, and none takes a name the
// server's version is about to write. Moves nothing.
Result<AsidePlan> planAsideLocalFiles(const std::string& root, const std::string& path, const ServerFileMap& server,
                                      const std::tm& when);
// Moves the planned files aside, never replacing anything; `moved` receives
// each sibling as soon as its file is moved. Stops at the first failure.
Status renameAsideLocalFiles(const std::string& root, const AsidePlan& plan, std::vector<std::string>& moved);

// Undoes a failed run in the process (the caller holds the write lock):
// removes the files written where nothing local had been while they hold
// what was written, moves the siblings back, points the branch at `local`
// again and removes the journal. Failures are ignored.
void rollbackTakeRemote(SyncLayer& svc, GitRepo& repo, const TakeRemoteJournal& j);

// What taking the server's copy of a path would do now, shown before the
// user agrees. `Token` is the divergence token of the heads it was judged
// on; resolving "take-server" with it does exactly this or is refused.
struct TakePreview {
  std::string Path;
  std::string Remote;
  std::string Token;
  // Library paths where the server's file will stand in place of a local
  // one with other content (that one is moved aside).
  std::vector<std::string> Replaced;
  // Library paths of server files where nothing local stands.
  std::vector<std::string> Added;
  // Every local file moved aside, with its new name.
  std::vector<MovedAside> SetAside;
};
OrderedJson takePreviewToJSON(const TakePreview& p);

// What a preview planned, carried to the take that follows it.
struct TakePlanned {
  std::tm when{};
  std::vector<MovedAside> moves;
};
// The table of planned takes, by path and divergence token, shared by
// every library the process opens and never saved; a plan is recalled
// once, the newest 2000 are kept.
void rememberTakePlan(const std::string& path, const std::string& token, TakePlanned plan);
std::optional<TakePlanned> recallTakePlan(const std::string& path, const std::string& token);

// The recovery hook of a run that a crash interrupted is recoverTakeRemote
// (journal.h).

inline constexpr std::string_view kJournalTakeRemote = "take-remote";
// Finishes or undoes an interrupted take of a server's copy (take.cpp): a
// run that moved the branch only loses its journal; any other is undone.
Status recoverTakeRemote(const std::string& storeDir);

}  // namespace quorvel::versions
