/*
 * Publishes one update checker to the whole process and answers two routes from it.
 * SetUpdateChecker stores the pointer; each handler checks the method, loads the pointer and
 * writes the state it gets as JSON. Until a checker is stored, both answer 503.
 */
#include "cmd/handlers/update.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "cmd/handlers/reply.h"
#include "internal/update/checker.h"

namespace quorvel::handlers {

namespace {

// Atomic because handlers may load it while another thread stores. A loaded copy shares ownership,
// so the checker outlives the request even if it is replaced meanwhile.
std::atomic<std::shared_ptr<update::Checker>> checkerRef;

constexpr const char* kNoUpdateLayer = "Слой обновлений не запущен";

void writeUpdateJSON(http::Response& w, const update::State& state) {
  // The state holds only texts we made and JSON-safe ones from the
  // manifest; dumpJSON replaces invalid UTF-8 rather than failing.
  const std::string text = dumpJSON(state.toJSON());
  w.setStatus(200);
  w.setHeader("Content-Type", "application/json");
  w.write(text + "\n");
}

}  // namespace

std::shared_ptr<update::Checker> UpdateChecker() { return checkerRef.load(); }
void SetUpdateChecker(std::shared_ptr<update::Checker> checker) { checkerRef.store(std::move(checker)); }

void HandleUpdateState(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "GET")) return;
  auto checker = UpdateChecker();
  if (!checker) return w.text(503, kNoUpdateLayer);
  writeUpdateJSON(w, checker->Current());
}

void HandleUpdateCheck(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "POST")) return;
  auto checker = UpdateChecker();
  if (!checker) return w.text(503, kNoUpdateLayer);
  // The request's own context goes into the check, unlike the plain state read above.
  writeUpdateJSON(w, checker->CheckNow(r.ctx));
}

void RegisterUpdateRoutes(http::Router& router) {
  router.handle("/api/update/check", HandleUpdateCheck);
  router.handle("/api/update", HandleUpdateState);
}

}  // namespace quorvel::handlers
