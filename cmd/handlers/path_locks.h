// The process's one path lock table, shared by every handler that changes
// library files. Made on first use; it outlives library switches.
#pragma once

#include "internal/library/locks.h"

namespace quorvel::handlers {

library::Locks& PathLocks();

}  // namespace quorvel::handlers
