// Server-history previews: a look at one book's history as a server holds
// it, paged and compared, before anything of it enters the library.
//
// The server's history is brought into a temporary bare repository in the
// system temporary folder whose `objects/info/alternates` names the
// library's object folder, so only what the library lacks is transferred
// and no ref or file of the library changes. Each preview is addressed by a
// random token and lives until it is closed, until it has stood idle for the
// idle limit, until a newer preview needs its place (the table is capped and
// the least recently used preview goes first), or until the service closes.
// Its folder goes with it; folders left behind by a crash are removed when
// the same library opens again (they carry the library's preview prefix).
//
// Locks: a preview's own mutex before the service's preview-table lock
// (previewMu_); the table lock is never held while a preview's mutex is
// taken. The timer thread's mutex is a leaf. The Service operations are
// declared in service.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/history/compare.h"
#include "internal/versions/history/filecompare.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// A preview nobody used for this long is closed.
inline constexpr std::chrono::minutes kPreviewIdleLimit{15};
// At most this many previews are open at once; opening one more closes the
// least recently used.
inline constexpr size_t kPreviewLimit = 16;
inline constexpr int kPreviewPageSize = 50;
inline constexpr int kPreviewPageMax = 200;
inline constexpr std::string_view kPreviewDirPrefix = "quorvel-preview-";
// Where a preview repository keeps the server's head.
inline constexpr std::string_view kPreviewRef = "refs/heads/preview";

// One version of the server's history.
struct RemoteVersion {
  std::string hash;
  std::string title;
  std::string kind;  // path kind
  TimePoint time{};
  int offsetMinutes = 0;
  bool local = false;     // the library store has the commit
  bool diffable = false;  // its trailers name exactly the previewed path
};
OrderedJson remoteVersionToJSON(const RemoteVersion& v);

struct RemotePreviewPage {
  std::string token;
  std::string remote;
  std::string path;
  std::string kind;
  std::vector<RemoteVersion> versions;
  bool hasMore = false;
  std::string localHead;  // left out when empty
  bool hasLocalFiles = false;
};
OrderedJson remotePreviewPageToJSON(const RemotePreviewPage& p);

struct RemoteDiffResult {
  std::string kind;
  std::optional<DiffResult> diff;          // a folder preview
  std::optional<FileDiffResult> fileDiff;  // a file preview
};
OrderedJson remoteDiffResultToJSON(const RemoteDiffResult& r);

// One open preview. The fields above `mu` are fixed once it is open.
struct PreviewSession {
  std::string token;
  std::string dir;  // the temporary repository
  std::shared_ptr<GitRepo> repo;
  std::string remote;
  std::string path;
  std::string kind;
  std::vector<RemoteVersion> versions;            // the server head first, in log order
  std::unordered_map<std::string, bool> serverHashes;  // hash -> diffable
  std::string localHead;
  bool hasLocalFiles = false;

  std::mutex mu;  // guards closed and the comparisons
  bool closed = false;
  // Nanoseconds since the epoch of the preview clock; atomic so that the
  // cap can pick the least recently used preview without its mutex.
  std::atomic<int64_t> lastUsed{0};
};

// "quorvel-preview-", the first 4 bytes of the SHA-256 of the library root
// text in lowercase hex, and "-".
std::string previewDirPrefix(const std::string& root);
// Whether the preview folder `dir` belongs to a library that no program has
// open now (its library lock is free or gone). A folder that does not say
// whose it is counts as in use.
bool previewAbandoned(const std::string& dir);
// 16 random bytes as 32 lowercase hex digits.
Result<std::string> newPreviewToken();
// The page (counted from 1) of `size` versions; sizes below 1 mean 50,
// above 200 mean 200.
RemotePreviewPage previewPage(const PreviewSession& s, int page, int size);

// Idle timers of the open previews: one thread that calls `fire(token)` when
// a token's time is up. Started on first use; stopped and joined when the
// object goes.
class PreviewTimers {
 public:
  using Fire = std::function<void(const std::string& token)>;
  explicit PreviewTimers(Fire fire) : fire_(std::move(fire)) {}
  ~PreviewTimers();
  PreviewTimers(const PreviewTimers&) = delete;
  PreviewTimers& operator=(const PreviewTimers&) = delete;

  void arm(const std::string& token, std::chrono::steady_clock::duration after);
  void stop(const std::string& token);
  // Stops the thread (waiting for a running callback); nothing fires later.
  void shutdown();

 private:
  void run();
  Fire fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::chrono::steady_clock::time_point> due_;
  bool quit_ = false;
  std::thread thread_;
};

// The service's preview table; its map and settings are guarded by the
// service's previewMu_.
struct PreviewTable {
  using Clock = std::function<TimePoint()>;
  explicit PreviewTable(PreviewTimers::Fire fire) : timers(std::move(fire)) {}
  ~PreviewTable();

  std::map<std::string, std::shared_ptr<PreviewSession>> open;
  std::chrono::steady_clock::duration ttl = kPreviewIdleLimit;
  size_t limit = kPreviewLimit;
  Clock clock;  // none: the system clock
  // Last, so that the timer thread stops before the rest goes.
  PreviewTimers timers;
};

}  // namespace quorvel::versions
