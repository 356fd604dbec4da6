/*
 * Keeps one library current and connects it to the request handlers. Start opens the version store
 * of a folder, publishes it, completes interrupted operations and starts two background loops, one
 * for housekeeping and one for autosave. Prepare opens a second store beside the current one, and
 * the PreparedSwitch it returns either commits to the new store or goes back to the old. The
 * runtime's mu_ guards its root, service, loops and switching flag; workMu guards the replaceable
 * loop work and noteMu the text saying why history is unavailable. None of these locks is held
 * while a store is opened or closed.
 */
#include "app_library.h"

#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-move-versions.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/versions_current.h"
#include "core/files.h"
#include "core/log.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/pusher.h"
#include "internal/versions/service.h"

namespace quorvel::app {

namespace {

// Guards the three replaceable values below. Their users copy them under the lock and call the
// copy after letting it go, so a long pass does not hold up a setter.
std::mutex workMu;
LibraryLoopWork loopWork = defaultLibraryLoopWork();
LibraryLoopTiming loopTiming;
// The program's pusher, bound to each service the runtime publishes; no
// service (an abandoned switch with no old library) empties the slot.
RemoteSyncInstaller remoteSyncInstaller = [](const std::shared_ptr<versions::Service>& svc) {
  versions::InstallRemoteSync(svc ? versions::newGitRemoteSync(svc) : nullptr);
};

std::shared_mutex noteMu;
std::string note;

// The library folder with its parents, mode 0755 (less the umask).
Status makeFolder(const std::string& root) { return mkdirAll(root, 0755); }

}  // namespace

// The move protocol's store side, bound to the library's service.
void installMoveHooksFor(const std::shared_ptr<versions::Service>& svc) {
  // Without a service the hooks are emptied, so none stay bound to a library that is gone.
  if (!svc) {
    handlers::InstallMoveHooks({});
    return;
  }
  // Handlers carry the plan as an opaque pointer to const. The static cast back is unchecked, so
  // apply and abort may only be given plans that prepare returned.
  auto planOf = [](const handlers::MovePlan& p) {
    return std::const_pointer_cast<versions::MovePlan>(std::static_pointer_cast<const versions::MovePlan>(p));
  };
  handlers::MoveHooks hooks;
  // A weak pointer keeps the installed hooks from holding a replaced service alive. Once the
  // service is gone, prepare and apply fail with kServiceClosed and abort does nothing.
  std::weak_ptr<versions::Service> weak = svc;
  hooks.prepare = [weak](const Context& ctx, const std::string& from,
                         const std::string& to) -> Result<handlers::MovePlan> {
    auto s = weak.lock();
    if (!s) return fail(Error(versions::kServiceClosed));
    auto plan = s->PrepareMove(ctx, from, to);
    if (!plan) return fail(plan.error());
    return handlers::MovePlan(std::move(*plan));
  };
  hooks.apply = [weak, planOf](const Context& ctx, const handlers::MovePlan& p) -> Status {
    auto s = weak.lock();
    if (!s) return fail(Error(versions::kServiceClosed));
    return s->ApplyMove(ctx, *planOf(p));
  };
  hooks.abort = [weak, planOf](const Context&, const handlers::MovePlan& p) {
    if (auto s = weak.lock()) s->AbortMove(*planOf(p));
  };
  handlers::InstallMoveHooks(std::move(hooks));
}

// Housekeeping and the autosave pass are the store's own.
LibraryLoopWork defaultLibraryLoopWork() {
  LibraryLoopWork work;
  work.housekeeping = [](const Context& ctx, versions::Service& svc) { return svc.Housekeeping(ctx, false); };
  work.autosaveTick = [](const Context& ctx, versions::Service& svc) { return svc.AutosaveTick(ctx); };
  return work;
}

void setLibraryLoopWork(LibraryLoopWork work) {
  std::lock_guard lock(workMu);
  loopWork = std::move(work);
}

void setRemoteSyncInstaller(RemoteSyncInstaller install) {
  std::lock_guard lock(workMu);
  remoteSyncInstaller = std::move(install);
}

void setLibraryLoopTiming(LibraryLoopTiming timing) {
  std::lock_guard lock(workMu);
  loopTiming = timing;
}

std::string HistoryUnavailable() {
  std::shared_lock lock(noteMu);
  return note;
}

void setHistoryUnavailable(std::string text) {
  std::unique_lock lock(noteMu);
  note = std::move(text);
}

// Has the library's stat cache read on a thread of its own, once its
// interrupted operations are complete (they may drop it): the first save or
// status then finds it read, and a route that comes sooner waits for this
// one read rather than starting another.
void readStatCacheSoon(const std::shared_ptr<versions::Service>& svc) {
  if (!svc->Repository()) return;  // no store of ours: nothing to read
  std::thread([svc] { (void)svc->cacheFor(); }).detach();
}

// Only kAlreadyOpen is retried, since another holder may be about to let the library go; other
// errors return at once. Ten attempts have nine pauses of 100 ms between them, so a library that
// stays taken is reported after about 0.9 s plus the time of the attempts themselves.
Result<std::shared_ptr<versions::Service>> openVersionsWithRetry(const std::string& root) {
  for (int attempt = 1;; ++attempt) {
    auto svc = versions::Service::Open(root);
    if (svc) return svc;
    if (!svc.error().is(versions::kAlreadyOpen) || attempt == 10) return svc;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// --- loops ------------------------------------------------------------------

struct LibraryRuntime::Loops {
  // Guards `stopped`, the condition both loops wait on. Each thread holds a shared pointer to this
  // object, and the object holds the threads, so it is freed only after stop() has detached them
  // and both have returned.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  Context ctx = Context::background().withCancel();
  std::vector<std::thread> threads;

  // Sleeps up to `d`; false once the loops are stopped.
  bool sleep(std::chrono::milliseconds d) {
    // The predicate is checked before waiting, so even a zero wait notices an earlier stop, and a
    // spurious wake-up does not end the sleep early.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopped; });
  }
  void stop() {
    {
      // Setting the flag under the lock means a loop about to sleep cannot miss the wake-up. The
      // early return makes a second stop harmless: detaching a thread twice would throw.
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    ctx.cancel();
    cv.notify_all();
    // The threads finish on their own; a pass in progress may still run
    // against the store it was started with, which then reports it closed.
    for (auto& t : threads) t.detach();
  }
};

// Starts a fresh pair of loops for `svc` and leaves any earlier pair alone, so callers stop that
// one themselves. The threads share ownership of the service, which keeps the object valid for a
// pass that outlives stop(). Timing is read once here, so setLibraryLoopTiming affects only loops
// started later, while the work is read again before each pass.
std::shared_ptr<LibraryRuntime::Loops> LibraryRuntime::restartLoops(
    std::shared_ptr<versions::Service> svc) {
  auto loops = std::make_shared<Loops>();
  LibraryLoopTiming timing;
  {
    std::lock_guard lock(workMu);
    timing = loopTiming;
  }
  loops->threads.emplace_back([loops, svc, timing] {
    auto wait = timing.maintenanceFirst;
    while (loops->sleep(wait)) {
      std::function<Status(const Context&, versions::Service&)> work;
      {
        std::lock_guard lock(workMu);
        work = loopWork.housekeeping;
      }
      if (work) {
        auto st = work(loops->ctx, *svc);
        // A closed store, a busy library and housekeeping that is not needed are ordinary outcomes
        // for a periodic pass and would only fill the log.
        if (!st && !st.error().is(versions::kServiceClosed) &&
            !st.error().is(versions::kLibraryBusy) &&
            !st.error().is(versions::kHousekeepingNotNeeded))
          log::printf("Версии: обслуживание хранилища: {}", st.error().message());
      }
      wait = timing.maintenanceEvery;
    }
  });
  loops->threads.emplace_back([loops, svc, timing] {
    // Ticks are counted from the start; a pass longer than the period makes
    // the next tick run right after it, and the missed ones are dropped.
    auto next = std::chrono::steady_clock::now() + timing.autosaveEvery;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto wait = next > now ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now)
                             : std::chrono::milliseconds(0);
      if (!loops->sleep(wait)) return;
      std::function<Status(const Context&, versions::Service&)> work;
      {
        std::lock_guard lock(workMu);
        work = loopWork.autosaveTick;
      }
      if (work) {
        auto st = work(loops->ctx, *svc);
        if (!st && !st.error().is(versions::kServiceClosed) && !st.error().is(versions::kForeignStore))
          log::printf("Версии: автосохранение: {}", st.error().message());
      }
      // With a period of 60 s, a pass that starts at 60 and ends at 200 moves `next` to 120, which
      // is already past, so it becomes 200 and the next pass runs at once. If that one is short,
      // the following tick is at 260; the ticks at 120 and 180 are not made up.
      next += timing.autosaveEvery;
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    }
  });
  return loops;
}

// --- runtime ------------------------------------------------------------------

LibraryRuntime::~LibraryRuntime() { Stop(); }

std::string LibraryRuntime::root() const {
  std::lock_guard lock(mu_);
  return root_;
}

std::shared_ptr<versions::Service> LibraryRuntime::service() const {
  std::lock_guard lock(mu_);
  return svc_;
}

// Points the handlers, the pusher and the move hooks at `svc`, which may be null to detach them.
// An empty root leaves the documents folder as it was. It does not touch the runtime's own fields,
// so callers set those themselves under mu_.
void LibraryRuntime::publish(const std::shared_ptr<versions::Service>& svc, const std::string& root) {
  handlers::SetCurrentVersionService(svc);
  RemoteSyncInstaller installPusher;
  {
    std::lock_guard lock(workMu);
    installPusher = remoteSyncInstaller;
  }
  if (installPusher) installPusher(svc);
  installMoveHooksFor(svc);
  if (!root.empty()) handlers::SetDocumentsDir(root);
}

// Expects no library to be open, because loops already in place would be replaced without being
// stopped. If the folder or the store fails, it returns before anything is published. A failed
// recovery is only logged, and the library opens all the same.
Status LibraryRuntime::Start(const std::string& root) {
  if (auto st = makeFolder(root); !st) return st;
  auto svc = openVersionsWithRetry(root);
  if (!svc) return fail(svc.error());
  publish(*svc, root);
  if (auto st = (*svc)->RecoverPending(); !st)
    log::printf("Версии: не удалось завершить прерванную операцию: {}", st.error().message());
  setHistoryUnavailable("");
  readStatCacheSoon(*svc);
  auto loops = restartLoops(*svc);
  std::lock_guard lock(mu_);
  root_ = root;
  svc_ = *svc;
  loops_ = std::move(loops);
  return {};
}

void LibraryRuntime::Stop() {
  // A library still being opened at start-up is closed once it is open.
  (void)handlers::waitLibraryOpened(Context::background());
  std::shared_ptr<versions::Service> svc;
  std::shared_ptr<Loops> loops;
  {
    // Taking the fields out under the lock lets one caller do the closing; a second Stop finds
    // them empty and does nothing. The loops are stopped before the store closes, so no new pass
    // begins on it.
    std::lock_guard lock(mu_);
    svc = std::move(svc_);
    loops = std::move(loops_);
    root_.clear();
    svc_.reset();
    loops_.reset();
  }
  if (loops) loops->stop();
  if (svc) (void)svc->Close();
}

// One prepared switch: nothing is published before Commit, and finish()
// undoes whatever Commit did not complete.
class PreparedSwitch : public handlers::LibrarySwitch {
 public:
  // Takes over a new store that is already open and an old one that has been told a switch began.
  // The runtime's switching flag stays set until Commit or finish() clears it.
  PreparedSwitch(LibraryRuntime& rt, std::shared_ptr<versions::Service> old, std::string oldRoot,
                 std::shared_ptr<LibraryRuntime::Loops> oldLoops,
                 std::shared_ptr<versions::Service> newSvc, std::string newRoot)
      : rt_(rt),
        old_(std::move(old)),
        oldRoot_(std::move(oldRoot)),
        oldLoops_(std::move(oldLoops)),
        newSvc_(std::move(newSvc)),
        newRoot_(std::move(newRoot)) {}
  ~PreparedSwitch() override { finish(); }

  // The old library's loops stop first, then the new store is recovered and published and the
  // epoch bumped, and only then is the old store closed, so the handlers are not left pointing at
  // a closed one. An exception on the way becomes a failed Status after finish() has tidied up.
  Status Commit() override {
    Status result;
    try {
      releaseGate_ = handlers::EnterLibrarySwitch();
      if (oldLoops_) {
        oldLoops_->stop();
        oldStopped_ = true;
      }
      if (auto st = newSvc_->RecoverPending(); !st)
        log::printf("Версии: не удалось завершить прерванную операцию: {}", st.error().message());
      // Set before publishing, so that if publish throws halfway, finish() still points everything
      // back at the old library.
      installed_ = true;
      rt_.publish(newSvc_, newRoot_);
      handlers::BumpLibraryEpoch();
      {
        std::lock_guard lock(rt_.mu_);
        rt_.root_ = newRoot_;
        rt_.svc_ = newSvc_;
        rt_.switching_ = false;
      }
      // From here on there is no way back: if a later step throws, Commit reports a failure, but
      // finish() keeps the new library and only makes sure the old one is closed.
      committed_ = true;
      setHistoryUnavailable("");
      readStatCacheSoon(newSvc_);
      if (old_) {
        if (auto st = old_->Close(); !st)
          log::printf("Версии: не удалось закрыть прежнюю библиотеку: {}", st.error().message());
      }
      oldClosed_ = true;
      auto loops = rt_.restartLoops(newSvc_);
      std::lock_guard lock(rt_.mu_);
      rt_.loops_ = std::move(loops);
    } catch (const std::exception& e) {
      Error err("library switch panicked: " + std::string(e.what()));
      log::printf("Версии: {}", err.message());
      result = fail(err);
    }
    finish();
    return result;
  }

  void Abort() override { finish(); }

 private:
  void finish() {
    // Commit, Abort and the destructor all end here, and only the first call does the work;
    // destroying the object without a Commit therefore counts as an abort.
    std::call_once(finished_, [this] {
      // Exceptions are caught inside the call_once body because a throw would leave the flag unset
      // and the clean-up open to a second run, and would escape from the destructor.
      try {
        if (releaseGate_) releaseGate_();
        if (old_) old_->EndSwitch();
        if (committed_) {
          if (!oldClosed_ && old_) (void)old_->Close();
          return;
        }
        // Goes back to the old library. If there was none, this publishes a null service and
        // clears the root.
        if (installed_) {
          rt_.publish(old_, oldRoot_);
          std::lock_guard lock(rt_.mu_);
          rt_.root_ = old_ ? oldRoot_ : std::string();
          rt_.svc_ = old_;
        }
        (void)newSvc_->Close();
        // Stopped loops cannot be resumed, so the old library gets a new pair, but only if Commit
        // had got as far as stopping the first.
        if (oldStopped_ && old_) {
          auto loops = rt_.restartLoops(old_);
          std::lock_guard lock(rt_.mu_);
          rt_.loops_ = std::move(loops);
        }
        std::lock_guard lock(rt_.mu_);
        rt_.switching_ = false;
      } catch (const std::exception& e) {
        log::printf("Версии: library switch cleanup panicked: {}", e.what());
      }
    });
  }

  LibraryRuntime& rt_;
  std::shared_ptr<versions::Service> old_;
  std::string oldRoot_;
  std::shared_ptr<LibraryRuntime::Loops> oldLoops_;
  std::shared_ptr<versions::Service> newSvc_;
  std::string newRoot_;
  std::function<void()> releaseGate_;
  // How far Commit got; finish() decides from these what to undo.
  bool oldStopped_ = false, installed_ = false, committed_ = false, oldClosed_ = false;
  std::once_flag finished_;
};

// The current library stays published while the new one is opened, so a failure here costs the
// user nothing but the attempt. The switching flag admits one switch at a time; a second caller
// gets kLibraryBusy.
Result<std::unique_ptr<handlers::LibrarySwitch>> LibraryRuntime::Prepare(const std::string& root) {
  // The library being opened at start-up is the one a switch leaves.
  (void)handlers::waitLibraryOpened(Context::background());
  std::shared_ptr<versions::Service> old;
  std::string oldRoot;
  std::shared_ptr<Loops> oldLoops;
  {
    std::lock_guard lock(mu_);
    if (switching_) return fail(Error(versions::kLibraryBusy));
    switching_ = true;
    old = svc_;
    oldRoot = root_;
    oldLoops = loops_;
  }
  auto unwind = [&](Error err) -> Result<std::unique_ptr<handlers::LibrarySwitch>> {
    if (old) old->EndSwitch();
    std::lock_guard lock(mu_);
    switching_ = false;
    return fail(std::move(err));
  };
  // A refused BeginSwitch clears the flag by hand instead of calling unwind, which would also call
  // EndSwitch for a switch that never began.
  if (old) {
    if (auto st = old->BeginSwitch(); !st) {
      std::lock_guard lock(mu_);
      switching_ = false;
      return fail(st.error());
    }
  }
  if (auto st = makeFolder(root); !st) return unwind(wrapf(st.error(), "Папку нельзя создать: {}", st.error().message()));
  auto svc = openVersionsWithRetry(root);
  if (!svc) return unwind(svc.error());
  return std::unique_ptr<handlers::LibrarySwitch>(
      new PreparedSwitch(*this, old, oldRoot, oldLoops, *svc, root));
}

LibraryRuntime& libraryRuntime() {
  static LibraryRuntime* rt = new LibraryRuntime;  // lives as long as the process
  return *rt;
}

// A library that cannot be opened does not stop the program: the reason is logged and kept for
// HistoryUnavailable, and start-up goes on without version history.
void startVersionLayer(const std::string& root) {
  auto st = libraryRuntime().Start(root);
  if (st) return;
  if (st.error().is(versions::kAlreadyOpen)) {
    log::line("Версии: библиотека уже открыта в другом окне. История версий в этом окне недоступна.");
    setHistoryUnavailable(
        "История версий недоступна: библиотеку открыло другое окно редактора. Закройте его и "
        "запустите редактор снова.");
    return;
  }
  log::printf("Версии: не удалось открыть хранилище: {}", st.error().message());
  setHistoryUnavailable("История версий недоступна: не удалось открыть хранилище: " +
                        st.error().message());
}

void StopVersionLayer() { libraryRuntime().Stop(); }

}  // namespace quorvel::app
