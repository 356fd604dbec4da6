// Start-up of the update layer: the one update checker, its routes, its
// periodic check and the loop that writes newly found releases into the log.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"

namespace quorvel::update {
class Checker;
}

namespace quorvel::app {

// Builds and publishes the checker, registers the update routes and, unless
// UPDATE_CHECK is "false", starts the periodic check and the announcements.
void startUpdateLayer();

// False exactly when UPDATE_CHECK is "false" in any letter case.
bool updateCheckEnabled();

// Every `period`, logs "update: available <latest>, download: <page>" once
// for each new release the checker has found; ends with `ctx`.
void announceUpdateLoop(const Context& ctx, std::shared_ptr<update::Checker> checker,
                        std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace quorvel::app
