// What the subtransports share (not for use outside transport*.cpp).
#pragma once

#include <git2.h>
#include <git2/sys/transport.h>

#include <functional>
#include <string>

#include "internal/versions/sync/transport.h"

namespace quorvel::versions::transport {

// The limits one transport works within, fixed when it is created.
struct Budget {
  Context ctx = Context::background();
  Context base = Context::background();  // ctx without the operation's limit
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
// failWith for a server that answered 401 or 403: transferError gives the
// failure kPasswordRefused.
int failAuth(const std::string& message);
// failWith for a push whose report did not come in time: transferError
// gives the failure kServerNoAnswer besides kTransferTimeout.
int failNoAnswer(const std::string& message);

// What lets our own push speak receive-pack on a remote's connection: the
// start of the server's listing as it came, and a request on the same
// connection that is written piece by piece before the answer is read. Each subtransport has one;
// it is found by the remote it was created for.
struct ReceivePackCarrier {
  ReceivePackCarrier() = default;
  ReceivePackCarrier(const ReceivePackCarrier&) = delete;
  ReceivePackCarrier& operator=(const ReceivePackCarrier&) = delete;
  ~ReceivePackCarrier();
  void attach(const git_remote* remote);
  // Keeps the start of a receive-pack listing (its first ref line, with
  // the capabilities, is well inside).
  void keep(const char* data, size_t len) {
    if (advertised.size() < (64u << 10)) advertised.append(data, len);
  }

  const git_remote* remote = nullptr;
  std::string advertised;
  std::function<Result<std::unique_ptr<ReceivePackRequest>>()> exchange;
};
ReceivePackCarrier* carrierOf(const git_remote* remote);
// The remote a transport is being created for on this thread.
extern thread_local const git_remote* tCreatingFor;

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
        s->carrier.attach(tCreatingFor);
        *sub = &s->parent;
        return 0;
      },
      rpc ? 1u : 0u, nullptr};
  tCreatingFor = owner;
  int rc = git_transport_smart(out, owner, &def);
  tCreatingFor = nullptr;
  return rc;
}

int httpTransport(git_transport** out, git_remote* owner, void* param);
int sshTransport(git_transport** out, git_remote* owner, void* param);

std::string caFile();

}  // namespace quorvel::versions::transport
