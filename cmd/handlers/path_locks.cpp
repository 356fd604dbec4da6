#include "cmd/handlers/path_locks.h"

namespace quorvel::handlers {

library::Locks& PathLocks() {
  // Never destroyed: background tasks may still release locks while the
  // process exits.
  static auto* table = new std::shared_ptr<library::Locks>(library::NewLocks());
  return **table;
}

}  // namespace quorvel::handlers
