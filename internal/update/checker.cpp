/*
 * Fetches a release manifest, compares its version with the running one and publishes the outcome
 * as a State. The periodic thread and outside callers both enter through CheckNow, which lets one
 * check run at a time and shares its result. Inside a check, runCheck picks the address, fetches,
 * follows at most one move and stores the manifest that RefFor later reads. Failed fetches and
 * comparisons come back as a State with Error set, so readers of the state see them without
 * exceptions.
 */
#include "internal/update/checker.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/update/fetch.h"
#include "internal/update/url.h"
#include "internal/update/version.h"

namespace quorvel::update {

namespace {
constexpr std::string_view kDev = "dev";
constexpr std::chrono::milliseconds kLoopPoll{50};
}  // namespace

OrderedJson State::toJSON() const {
  OrderedJson out = OrderedJson::object();
  out["current"] = Current;
  out["latest"] = Latest;
  out["page"] = Page;
  out["available"] = Available;
  out["unknown"] = Unknown;
  out["checkedAt"] = CheckedAt ? formatTimeOffset(*CheckedAt, localOffsetMinutes(*CheckedAt))
                               : std::string("0001-01-01T00:00:00Z");
  out["error"] = Error;
  return out;
}

Checker::Checker(Config cfg) : cfg_(std::move(cfg)) {
  version_ = cfg_.Version.empty() ? std::string(buildinfo::Version) : cfg_.Version;
  state_.Current = version_;
  state_.Unknown = version_ == kDev;
}

Checker::~Checker() {
  {
    std::lock_guard lock(loopMu_);
    // Set under loopMu_ so the change cannot fall between waitFor's test of the flag and its wait,
    // where the notification would be missed.
    stopping_ = true;
  }
  loopWake_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Checker::logf(std::string_view line) const {
  if (cfg_.Log)
    cfg_.Log(line);
  else
    log::line(line);
}

Clock::time_point Checker::now() const { return cfg_.Now ? cfg_.Now() : Clock::now(); }

State Checker::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

State Checker::Current() const { return snapshot(); }

// --- the channel address ---------------------------------------------------

std::string Checker::effectiveURL() const {
  // The first source with an address wins: the override file, then UPDATE_URL, then the built-in
  // one. An unreadable override or an empty variable falls through to the next.
  if (!cfg_.SourceFile.empty())
    if (auto addr = readSourceURL(cfg_.SourceFile)) return *addr;
  std::string env = cfg_.Getenv ? cfg_.Getenv("UPDATE_URL") : config::get("UPDATE_URL");
  if (!env.empty()) return env;
  return cfg_.URL;
}

Status Checker::persistSource(std::string_view address) const {
  if (cfg_.SourceFile.empty()) return {};
  return writeSourceFile(cfg_.SourceFile, address);
}

void Checker::ClearOverride() {
  if (cfg_.SourceFile.empty()) return;
  // A file that is already gone is the wanted outcome, so ENOENT is not logged.
  if (::unlink(cfg_.SourceFile.c_str()) != 0 && errno != ENOENT)
    logf(fmt::format("update: could not clear source override {}: {}", cfg_.SourceFile, std::strerror(errno)));
}

// --- the periodic task -----------------------------------------------------

void Checker::Start(const Context& ctx) {
  std::lock_guard lock(loopMu_);
  // A finished loop thread stays joinable until the destructor joins it, so a second Start does
  // nothing even after a single-check run has ended.
  if (loop_.joinable() || stopping_) return;
  loop_ = std::thread([this, ctx] { loop(ctx); });
}

bool Checker::waitFor(const Context& ctx, std::chrono::milliseconds d) {
  // The context is polled (it has no wake-up of its own); the checker's
  // end wakes the wait at once.
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(loopMu_);
  for (;;) {
    if (stopping_ || ctx.done()) return false;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Sleeps in slices of at most 50 ms: with 120 ms left it waits about 50, 50 and 20, testing
    // the context before each slice.
    loopWake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, kLoopPoll));
  }
}

void Checker::loop(Context ctx) {
  // The checker's end also ends a check that the task is running.
  Context task = ctx.withDoneProbe([this] { return stopping_.load(); });
  if (!waitFor(task, cfg_.FirstDelay)) return;
  CheckNow(task);
  if (cfg_.Interval <= std::chrono::milliseconds::zero()) return;
  while (waitFor(task, cfg_.Interval)) CheckNow(task);
}

// --- one check -------------------------------------------------------------

