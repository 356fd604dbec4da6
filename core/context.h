// A Context travels with one operation: its deadline, its cancellation (set
// when the HTTP client goes away) and an owner token that lets nested calls of
// one operation re-take path locks they already hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace quorvel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();

  // A child that also ends at `d` from now (or the parent's deadline if earlier).
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;
  // A child with its own cancel switch (cancel() on the child only).
  Context withCancel() const;
  // A child carrying an owner token; 0 means a fresh unique token.
  Context withOwner(std::uint64_t token = 0) const;
  // A child that also counts as done when `probe` answers true (for example,
  // "the client closed its connection"). The probe is called at most every
  // 50 ms.
  Context withDoneProbe(std::function<bool()> probe) const;

  void cancel() const;
  bool done() const;
  // kCanceled or kDeadlineExceeded once done(); an empty error otherwise.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  std::uint64_t owner() const { return owner_; }

  static std::uint64_t newOwnerToken();

 private:
  struct Node {
    std::shared_ptr<Node> parent;
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::function<bool()> probe;
    mutable std::atomic<std::int64_t> lastProbe{0};
    mutable std::atomic<bool> probeSaidDone{false};
  };
  std::shared_ptr<Node> node_;
  std::uint64_t owner_ = 0;
  Context derive() const;
};

}  // namespace quorvel
