// Start-up of the installer layer: the one install service, its boot
// handshake and clean-up, the install endpoints, and the test whether this
// install root can take updates at all.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/httpserver/router.h"

namespace quorvel::install {
class Service;
}

namespace quorvel::app {

// startInstallLayerWith on the process-wide route table and install root.
void startInstallLayer();
std::shared_ptr<install::Service> startInstallLayerWith(http::Router& router, const std::string& root);

// Whether the install root may download and switch versions, and why not;
// worked out on the first call and kept for the life of the process.
std::pair<bool, std::string> installable();
// The test itself, for a given install root.
std::pair<bool, std::string> installableAt(const std::string& root);

}  // namespace quorvel::app
