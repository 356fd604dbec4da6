#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/versions/sync/preview.h"

namespace quorvel::versions {
namespace {

using namespace std::chrono_literals;

// A preview closed while the timer thread waits for its idle limit: the
// thread wakes for the next timer without reading the removed one (the
// sanitizer build catches such a read of freed memory), and only the timers
// still armed fire.
TEST(PreviewTimers, ATimerStoppedWhileAwaitedNeverFiresNorIsReadAgain) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  PreviewTimers timers([&](const std::string& token) {
    std::lock_guard lock(mu);
    fired.push_back(token);
    cv.notify_all();
  });
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    // The probe fires first; right after it the thread waits for "idle".
    timers.arm("idle" + n, 1h);
    timers.arm("probe" + n, 0s);
    want.push_back("probe" + n);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired.size() == want.size(); })) << n;
    }
    timers.stop("idle" + n);
    timers.arm("next" + n, 0s);
    want.push_back("next" + n);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired.size() == want.size(); })) << n;
  }
  timers.shutdown();
  EXPECT_EQ(fired, want);
}

}  // namespace
}  // namespace quorvel::versions
