// The open library's version store as the version endpoints see it: one
// process-wide reference, replaced whole by the library runtime.
#pragma once

#include <memory>

namespace quorvel::versions {
class Service;
}

namespace quorvel::handlers {

std::shared_ptr<versions::Service> CurrentVersionService();
void SetCurrentVersionService(std::shared_ptr<versions::Service> svc);

}  // namespace quorvel::handlers
