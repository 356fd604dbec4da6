/*
 * Answers a POST by opening the native folder dialog and reporting its outcome as JSON; one
 * process-wide flag keeps a second dialog from opening while the first is up.
 */
#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-system.h"
#include "cmd/handlers/reply.h"
#include "internal/folderpicker/folderpicker.h"

namespace quorvel::handlers {

namespace system_detail {
// Set while a folder dialog is open.
std::atomic<bool> picking{false};
constexpr auto kPickLimit = std::chrono::minutes(10);
}  // namespace system_detail

void HandleSystemPickFolder(http::Request& r, http::Response& w) {
  using namespace system_detail;  // NOLINT
  if (!requireMethod(r, w, "POST")) return;
  if (crossSiteBrowserRequest(r)) {
    w.text(403, "cross-origin request refused");
    return;
  }
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous requests only one goes on.
  if (!picking.compare_exchange_strong(expected, true)) {
    writeJSON(w, OrderedJson{{"cancelled", true}});
    return;
  }
  // Declared after the flag is won, so a refused request cannot clear it for the dialog still
  // open.
  struct Clear {
    ~Clear() { picking.store(false); }
  } clear;
  auto picked = folderpicker::Pick(r.ctx.withTimeout(kPickLimit));
  switch (picked.outcome) {
    case folderpicker::Outcome::Folder:
      writeJSON(w, OrderedJson{{"folder", picked.folder}});
      break;
    case folderpicker::Outcome::Cancelled:
      writeJSON(w, OrderedJson{{"cancelled", true}});
      break;
    case folderpicker::Outcome::Unavailable:
      writeJSON(w, OrderedJson{{"unavailable", true}});
      break;
  }
}

}  // namespace quorvel::handlers
