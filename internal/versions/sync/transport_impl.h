// What the subtransports share (not for use outside transport*.cpp).
#pragma once

#include <git2.h>
#include <git2/sys/transport.h>

#include <string>

#include "internal/versions/sync/transport.h"

namespace quorvel::versions::transport {

// The limits one transport works within, fixed when it is created.
struct Budget {
  Context ctx = Context::background();
  Context::Clock::time_point deadline;
  TransferLimits limits;

  static Budget current();
  // Milliseconds left before the deadline (0 when passed).
  long long leftMs() const;
  // Why the transfer must stop now, or an empty string.
  std::string stopReason(const std::string& host, Context::Clock::time_point lastActivity) const;
};

// Sets the git library's error for a failure of ours; `timeout` marks it
// for transferError.
int failWith(const std::string& message, bool timeout = false);

// A smart transport over subtransports of type Sub, which begins with its
// `git_smart_subtransport parent` and has `owner` and `budget`; each one
// takes the budget of the thread that creates it.
template <class Sub>
int smartTransport(git_transport** out, git_remote* owner, bool rpc) {
  static git_smart_subtransport_definition def = {
      [](git_smart_subtransport** sub, git_transport* t, void*) -> int {
        auto* s = new Sub;
        s->parent.action = Sub::action;
        s->parent.close = Sub::close;
        s->parent.free = [](git_smart_subtransport* p) {
          Sub::close(p);
          delete reinterpret_cast<Sub*>(p);
        };
        s->owner = t;
        s->budget = Budget::current();
        *sub = &s->parent;
        return 0;
      },
      rpc ? 1u : 0u, nullptr};
  return git_transport_smart(out, owner, &def);
}

int httpTransport(git_transport** out, git_remote* owner, void* param);
int sshTransport(git_transport** out, git_remote* owner, void* param);

std::string caFile();

}  // namespace quorvel::versions::transport
