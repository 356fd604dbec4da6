// A reader/writer lock that lets a waiting writer in: once a writer waits,
// new readers wait behind it, so a steady stream of readers cannot hold it
// off (glibc's std::shared_mutex makes no such promise). No time limits.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quorvel {

class WriterPreferringMutex {
 public:
  void lock_shared() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard lock(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock lock(mu_);
    ++writersWaiting_;
    cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard lock(mu_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace quorvel
