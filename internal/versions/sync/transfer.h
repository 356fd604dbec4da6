// Moving books between the library's store and a server: fetching the
// server's copies into tracking refs, judging how each book's branch relates
// to its copy (the sync state), and pushing.
//
// Refs, for a book whose branch name is N, a server S with prefix P:
//   refs/heads/quorvel/N             the book's branch in the library
//   refs/heads/P N                   the server's copy of it
//   refs/remotes/S/quorvel/N         the tracking ref: the server's copy as
//                                    last fetched or pushed
//
// Every transfer connects once, reads the server's listing on that
// connection and decides from it: books the server does not list are
// reported as missing rather than failing the others, and a push checks each
// server head against the library's history before sending anything (the
// git library reports a server's refusal of one ref only per ref, never as a
// failure of the push).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/store/repo.h"

struct git_repository;

namespace quorvel::versions {

class RemoteCredentials;

struct FolderWipeAsk {
  bool pending = false;
  std::vector<std::string> paths;
};

// A local file that taking a server's copy moved aside: its library path
// and the sibling it now has.
struct MovedAside {
  std::string From;
  std::string To;
  bool operator==(const MovedAside&) const = default;
};
OrderedJson movedAsideToJSON(const std::vector<MovedAside>& moves);

// The answer of fetching, pushing and resolving a divergence.
struct FetchResult {
  std::optional<std::vector<std::string>> Fetched;  // none: written as null
  std::vector<std::string> Pushed;
  std::string Sibling;
  bool MirrorStale = false;
  std::optional<FolderWipeAsk> WipeAsk;
  // Books asked for that the server does not hold (a fetch goes on with the
  // others); left out when empty.
  std::vector<std::string> Missing;
  // What taking a server's copy moved aside, so the page can say where
  // the writer's files went; left out when empty.
  std::vector<MovedAside> SetAside;
};
OrderedJson fetchResultToJSON(const FetchResult& r);

// The zero time of the page's records, written 0001-01-01T00:00:00Z (a
// time point of nanoseconds cannot hold year 1, so the earliest one stands
// for it).
inline TimePoint zeroTime() { return TimePoint::min(); }

// One row of the sync-state listing.
struct SyncState {
  std::string Path;
  std::string Ref;
  std::string Remote;
  std::string State;
  std::string Head;  // left out when empty
  TimePoint FetchedAt = zeroTime();
};
OrderedJson syncStateToJSON(const SyncState& s);

// The relation of local head `local` to server head `server` (zero: absent):
// up_to_date, remote_only, local_only, unrelated, ahead, behind,
// rewritten_same_content or diverged.
std::string classifyRef(GitRepo& repo, const Hash& local, const Hash& server);
// Whether `ancestor` is in the history of `descendant` (equality does not
// count); a test that cannot be made counts as no.
bool historyContains(GitRepo& repo, const Hash& descendant, const Hash& ancestor);

std::string localBranch(const std::string& n);
std::string serverBranch(const std::string& prefix, const std::string& n);
std::string trackingRef(const std::string& server, const std::string& n);

// Fetches the listed sources of `specs` ("+src:dst") into `repo` over one
// connection to `url`; gives the specs fetched (none when the server lists
// none of them). The caller holds the server's lock and transfer scope.
Result<std::vector<std::string>> fetchListedInto(git_repository* repo, const std::string& url,
                                                 RemoteCredentials& creds, const std::vector<std::string>& specs);

// Failures of a transfer, told apart by the git library's codes where it has
// them and else by the transport's text.
bool isEmptyRemote(const Error& err);
bool isNoMatchingRef(const Error& err);
bool isNonFastForward(const Error& err);

// One ref of a push. Ordinary pushes (force false) move a server branch only
// forward: its current head must be absent or in the library's history of
// `local`. A forced push replaces it only while it is still at `lease`
// (zero: the branch must be absent). An `ifAbsent` ref is sent only where
// the server has no such branch, goes along only when the other refs send
// something (or there are none), and a refusal of it is not a conflict.
struct PushRef {
  std::string src;  // local ref
  std::string dst;  // server ref
  Hash local;       // what src points to
  bool force = false;
  Hash lease;
  bool ifAbsent = false;
};

}  // namespace quorvel::versions
