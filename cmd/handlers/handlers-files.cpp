#include "cmd/handlers/handlers-files.h"

#include <atomic>
#include <memory>

namespace quorvel::handlers {

namespace {
std::atomic<std::shared_ptr<const std::string>> documentsDir{std::make_shared<const std::string>()};
}

std::string DocumentsDir() { return *documentsDir.load(); }

void SetDocumentsDir(std::string dir) {
  documentsDir.store(std::make_shared<const std::string>(std::move(dir)));
}

}  // namespace quorvel::handlers
