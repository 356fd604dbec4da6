// The move protocol between the file API's renames and moves and the version
// store: the store plans the carrying of its per-path records before the disk
// changes and carries them afterwards, and a library switch waits at the move
// gate for every move in progress.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// A plan owned by the version store; the protocol only hands it back.
using MovePlan = std::shared_ptr<const void>;

struct MoveHooks {
  // Gives a plan, nullptr for "nothing to do", or a failure.
  std::function<Result<MovePlan>(const Context&, const std::string& from, const std::string& to)>
      prepare;
  std::function<Status(const Context&, const MovePlan&)> apply;
  // Drops what `prepare` recorded (its journal) when the disk change failed,
  // so the next start does not recover a move that never happened.
  std::function<void(const Context&, const MovePlan&)> abort;
};

// Publishes hooks; with neither prepare nor apply the hooks are cleared.
void InstallMoveHooks(MoveHooks hooks);

// Takes the move gate exclusively, waiting for running moves; the returned
// release unlocks it once, however often it is called.
std::function<void()> EnterLibrarySwitch();

class MoveSession {
 public:
  MoveSession(MovePlan plan, std::shared_ptr<const MoveHooks> hooks, std::function<void()> release)
      : plan_(std::move(plan)), hooks_(std::move(hooks)), release_(std::move(release)) {}
  ~MoveSession() { close(); }
  MoveSession(const MoveSession&) = delete;
  MoveSession& operator=(const MoveSession&) = delete;

  // Applies the plan after the disk changed.
  Status end(const Context& ctx);
  // The disk change failed: the plan is dropped.
  void abort(const Context& ctx);
  // Releases this move's hold on the gate (once).
  void close();

 private:
  MovePlan plan_;
  std::shared_ptr<const MoveHooks> hooks_;
  std::function<void()> release_;
};

struct BeginMoveResult {
  std::unique_ptr<MoveSession> session;  // null when the store takes no part
  bool proceed = true;                   // false: the reply was written
};

// Call with the source and target path locks held (owner token in ctx).
BeginMoveResult beginMove(const Context& ctx, http::Response& w, const std::string& from,
                          const std::string& to);
// endMove of a possibly absent session.
Status endMove(const Context& ctx, MoveSession* session);
void writeMoveError(http::Response& w, const Error& err);

// The refusal of moving a watched book into another folder: why, and what
// the writer can do instead.
inline constexpr const char* kBookLeavesTopLevelText =
    "Книгу под версиями можно переименовать, но нельзя перенести в другую папку: версии ведутся только для "
    "папок в корне библиотеки, и история книги стала бы недоступна. Чтобы всё же перенести книгу, сначала "
    "выберите для неё «Не следить».";

}  // namespace quorvel::handlers
