// The update checker: the one process-wide holder of what the program knows
// about the newest release. It checks the channel 5 seconds after Start and
// then every Interval, and on demand; callers that arrive while a check runs
// join it instead of fetching again. A failed check keeps the last good
// result (latest, page, available) and adds its failure text. The manifest
// of the last accepted check is kept, and an archive is only ever taken from
// it (RefFor), so nothing unsigned reaches the download.
//
// Locks: `mu_` guards the state and the manifest; `flightMu_` guards the
// running flight. They are never held together, and neither is held while a
// check fetches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/update/manifest.h"

namespace quorvel::update {

using Clock = std::chrono::system_clock;

// The channel's built-in manifest address.
inline constexpr const char* kDefaultManifestURL = "https://updates.quorvel.example/qvl/downloads/latest.json";
// The platform whose archive this program installs: the running build's own.
inline constexpr const char* kPlatformKey = buildinfo::kPlatform;
// A whole check, both requests of a move included.
inline constexpr std::chrono::seconds kCheckTimeout{45};

struct Config {
  std::string URL;         // the built-in manifest address
  std::string SourceFile;  // update-source.json; "" uses no override file
  std::chrono::milliseconds Interval{0};  // between periodic checks; <= 0 checks once
  // Environment lookup; the program's configuration when unset.
  std::function<std::string(const std::string&)> Getenv;

  // Seams for tests; the program leaves them unset.
  std::string Version;                      // the running version; the build's stamp when ""
  std::function<Clock::time_point()> Now;   // the system clock when unset
  std::chrono::milliseconds FirstDelay{5000};
  std::function<void(std::string_view)> Log;  // the process log when unset
};

// The update state, as GET /api/update answers it.
struct State {
  std::string Current;
  std::string Latest;
  std::string Page;
  bool Available = false;
  bool Unknown = false;
  std::optional<Clock::time_point> CheckedAt;  // none before the first check
  std::string Error;

  // Every key, in order; checkedAt is RFC 3339 with the fraction and the local
  // offset, "0001-01-01T00:00:00Z" before any check.
  OrderedJson toJSON() const;
};

class Checker {
 public:
  explicit Checker(Config cfg);
  // Stops the periodic task and waits for it.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the periodic task and returns; it ends with `ctx` (or the checker).
  void Start(const Context& ctx);
  State Current() const;
  // Runs a check, or joins the one in progress, and returns its result.
  State CheckNow(const Context& ctx);
  // The archive of `version` for this platform, from the last accepted
  // manifest, when that manifest names exactly this version.
  std::optional<FileRef> RefFor(std::string_view version) const;
  // Deletes the override file (a new UPDATE_URL was saved).
  void ClearOverride();
  // Callers now waiting for another caller's check (tests watch it).
  int joinedCallers() const { return joined_.load(); }

  // The address the next check fetches; "" when there is none.
  std::string effectiveURL() const;
  Status persistSource(std::string_view address) const;

 private:
  struct Flight {
    std::promise<void> signal;
    std::shared_future<void> done{signal.get_future().share()};
    State result;
  };

  Config cfg_;
  std::string version_;

  mutable std::mutex mu_;
  State state_;
  std::shared_ptr<const Manifest> manifest_;

  std::mutex flightMu_;
  bool running_ = false;
  std::shared_ptr<Flight> flight_;
  std::atomic<int> joined_{0};

  std::mutex loopMu_;
  std::condition_variable loopWake_;
  std::atomic<bool> stopping_{false};
  std::thread loop_;

  void logf(std::string_view line) const;
  Clock::time_point now() const;
  void loop(Context ctx);
  // Waits `d`; false when the task must end instead.
  bool waitFor(const Context& ctx, std::chrono::milliseconds d);
  State safeRunCheck(const Context& ctx);
  State runCheck(const Context& ctx);
  State freshState() const;
  State failed(const State& fresh, std::string_view text) const;
  std::expected<Manifest, State> followMove(const Context& ctx, const Manifest& m, const State& fresh);
  void rememberManifest(const Manifest& m);
  void endFlight(const std::shared_ptr<Flight>& f);
  State snapshot() const;
};

}  // namespace quorvel::update