State Checker::CheckNow(const Context& ctx) {
  std::shared_ptr<Flight> f;
  {
    std::unique_lock lock(flightMu_);
    if (running_) {
      f = flight_;
      lock.unlock();
      // Joined callers wait for the check whatever their own context does:
      // it is bounded by the starter's 45-second limit.
      ++joined_;
      // The wait comes after flightMu_ is released, because endFlight needs that lock before it
      // can signal. The local shared pointer keeps the flight alive even if a newer one replaces
      // flight_.
      f->done.wait();
      --joined_;
      return f->result;
    }
    running_ = true;
    f = std::make_shared<Flight>();
    flight_ = f;
  }
  // Ends the flight on every way out of the function, exceptions included; otherwise joined
  // callers would wait forever and running_ would stay set.
  struct End {
    Checker* c;
    std::shared_ptr<Flight> f;
    ~End() { c->endFlight(f); }
  } end{this, f};
  State result = safeRunCheck(ctx.withTimeout(kCheckTimeout));
  {
    std::lock_guard lock(mu_);
    state_ = result;
  }
  // Joined callers read this without a lock, which holds because it is written before endFlight
  // makes the future ready.
  f->result = result;
  return result;
}

void Checker::endFlight(const std::shared_ptr<Flight>& f) {
  {
    std::lock_guard lock(flightMu_);
    // Cleared before the signal, so a woken caller that checks again starts a new flight instead
    // of joining the finished one.
    if (flight_ == f) running_ = false;
  }
  f->signal.set_value();
}

State Checker::safeRunCheck(const Context& ctx) {
  try {
    return runCheck(ctx);
  } catch (const std::exception& e) {
    logf(fmt::format("update: internal panic during check: {}", e.what()));
  } catch (...) {
    logf("update: internal panic during check: unknown exception");
  }
  // Starts from the published state, so Latest, Page and Available survive the exception.
  State s = snapshot();
  s.Current = version_;
  s.Unknown = version_ == kDev;
  s.CheckedAt = now();
  s.Error = "update: internal panic";
  return s;
}

State Checker::freshState() const {
  State s;
  s.Current = version_;
  s.Unknown = version_ == kDev;
  s.CheckedAt = now();
  return s;
}

// Overwrites whatever `fresh` holds in Latest, Page and Available with the published values; only
// the version fields and the check time stay new.
State Checker::failed(const State& fresh, std::string_view text) const {
  logf(fmt::format("update: check failed: {}", text));
  State prev = snapshot();
  State out = fresh;
  out.Latest = prev.Latest;
  out.Page = prev.Page;
  out.Available = prev.Available;
  out.Error = std::string(text);
  return out;
}

void Checker::rememberManifest(const Manifest& m) {
  // The copy is made before locking, so mu_ covers just a pointer swap.
  auto held = std::make_shared<const Manifest>(m);
  std::lock_guard lock(mu_);
  manifest_ = std::move(held);
}

// The error side carries a finished failure State that runCheck returns as it is.
std::expected<Manifest, State> Checker::followMove(const Context& ctx, const Manifest& m, const State& fresh) {
  if (!validHTTPURL(m.MovedTo))
    return std::unexpected(
        failed(fresh, fmt::format("update: manifest moved_to {} is not a valid http(s) URL", quote(m.MovedTo))));
  auto moved = fetchManifestRoots(ctx, m.MovedTo, version_);
  if (!moved)
    return std::unexpected(failed(
        fresh, fmt::format("update: moved_to {} could not be verified: {}", m.MovedTo, moved.error().message())));
  // Saved only after the new address has delivered a manifest, so a bad move cannot replace a
  // working source. If saving fails, this check still uses the new manifest.
  if (auto st = persistSource(m.MovedTo); !st)
    logf(fmt::format("update: could not save moved source {}: {}", m.MovedTo, st.error().message()));
  // One move per check: the next check starts from the saved address.
  return std::move(moved->manifest);
}

State Checker::runCheck(const Context& ctx) {
  // An already ended context returns the published state untouched, with its old check time and no
  // error.
  if (ctx.done()) return snapshot();
  const std::string url = effectiveURL();
  State fresh = freshState();
  if (url.empty()) return failed(fresh, "update: no update URL configured");
  auto got = fetchManifestRoots(ctx, url, version_);
  if (!got) return failed(fresh, got.error().message());
  Manifest m = std::move(got->manifest);
  // A manifest naming the address it came from counts as not moved, which spares a second fetch.
  if (!m.MovedTo.empty() && m.MovedTo != url) {
    auto moved = followMove(ctx, m, fresh);
    if (!moved) return moved.error();
    m = std::move(*moved);
  }
  rememberManifest(m);
  fresh.Latest = m.Version;
  fresh.Page = m.Page;
  // "dev" has no place in the version order, so any fetched release is offered without comparing.
  if (version_ == kDev) {
    fresh.Available = true;
    return fresh;
  }
  auto cmp = CompareVersions(m.Version, version_);
  if (!cmp) return failed(fresh, cmp.error().message());
  // Running 1.2.0 against a manifest's 1.3.0 compares above zero and is available; an equal or
  // older release is not.
  fresh.Available = *cmp > 0;
  return fresh;
}

std::optional<FileRef> Checker::RefFor(std::string_view version) const {
  std::lock_guard lock(mu_);
  // The match is exact text: asking for 1.2.0 once the manifest names 1.3.0 gives nothing, so a
  // caller cannot get another version's archive.
  if (!manifest_ || manifest_->Version != version) return std::nullopt;
  auto it = manifest_->Files.find(kPlatformKey);
  if (it == manifest_->Files.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel::update
