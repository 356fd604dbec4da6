// Network transports of the version store, with time limits.
//
// The git library has no time limits of its own: a server that accepts a
// connection and then stays silent blocks it forever, and no callback runs
// inside a blocked read. So the store registers its own smart subtransports
// for every network scheme:
//  - http:// and https:// over libcurl: a connect timeout, an idle deadline
//    (no byte moved for `idle`), OpenSSL certificate checks that are never
//    waived, redirects followed only on the same host, and credentials sent
//    only to the host that asked for them, and only over https or to this
//    computer (loopback);
//  - ssh:// (and the scp-like host:path form) through the system `ssh` in
//    batch mode with strict host-key checking, the user's agent, keys,
//    config and known_hosts under $HOME/.ssh (named explicitly: `ssh` reads
//    the home folder of the account, not $HOME). A password is never given
//    to SSH.
// Every transfer ends at the operation's deadline: the earlier of the
// context's deadline and `deadline` from the start of the transfer scope.
// Folder servers use the git library's own local transport with file://
// addresses (folderRemoteURL in folderstore.h); they need no limit.
//
// How to use (fetch, push, listing):
//   installTransports();                       // once per process; cheap after
//   TransferScope scope(ctx);                  // this thread's transfers end with ctx
//   git_remote_callbacks cb = ...; RemoteCredentials creds(auth); creds.fill(cb);
//   git_remote_connect / git_remote_fetch / git_remote_push ...
//   Failures read through transferError(rc) keep kTransferTimeout, and the
//   texts the server test classifies ("authentication", "connection", ...).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

struct git_remote_callbacks;
struct git_credential;
struct git_remote;

namespace quorvel::versions {

struct TransferLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};  // the whole operation
  std::chrono::milliseconds connect{std::chrono::seconds(30)};    // reaching the server
  std::chrono::milliseconds idle{std::chrono::seconds(60)};       // no byte in either direction
  // Once the body of a push over http is out, the server may work on it a
  // while before it says anything (git indexes the pack first): the wait
  // for its report is `idle` and this much for each MiB sent, counted from
  // the end of the body and past the operation's deadline.
  std::chrono::milliseconds reportPerMiB{std::chrono::milliseconds(500)};
};

// The process's limits (the defaults above); tests shorten them.
TransferLimits transferLimits();
void setTransferLimits(const TransferLimits& limits);

// An extra certificate authority file trusted for https besides the
// system's (tests with their own authority); empty for none.
void setTransportCAFile(const std::string& path);

// Registers the store's transports with the git library; once per process,
// later calls return at once. Every operation that talks to a server calls
// it before its first transfer.
void installTransports();
// Folder servers use the git library's own local transport; the name is kept
// for the callers that install it.
inline void installLocalTransport() { installTransports(); }

// While alive, transports created on this thread end at `ctx`'s end or at
// the process's deadline from now, whichever is earlier. Scopes nest: the
// innermost one counts. Without a scope the process's limits apply from
// the transport's creation.
class TransferScope {
 public:
  explicit TransferScope(const Context& ctx);
  // `ctx` is `base` with the operation's limit: the wait for a push's
  // report, which may outlast that limit, ends only with `base`.
  TransferScope(const Context& ctx, const Context& base);
  ~TransferScope();
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

  const Context& context() const { return ctx_; }
  const Context& base() const { return base_; }
  Context::Clock::time_point deadline() const { return deadline_; }
  // The scope of this thread, or none.
  static const TransferScope* current();

 private:
  Context ctx_;
  Context base_;
  Context::Clock::time_point deadline_;
  const TransferScope* outer_;
};

// While alive, SSH transfers started on this thread share one connection
// per server: the first one starts an `ssh` control master of this scope
// (its socket in a private 0700 folder), the others run their sessions over
// it, so an operation that lists, fetches and pushes pays one handshake.
// The master ends with the outermost scope, by its pid, and the folder goes.
// Scopes nest: the outermost one owns the connections.
class SshConnectionScope {
 public:
  SshConnectionScope();
  ~SshConnectionScope();
  SshConnectionScope(const SshConnectionScope&) = delete;
  SshConnectionScope& operator=(const SshConnectionScope&) = delete;
  // The next push session started within the scope starts a second one to
  // the same repository beside it, for the push that follows (the books'
  // push publishes the catalogue next), so that one does not wait for the
  // server to start a session. Its listing is as old as the session: only
  // for a push of refs the first push leaves alone, whose commands carry
  // the values it listed, so a ref moved since is refused by the server.
  // Unused, it ends with the scope.
  void readyNextPush();
  struct Masters;

 private:
  Masters* owned_ = nullptr;
};

// Removes the control folders (/tmp/qv-ssh-*) that this user's processes
// of ours left when they were killed: a folder is removed only when the
// process it names has ended, so another running instance keeps its own.
// Called at start; the first master of a process also calls it once.
void sweepStaleSshControlFolders();

// HTTP basic credentials of one server.
struct BasicCredentials {
  std::string user;
  std::string password;
};

// Credential callbacks for git_remote_callbacks: a user name for SSH, and
// the basic credentials (when given) for HTTP(S). The object must outlive
// the transfer; it is handed as the callbacks' payload.
class RemoteCredentials {
 public:
  RemoteCredentials(std::optional<BasicCredentials> basic, std::string sshUser)
      : basic_(std::move(basic)), sshUser_(std::move(sshUser)) {}
  void fill(git_remote_callbacks& cb);

 private:
  static int callback(::git_credential** out, const char* url, const char* userFromURL, unsigned int allowed,
                      void* payload);
  std::optional<BasicCredentials> basic_;
  std::string sshUser_;
};

// For a remote connected for push over our http(s) or ssh transport: the
// start of the server's receive-pack listing as it came (pkt-lines, the
// capabilities on the first ref); none for other transports.
std::optional<std::string> receivePackListing(const git_remote* remote);
// A receive-pack request (commands and pack) on that remote's connection,
// sent piece by piece as it is written, so that a push never holds its
// pack: over http a POST to the address the listing came from (after
// redirects) with its credentials, over ssh the session that listed; within
// the connection's limits either way. finish() ends the request and reads
// the server's whole answer.
class ReceivePackRequest {
 public:
  virtual ~ReceivePackRequest() = default;
  virtual Status write(std::string_view piece) = 0;
  virtual Result<std::string> finish() = 0;
};
Result<std::unique_ptr<ReceivePackRequest>> openReceivePack(const git_remote* remote);

// The git library's last failure after `rc`, with kTransferTimeout kept
// when our transport ended the transfer at its deadline, and
// kServerNoAnswer as well when that was the wait for a push's report.
Error transferError(int rc);

// --- address helpers shared with the registry ------------------------------------

// The parts of a network address that a password is bound to. For the
// scp-like form the scheme is "ssh"; the port is the scheme's default when
// none is written. Nothing for an address that cannot be read.
struct AddressOrigin {
  std::string scheme;  // lower case: "https", "http", "ssh", "git", ...
  std::string host;    // lower case, without brackets
  int port = 0;
  bool operator==(const AddressOrigin&) const = default;
};
std::optional<AddressOrigin> addressOrigin(std::string_view address);
// "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);
// ssh://, ssh+git://, git+ssh:// and the scp-like host:path form.
bool isSSHAddress(std::string_view address);

}  // namespace quorvel::versions
