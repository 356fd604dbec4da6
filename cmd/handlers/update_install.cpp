// Download, cancel and apply of a release. One download job at a time runs
// on a task of its own; the page polls its progress. Only an archive named by
// the checker's last signed manifest is ever fetched, and FetchArchive hands
// it over only when its size and SHA-256 are the manifest's.
#include <condition_variable>

#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "cmd/handlers/app_versions_api.h"
#include "cmd/handlers/install_shared.h"
#include "cmd/handlers/update.h"
#include "core/log.h"
#include "internal/update/checker.h"
#include "internal/update/download.h"
#include "internal/update/version.h"

namespace quorvel::handlers {

namespace {

constexpr const char* kDownloadFailed = "Не удалось скачать обновление. Проверьте подключение к интернету и повторите.";
constexpr const char* kUnpackFailed = "Не удалось установить скачанную версию. Подробности в app.log.";

// A failed job: the underlying error and the text the user reads.
struct downloadFailure {
  Error cause;
  // When empty, finish stores kUnpackFailed instead, unless the cause is kCanceled, which stores
  // no text at all.
  std::string text;
};

// Holds the single job slot and the last error, all under mu_. begin claims the slot and finish
// frees it; in between, the worker reports through setProgress and setExtracting. These calls name
// their version and are ignored when the slot is free or holds another one, so a late report
// cannot alter a different version's job.
class DownloadManager {
 public:
  bool begin(const std::string& v, Context job, std::shared_future<void> done) {
    std::lock_guard lock(mu_);
    // Test and claim happen under one lock, so of two simultaneous starts only one gets true. A
    // refused call changes nothing.
    if (active_) return false;
    active_ = true;
    version_ = v;
    phase_ = "downloading";
    received_ = total_ = 0;
    job_ = std::move(job);
    done_ = std::move(done);
    lastError_.clear();
    lastErrorVersion_.clear();
    return true;
  }
  void clearError() {
    std::lock_guard lock(mu_);
    lastError_.clear();
    lastErrorVersion_.clear();
  }
  void setProgress(const std::string& v, int64_t received, int64_t total) {
    std::lock_guard lock(mu_);
    if (!active_ || version_ != v) return;
    received_ = received;
    total_ = total;
  }
  void setExtracting(const std::string& v) {
    std::lock_guard lock(mu_);
    if (active_ && version_ == v) phase_ = "extracting";
  }
  void finish(const std::string& v, const std::optional<downloadFailure>& failure) {
    std::lock_guard lock(mu_);
    if (!active_ || version_ != v) return;
    active_ = false;
    version_.clear();
    phase_.clear();
    job_.reset();
    // A cancelled job leaves no error behind, so a later status call shows "idle" or "ready"
    // rather than "error".
    if (!failure || is(failure->cause, kCanceled)) return;
    lastError_ = failure->text.empty() ? kUnpackFailed : failure->text;
    lastErrorVersion_ = v;
  }
  std::optional<std::string> activeVersion() const {
    std::lock_guard lock(mu_);
    if (!active_) return std::nullopt;
    return version_;
  }
  // The phase the job had ("" when none); a downloading job is cancelled and
  // waited for (5 s at most), an extracting one left alone.
  std::string cancelDownload() {
    std::optional<Context> job;
    std::shared_future<void> done;
    std::string phase;
    {
      // The lock covers only the copying. The worker needs mu_ in finish before it fulfils the
      // promise, so waiting below with the lock held would block it and use up the full five
      // seconds.
      std::lock_guard lock(mu_);
      if (!active_) return "";
      phase = phase_;
      if (phase != "downloading") return phase;
      job = job_;
      done = done_;
    }
    if (job) job->cancel();
    if (done.valid() && done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      log::line("install api: отмена скачивания не завершилась за 5 секунд");
    return phase;
  }
  // The running job wins when it matches v or v is empty. With 2.0 downloading, a question about
  // 1.9 skips the job and gets 1.9's last error if there is one, else "ready" or "idle" by whether
  // it is installed. The callback runs with mu_ held, so it must not call back into this manager.
  OrderedJson status(const std::string& v, const std::function<bool(const std::string&)>& installed) const {
    std::lock_guard lock(mu_);
    auto reply = [](const std::string& phase, const std::string& ver, int64_t received, int64_t total,
                    const std::string& error) {
      OrderedJson j;
      j["phase"] = phase;
      j["version"] = ver;
      j["received"] = received;
      j["total"] = total;
      j["error"] = error;
      return j;
    };
    if (active_ && (v.empty() || version_ == v)) return reply(phase_, version_, received_, total_, "");
    if (!v.empty()) {
      if (lastErrorVersion_ == v && !lastError_.empty()) return reply("error", v, 0, 0, lastError_);
      return reply(installed(v) ? "ready" : "idle", v, 0, 0, "");
    }
    if (!lastError_.empty()) return reply("error", lastErrorVersion_, 0, 0, lastError_);
    return reply("idle", "", 0, 0, "");
  }
  // Before the first job this future has no state, so callers must test valid() before waiting on
  // it.
  std::shared_future<void> done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  bool active_ = false;
  std::string version_, phase_;
  int64_t received_ = 0, total_ = 0;
  std::optional<Context> job_;
  // finish leaves this in place, so a waiter can still wait for the worker's last step after the
  // slot is free.
  std::shared_future<void> done_;
  std::string lastError_, lastErrorVersion_;
};

DownloadManager& downloads() {
  static DownloadManager m;
  return m;
}

// Turns an unpacking error into text for the user; an error not listed gets the general text that
// points to the log, where runDownload writes the underlying message.
std::string unpackFailureText(const Error& err) {
  using namespace install;
  if (is(err, kAlreadyInstalled)) return "Эта версия уже установлена.";
  if (is(err, kCorrupt)) return "Скачанный архив повреждён или собран не для этой системы.";
  if (is(err, kOldFormat))
    return "Архив обновления старого формата: в нём нет файла VERSION. Скачайте обновление с сайта вручную.";
  if (is(err, kVersionMismatch))
    return "Номер версии внутри архива не совпадает с ожидаемым. Скачайте обновление с сайта вручную.";
  if (is(err, kUnsafe)) return "Архив обновления содержит небезопасный путь или ссылку и не был распакован.";
  if (is(err, kUnknownFormat)) return "Скачанный файл не является архивом обновления.";
  if (is(err, kTooLarge)) return "Архив обновления слишком большой и не был распакован.";
  if (is(err, kBusy)) return kOtherWindowBusy;
  return kUnpackFailed;
}

Result<update::FileRef> defaultLookup(const Context& ctx, const std::string& v) {
  auto checker = UpdateChecker();
  if (!checker) return fail(Error("update: слой проверки обновлений не запущен"));
  // The manifest already held is asked first, and a check is run only if it does not name the
  // version. The result of that check is not examined: the second lookup decides.
  if (auto ref = checker->RefFor(v)) return *ref;
  checker->CheckNow(ctx);
  if (auto ref = checker->RefFor(v)) return *ref;
  return fail(Error("update: версия " + v + " не объявлена в подписанном манифесте"));
}

// Body of the detached worker. It owns its arguments, including a share of the service, because
// the request that started it may be long finished. Every branch calls finish before the promise
// is fulfilled, so whoever wakes on the future finds this job's slot already released.
void runDownload(Context job, std::shared_ptr<install::Service> svc, std::string v, std::promise<void> done,
                 update::FileRef ref) {
  auto& m = downloads();
  auto path = update::FetchArchive(
      job, ref.URL, ref.SHA256, ref.Size, svc->StoreDir(), update::kDefaultStall, update::kDefaultDeadline,
      [&m, v](int64_t received, int64_t total) { m.setProgress(v, received, total); });
  if (!path) {
    log::printf("install api: download {}: {}", v, path.error().message());
    m.finish(v, downloadFailure{path.error(), kDownloadFailed});
  } else if (job.done()) {
    // The cancel came after the fetch had completed, so the whole archive is on disk and has to be
    // deleted here.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    m.finish(v, downloadFailure{Error(kCanceled), ""});
  } else {
    // From here cancelDownload returns "extracting" without cancelling, so unpacking is not
    // interrupted by it.
    m.setExtracting(v);
    if (auto st = svc->Unpack(*path, v, ref.URL, ref.SHA256); !st) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      log::printf("install api: unpack {}: {}", v, st.error().message());
      m.finish(v, downloadFailure{st.error(), unpackFailureText(st.error())});
    } else {
      m.finish(v, std::nullopt);
    }
  }
  job.cancel();
  done.set_value();
}

}  // namespace

std::optional<std::string> activeDownload() { return downloads().activeVersion(); }

// True when no job holds the slot, including when none was ever started. The slot is asked again
// after the wait because another job may have begun by then; running out of time gives false.
bool waitDownloadIdle(std::chrono::milliseconds limit) {
  auto done = downloads().done();
  if (done.valid() && done.wait_for(limit) != std::future_status::ready) return false;
  return !downloads().activeVersion();
}

void HandleDownloadStart(http::Request& r, http::Response& w) {
  if (!installCSRF(r, w)) return;
  auto st = requireInstaller(w);
  if (!st) return;
  Json body = {{"version", ""}};
  if (!decodeInstallBody(r, w, body)) return;
  const std::string v = body["version"].get<std::string>();
  if (!update::ValidVersion(v)) return w.text(400, kBadVersion);
  if (refuseNotInstallable(*st, w)) return;
  auto& m = downloads();
  m.clearError();
  // Held until the handler returns, which covers the checks and the claim of the slot but not the
  // download. After that, the active version is what makes other operations refuse.
  auto op = beginInstallOp(w);
  if (!op) return;
  if (auto a = m.activeVersion())
    return writeInstallConflict(w, "busy", "Идёт скачивание версии " + *a + ". Дождитесь его завершения.");
  // An installed version needs no job, so the page is told "ready" at once.
  if (st->svc->Installed(v)) return installJSON(w, 200, Json{{"phase", "ready"}, {"version", v}});
  if (auto s = st->svc->EnsureStore(); !s) {
    log::printf("install api: versions store: {}", s.error().message());
    return w.text(400, "Папка установки недоступна для записи: скачивание невозможно.");
  }
  // The callback does nothing; the call only shows whether the lock can be had, so that a refusal
  // is reported before anything is downloaded.
  if (auto s = st->svc->TryLock([] { return Status{}; }); !s) return writeInstallFailure(w, s.error());
  // A lookup set in installSteps takes the place of the default one.
  auto lookup = installSteps().lookupArchive ? installSteps().lookupArchive : defaultLookup;
  auto ref = lookup(r.ctx, v);
  if (!ref) {
    log::printf("install api: download ref for {}: {}", v, ref.error().message());
    return w.text(400, "Версия " + v +
                           " недоступна для скачивания: её нет в подписанном манифесте для этой системы.");
  }
  // Built from the background context, not r.ctx, because the download goes on after this request
  // has been answered.
  Context job = Context::background().withCancel();
  std::promise<void> done;
  // begin has the final say, since the earlier activeVersion test and this call take the lock
  // separately. The future is taken before the promise moves into the thread, and shared so that
  // several callers can wait on it.
  if (!m.begin(v, job, done.get_future().share())) {
    job.cancel();
    return writeInstallConflict(w, "busy", kOtherWindowBusy);
  }
  std::thread(runDownload, job, st->svc, v, std::move(done), *ref).detach();
  installJSON(w, 202, Json{{"phase", "downloading"}, {"version", v}});
}

void HandleDownloadStatus(http::Request& r, http::Response& w) {
  auto st = requireInstaller(w);
  if (!st) return;
  const std::string v = r.query("version");
  // An empty version is allowed and asks about whatever job is running, or else the last error.
  if (!v.empty() && !update::ValidVersion(v)) return w.text(400, kBadVersion);
  auto svc = st->svc;
  w.json(200, downloads().status(v, [&](const std::string& ver) { return svc->Installed(ver); }));
}

void HandleDownloadCancel(http::Request& r, http::Response& w) {
  if (!installCSRF(r, w)) return;
  if (!requireInstaller(w)) return;
  // Only "extracting" is a conflict. With no job the phase is "", which also answers "idle", so
  // cancelling twice does no harm.
  if (downloads().cancelDownload() == "extracting")
    return writeInstallConflict(w, "busy", "Идёт распаковка архива. Дождитесь её завершения.");
  installJSON(w, 200, Json{{"phase", "idle"}});
}

// Applies an installed version and, if asked, restarts into it. The version is applied before the
// new process is launched, so a failed launch has to be followed by a rollback.
void HandleUpdateApply(http::Request& r, http::Response& w) {
  if (!installCSRF(r, w)) return;
  auto st = requireInstaller(w);
  if (!st) return;
  Json body = {{"version", ""}, {"restart", false}};
  if (!decodeInstallBody(r, w, body)) return;
  const std::string v = body["version"].get<std::string>();
  const bool restart = body["restart"].get<bool>();
  if (!update::ValidVersion(v)) return w.text(400, kBadVersion);
  if (refuseNotInstallable(*st, w)) return;
  auto op = beginInstallOp(w);
  if (!op) return;
  // Needed besides the operation guard: a download runs on after the handler that started it has
  // returned and given up its own guard.
  if (auto a = downloads().activeVersion())
    return writeInstallConflict(w, "busy", "Идёт скачивание версии " + *a + ". Дождитесь его завершения.");
  auto applied = st->svc->Apply(v);
  if (!applied) return writeInstallFailure(w, applied.error());
  // Both the request and the result must call for a restart; otherwise the reply says
  // "restarting": false and this process keeps running.
  if (restart && applied->restart) {
    if (auto launched = st->launchInstalled(v); !launched) {
      log::printf("install api: {}", launched.error().message());
      auto rolled = st->svc->RollbackPending(v);
      std::optional<Error> rollbackFailure;
      if (!rolled) {
        log::printf("install api: откат версии {}: {}", v, rolled.error().message());
        rollbackFailure = rolled.error();
      }
      // The message is told of a successful rollback only when the call succeeded and also
      // returned true; an error is passed on separately.
      return w.text(500, restartMessage(v, rolled && *rolled, rollbackFailure));
    }
    installJSON(w, 200, Json{{"applied", true}, {"restarting", true}});
    // The reply is flushed before the exit timer is armed, since the process ending first could
    // cut it off.
    flushInstallResponse(w);
    armExitTimer();
    return;
  }
  installJSON(w, 200, Json{{"applied", true}, {"restarting", false}});
}

}  // namespace quorvel::handlers
