/*
 * Brackets a move on disk between two calls: beginMove takes the gate shared and asks the
 * published hooks for a plan, and endMove hands that plan to their apply once the caller has
 * changed the disk. In between, a MoveSession holds the plan, the hooks it began with and the
 * release of the gate. EnterLibrarySwitch takes the same gate exclusively, so it waits until each
 * open session is closed or destroyed.
 */
#include "cmd/handlers/handlers-move-versions.h"

#include <atomic>
#include <mutex>

#include "core/gate.h"
#include "cmd/handlers/versions_api.h"
#include "core/log.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/move_errors.h"

namespace quorvel::handlers {

namespace {
// Replaced as a whole and never edited in place: a session keeps the set it loaded alive, so
// publishing or clearing hooks does not change a move already begun.
std::atomic<std::shared_ptr<const MoveHooks>> publishedHooks;

WriterPreferringMutex& moveGate() {
  static WriterPreferringMutex gate;
  return gate;
}

// A release that acts once, whoever calls it and however often.
std::function<void()> onceRelease(std::function<void()> unlock) {
  // The flag is on the heap because std::function copies its target: all copies share one flag, so
  // together they unlock once.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, unlock = std::move(unlock)] { std::call_once(*flag, unlock); };
}
}  // namespace

void InstallMoveHooks(MoveHooks hooks) {
  if (!hooks.prepare && !hooks.apply) {
    publishedHooks.store(nullptr);
    return;
  }
  publishedHooks.store(std::make_shared<const MoveHooks>(std::move(hooks)));
}

std::function<void()> EnterLibrarySwitch() {
  moveGate().lock();
  return onceRelease([] { moveGate().unlock(); });
}

Status MoveSession::end(const Context& ctx) {
  // The plan stays set after apply, even a failed one, so that abort can still hand it back.
  if (plan_ && hooks_ && hooks_->apply) return hooks_->apply(ctx, plan_);
  return {};
}

void MoveSession::abort(const Context& ctx) {
  if (plan_ && hooks_ && hooks_->abort) hooks_->abort(ctx, plan_);
  // With the plan gone, a second abort or a later end does nothing.
  plan_.reset();
}

void MoveSession::close() {
  if (release_) release_();
}

BeginMoveResult beginMove(const Context& ctx, http::Response& w, const std::string& from,
                          const std::string& to) {
  auto hooks = publishedHooks.load();
  if (!hooks || !hooks->prepare) return {};
  moveGate().lock_shared();
  auto release = onceRelease([] { moveGate().unlock_shared(); });
  auto plan = hooks->prepare(ctx, from, to);
  if (!plan) {
    // No session exists yet to release the gate in its destructor, so both early returns must do
    // it by hand.
    release();
    writeMoveError(w, plan.error());
    return {nullptr, false};
  }
  if (!*plan) {
    release();
    return {};
  }
  return {std::make_unique<MoveSession>(std::move(*plan), std::move(hooks), std::move(release)),
          true};
}

Status endMove(const Context& ctx, MoveSession* session) {
  return session ? session->end(ctx) : Status{};
}

void writeMoveError(http::Response& w, const Error& err) {
  if (err.is(versions::kHistoryInUse)) {
    w.text(409, "В этом месте уже есть история версий другого пути");
  } else if (err.is(versions::kRootNotWatchable) || err.is(versions::kStoreNotWatchable)) {
    w.text(400, "Этот путь нельзя перемещать");
  } else if (err.is(versions::kBookLeavesTopLevel)) {
    w.text(400, kBookLeavesTopLevelText);
  } else if (err.is(versions::kWatchListNotFile)) {
    // The same cause the versions routes name: no move can be carried until
    // the folder is gone, whichever path moves.
    log::printf("version move failed: {}", err.message());
    w.text(500, std::string(messageOf("watch_list")));
  } else if (err.is(kDiskFull) || err.is(kReadOnly) || err.is(kNoPermission)) {
    log::printf("version move failed: {}", err.message());
    // Missing permission answers 403; a full or read-only disk answers 507.
    w.text(err.is(kNoPermission) ? 403 : 507,
           withDiskCause("Не удалось перенести историю версий.", err) + " Файлы остались на прежнем месте.");
  } else {
    log::printf("version move failed: {}", err.message());
    w.text(500, "Не удалось перенести историю версий. Файлы остались на прежнем месте.");
  }
}

}  // namespace quorvel::handlers
