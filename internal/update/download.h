// Downloading one release archive named by a signed manifest into a
// temporary file of the store of installed versions. The body is streamed
// through one 64 KiB buffer into the file while its SHA-256 is computed; the
// file is handed over only when size and digest are exactly the declared
// ones, and removed on every failure. A server that sends nothing for the
// stall limit, or a download that outlives the deadline, is cut off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::update {

inline constexpr std::chrono::seconds kDefaultStall{60};
inline constexpr std::chrono::minutes kDefaultDeadline{20};

using Progress = std::function<void(int64_t received, int64_t total)>;

// The path of the finished ".tmp-*" file in `dir`, or the failure. A stall
// or deadline of zero or less selects the defaults. The error of a cancelled
// `ctx` carries the cancellation; a stall carries kStalled. The request's
// User-Agent names `runningVersion`, the build's own version when "".
Result<std::string> FetchArchive(const Context& ctx, const std::string& url, const std::string& sha256,
                                 int64_t size, const std::string& dir, std::chrono::milliseconds stall,
                                 std::chrono::milliseconds deadline, const Progress& progress,
                                 std::string_view runningVersion = {});

// A digest as lower-case hexadecimal digits, as the download compares it.
std::string hexLower(const unsigned char* bytes, size_t len);

// Calls `onStall` once when `reset` has not been called for `timeout`.
class stallWatchdog {
 public:
  stallWatchdog(std::chrono::milliseconds timeout, std::function<void()> onStall);
  ~stallWatchdog();
  void reset();
  bool stalled() const { return fired_.load(); }
  void stop();

 private:
  std::chrono::milliseconds timeout_;
  std::function<void()> onStall_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point due_;
  bool stopped_ = false;
  std::thread timer_;
};

}  // namespace quorvel::update
