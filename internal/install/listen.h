// The port listener: a TCP listener on a loopback address, retried while the
// port is busy.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace quorvel::install {

// Opens a listening socket on "host:port" (SO_REUSEADDR only, so a second
// instance really finds the port busy). Tries again every 100 ms until `wait`
// is over; the last failure comes back as "порт занят: %w".
Result<int> ListenWithRetry(const std::string& address, std::chrono::milliseconds wait);

// The port a listening socket is bound to.
int boundPort(int fd);

}  // namespace quorvel::install
