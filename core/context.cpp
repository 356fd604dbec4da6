/*
 * Links nodes from child to parent and answers questions about a Context by walking from its own
 * node up to the root. Cancellation, deadlines and probes therefore reach descendants but not
 * ancestors. Copies of a Context share their node, so cancel() on one is seen by the others.
 */
#include "core/context.h"

namespace quorvel {

Context Context::background() {
  Context c;
  c.node_ = std::make_shared<Node>();
  return c;
}

Context Context::derive() const {
  Context c;
  c.node_ = std::make_shared<Node>();
  c.node_->parent = node_;
  c.owner_ = owner_;
  return c;
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = derive();
  c.node_->deadline = t;
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withCancel() const { return derive(); }

Context Context::withOwner(std::uint64_t token) const {
  // Shares the node instead of adding one, so cancel() on the result also ends the original.
  Context c = *this;
  c.owner_ = token ? token : newOwnerToken();
  return c;
}

Context Context::withDoneProbe(std::function<bool()> probe) const {
  Context c = derive();
  c.node_->probe = std::move(probe);
  return c;
}

void Context::cancel() const {
  if (node_) node_->cancelled = true;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  return best;
}

Error Context::err() const {
  const auto now = Clock::now();
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled) return Error(kCanceled);
    if (n->deadline && now >= *n->deadline) return Error(kDeadlineExceeded);
    if (n->probe) {
      if (n->probeSaidDone) return Error(kCanceled);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      // After a probe at 1000 ms, a call at 1030 skips it and one at 1050 asks again.
      if (ms - n->lastProbe.load() >= 50) {
        n->lastProbe = ms;
        if (n->probe()) {
          // A true answer is kept, so the context stays done without asking again.
          n->probeSaidDone = true;
          return Error(kCanceled);
        }
      }
    }
  }
  return Error();
}

bool Context::done() const { return !err().message().empty(); }

std::uint64_t Context::newOwnerToken() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace quorvel
