/*
 * Turns a "host:port" string into a listening IPv4 socket, trying again until a deadline passes.
 * ListenWithRetry loops over listenOnce, which opens a fresh socket on each attempt and closes it
 * on failure, so attempts share nothing. On success the caller owns the descriptor.
 */
#include "internal/install/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quorvel::install {

namespace {

Result<int> listenOnce(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail(Error("listen tcp " + address + ": missing port"));
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  // Port 0 passes the check: the kernel then picks a free port, which boundPort can read back.
  if (portText.empty() || *end || port < 0 || port > 65535 || errno)
    return fail(Error("listen tcp " + address + ": unknown port"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) host = "0.0.0.0";
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return fail(Error("listen tcp " + address + ": bad address"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError(errno, "listen tcp " + address));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 512) < 0) {
    // Keep errno before close, which may overwrite the reason the bind or listen failed.
    int e = errno;
    ::close(fd);
    return fail(sysError(e, "listen tcp " + address));
  }
  return fd;
}

}  // namespace

Result<int> ListenWithRetry(const std::string& address, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto r = listenOnce(address);
    if (r) return r;
    auto now = std::chrono::steady_clock::now();
    // The deadline is tested after an attempt, so a zero wait still tries once.
    if (now >= deadline) return fail(wrapf(r.error(), "порт занят: {}", r.error().message()));
    // With 30 ms left this sleeps 30 ms, not 100, and then makes one last attempt.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
}

int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace quorvel::install
