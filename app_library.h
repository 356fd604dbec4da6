// The library runtime: owns the open library (its folder, its version store
// and the store's background loops), publishes it to the rest of the program
// and switches to another library folder in two phases.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/handlers/appenv.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::versions {
class Service;
}

namespace quorvel::app {

// The work the per-library loops do; tests replace it. An empty function is
// a pass that does nothing.
struct LibraryLoopWork {
  std::function<Status(const Context&, versions::Service&)> housekeeping;
  std::function<Status(const Context&, versions::Service&)> autosaveTick;
};
void setLibraryLoopWork(LibraryLoopWork work);
// The work the program runs: the store's unforced housekeeping and its
// autosave pass.
LibraryLoopWork defaultLibraryLoopWork();

// Installs the file API's move hooks bound to `svc`; none clears them.
void installMoveHooksFor(const std::shared_ptr<versions::Service>& svc);

// Installs the remote pusher for each service the runtime publishes, and
// clears it when given none; synchronisation fills this in. Empty: there is
// no pusher to install.
using RemoteSyncInstaller = std::function<void(const std::shared_ptr<versions::Service>&)>;
void setRemoteSyncInstaller(RemoteSyncInstaller install);

// Loop timing; tests shorten it.
struct LibraryLoopTiming {
  std::chrono::milliseconds maintenanceFirst{std::chrono::seconds(120)};
  std::chrono::milliseconds maintenanceEvery{std::chrono::hours(6)};
  std::chrono::milliseconds autosaveEvery{std::chrono::seconds(60)};
};
void setLibraryLoopTiming(LibraryLoopTiming timing);

class LibraryRuntime : public handlers::LibrarySwitcher {
 public:
  ~LibraryRuntime() override;
  // Opens `root` as the library and publishes it.
  Status Start(const std::string& root);
  Result<std::unique_ptr<handlers::LibrarySwitch>> Prepare(const std::string& root) override;
  // Stops the loops and closes the store; the runtime then holds no library.
  void Stop();

  std::string root() const;
  std::shared_ptr<versions::Service> service() const;

 private:
  friend class PreparedSwitch;
  struct Loops;
  std::shared_ptr<Loops> restartLoops(std::shared_ptr<versions::Service> svc);
  void publish(const std::shared_ptr<versions::Service>& svc, const std::string& root);

  mutable std::mutex mu_;
  std::string root_;
  std::shared_ptr<versions::Service> svc_;
  std::shared_ptr<Loops> loops_;
  bool switching_ = false;
};

// The process-wide runtime, made on first use.
LibraryRuntime& libraryRuntime();

// Start-up's call: Start on the process-wide runtime; a failure becomes a log
// line and the history-unavailable note.
void startVersionLayer(const std::string& root);
void StopVersionLayer();

std::string HistoryUnavailable();
void setHistoryUnavailable(std::string text);

// Open with up to 10 tries, 100 ms apart, while another instance holds the
// library lock.
Result<std::shared_ptr<versions::Service>> openVersionsWithRetry(const std::string& root);

}  // namespace quorvel::app
