#include "cmd/handlers/versions_current.h"

#include <atomic>

#include "internal/versions/service.h"

namespace quorvel::handlers {

namespace {
std::atomic<std::shared_ptr<versions::Service>> current;
}

std::shared_ptr<versions::Service> CurrentVersionService() { return current.load(); }
void SetCurrentVersionService(std::shared_ptr<versions::Service> svc) { current.store(std::move(svc)); }

}  // namespace quorvel::handlers
