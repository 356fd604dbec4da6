// The update state and the on-demand check: GET /api/update and
// POST /api/update/check read the one process-wide update checker, which
// start-up publishes before the routes are registered. Neither route passes
// the library-epoch guard.
#pragma once

#include <memory>

#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"

namespace quorvel::update {
class Checker;
}

namespace quorvel::handlers {

std::shared_ptr<update::Checker> UpdateChecker();
void SetUpdateChecker(std::shared_ptr<update::Checker> checker);

// GET: the checker's state.
void HandleUpdateState(http::Request& r, http::Response& w);
// POST: runs a check (or joins the running one) and answers its state; a
// failed check is still 200 with its text in "error".
void HandleUpdateCheck(http::Request& r, http::Response& w);

void RegisterUpdateRoutes(http::Router& router);

}  // namespace quorvel::handlers
