/*
 * Holds the settings and the per-thread state that tie a libgit2 transfer to its deadline and to
 * the reason it failed. A TransferScope set up around an operation fixes the deadline,
 * Budget::current reads it back, and failWith and its two companions leave marks that
 * transferError turns into error kinds. Since scope and marks are thread-local, all of these must
 * run on one thread. A registry of carriers leads from a git_remote to the connection under it,
 * and the address functions work on text alone.
 */
#include "internal/versions/sync/transport.h"

#include <arpa/inet.h>
#include <git2/sys/credential.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "internal/versions/errors.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/sync/transport_impl.h"

namespace quorvel::versions {

namespace {

// Guards both gLimits and gCAFile.
std::mutex gLimitsMu;
TransferLimits gLimits;
std::string gCAFile;
// The innermost scope of this thread, null outside a transfer.
thread_local const TransferScope* tScope = nullptr;
// The library passes back only a code and a text from a transport, so the cause of a failure
// travels beside them in these three marks.
thread_local bool tTimedOut = false;
thread_local bool tAuthRefused = false;
thread_local bool tNoAnswer = false;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

TransferLimits transferLimits() {
  std::lock_guard lk(gLimitsMu);
  return gLimits;
}

// Takes effect for scopes made later; one already running keeps the deadline it worked out at its
// start.
void setTransferLimits(const TransferLimits& limits) {
  std::lock_guard lk(gLimitsMu);
  gLimits = limits;
}

void setTransportCAFile(const std::string& path) {
  std::lock_guard lk(gLimitsMu);
  gCAFile = path;
}

TransferScope::TransferScope(const Context& ctx) : TransferScope(ctx, ctx) {}

// The earlier deadline wins: with 60 s configured and 20 s left in ctx, the scope ends after 20 s.
// base is only carried along and does not shorten it.
TransferScope::TransferScope(const Context& ctx, const Context& base) : ctx_(ctx), base_(base), outer_(tScope) {
  deadline_ = Context::Clock::now() + transferLimits().deadline;
  if (auto d = ctx.deadline(); d && *d < deadline_) deadline_ = *d;
  tScope = this;
  // A mark left by an earlier operation on this thread would otherwise be added to the next error.
  tTimedOut = false;
  tAuthRefused = false;
  tNoAnswer = false;
}

// Puts the enclosing scope back, so scopes must end on the thread that made them and in reverse
// order.
TransferScope::~TransferScope() { tScope = outer_; }

const TransferScope* TransferScope::current() { return tScope; }

void installTransports() {
  // Threads that arrive during the first call wait until it is done, so none goes on with half the
  // transports registered.
  static std::once_flag once;
  std::call_once(once, [] {
    gitInit();
    // Our definitions are looked up before the library's own ones, and the
    // scp-like form (host:path) is served by whatever serves "ssh://".
    git_transport_register("http", transport::httpTransport, nullptr);
    git_transport_register("https", transport::httpTransport, nullptr);
    git_transport_register("ssh", transport::sshTransport, nullptr);
    git_transport_register("ssh+git", transport::sshTransport, nullptr);
    git_transport_register("git+ssh", transport::sshTransport, nullptr);
  });
}

namespace transport {

thread_local const git_remote* tCreatingFor = nullptr;

namespace {
std::mutex gCarriersMu;
// The map does not own the carriers; each takes its own entry out when it is destroyed.
std::map<const git_remote*, ReceivePackCarrier*> gCarriers;
}  // namespace

void ReceivePackCarrier::attach(const git_remote* r) {
  if (!r) return;
  remote = r;
  std::lock_guard lk(gCarriersMu);
  // A later carrier for the same remote replaces the earlier one.
  gCarriers[r] = this;
}

ReceivePackCarrier::~ReceivePackCarrier() {
  if (!remote) return;
  std::lock_guard lk(gCarriersMu);
  // Only the carrier's own entry may go: if B has replaced A for this remote, the end of A must
  // leave B registered.
  if (auto it = gCarriers.find(remote); it != gCarriers.end() && it->second == this) gCarriers.erase(it);
}

// The lock covers just the lookup, so the caller must keep the connection alive while it uses the
// pointer.
ReceivePackCarrier* carrierOf(const git_remote* remote) {
  std::lock_guard lk(gCarriersMu);
  auto it = gCarriers.find(remote);
  return it == gCarriers.end() ? nullptr : it->second;
}

}  // namespace transport

std::optional<std::string> receivePackListing(const git_remote* remote) {
  auto* c = transport::carrierOf(remote);
  // A listing is given only if requests can be opened too, so a caller that gets one can go on to
  // openReceivePack on the same connection.
  if (!c || c->advertised.empty() || !c->exchange) return std::nullopt;
  return c->advertised;
}

Result<std::unique_ptr<ReceivePackRequest>> openReceivePack(const git_remote* remote) {
  auto* c = transport::carrierOf(remote);
  if (!c || !c->exchange) return fail(Error("the remote is not connected over our transports"));
  return c->exchange();
}

void RemoteCredentials::fill(git_remote_callbacks& cb) {
  cb.credentials = &RemoteCredentials::callback;
  // The library keeps this bare pointer, so the object must neither move nor end before the
  // transfer does.
  cb.payload = this;
}

// Offers only what the server allows and what is set, the password before the bare user name.
// GIT_PASSTHROUGH makes the library go on as if there were no callback.
int RemoteCredentials::callback(git_credential** out, const char*, const char*, unsigned int allowed, void* payload) {
  auto* self = static_cast<RemoteCredentials*>(payload);
  if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) && self->basic_)
    return git_credential_userpass_plaintext_new(out, self->basic_->user.c_str(), self->basic_->password.c_str());
  if ((allowed & GIT_CREDENTIAL_USERNAME) && !self->sshUser_.empty())
    return git_credential_username_new(out, self->sshUser_.c_str());
  return GIT_PASSTHROUGH;
}

// Each mark is cleared as it is read, so it counts for one error only. Several can apply: after
// failNoAnswer the error gets both kTransferTimeout and kServerNoAnswer.
Error transferError(int rc) {
  Error e = gitError(rc);
  if (tTimedOut) {
    tTimedOut = false;
    e.addKind(kTransferTimeout);
  }
  if (tAuthRefused) {
    tAuthRefused = false;
    e.addKind(kPasswordRefused);
  }
  if (tNoAnswer) {
    tNoAnswer = false;
    e.addKind(kServerNoAnswer);
  }
  return e;
}

std::optional<AddressOrigin> addressOrigin(std::string_view address) {
  AddressOrigin o;
  std::string_view rest;
  auto sep = address.find("://");
  if (sep != std::string_view::npos) {
    o.scheme = lower(address.substr(0, sep));
    rest = address.substr(sep + 3);
    // The path is cut off before the search for "@", so an "@" in the path is not taken for the
    // end of a user name. The last "@" counts, as a password may contain one.
    auto end = rest.find_first_of("/?#");
    rest = rest.substr(0, end);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  } else {
    // host:path, the scp-like form; a path with a slash before the colon is
    // a local path.
    auto colon = address.find(':');
    if (colon == std::string_view::npos || address.substr(0, colon).find('/') != std::string_view::npos)
      return std::nullopt;
    // What follows the colon in this form is a path and never a port: "box:2222/lib" gives ssh,
    // box and port 22.
    o.scheme = "ssh";
    rest = address.substr(0, colon);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    o.host = lower(rest);
    if (rest.size() > 1 && rest.front() == '[' && rest.back() == ']') o.host = lower(rest.substr(1, rest.size() - 2));
    o.port = 22;
    if (o.host.empty()) return std::nullopt;
    return o;
  }
  if (o.scheme == "ssh+git" || o.scheme == "git+ssh") o.scheme = "ssh";
  std::string_view host = rest, port;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" gives host ::1 and port 8080.
  // Without brackets the last colon splits host from port.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  o.host = lower(host);
  if (o.host.empty()) return std::nullopt;
  // An empty port, as in "box:", falls through to the scheme's default.
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    o.port = p;
  } else if (o.scheme == "https") {
    o.port = 443;
  } else if (o.scheme == "http") {
    o.port = 80;
  } else if (o.scheme == "ssh") {
    o.port = 22;
  } else if (o.scheme == "git") {
    o.port = 9418;
  }
  // A scheme without a default above keeps the port the struct starts with.
  return o;
}

// Judges the text alone and resolves no names. An IPv6 address must come without brackets, the way
// addressOrigin gives it.
bool isLoopbackHost(std::string_view hostIn) {
  std::string host = lower(hostIn);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr a4{};
  // The whole 127 block counts, not just 127.0.0.1. s_addr is in network order, so ntohl is needed
  // before the shift leaves the first number.
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool isSSHAddress(std::string_view address) {
  auto o = addressOrigin(address);
  return o && o->scheme == "ssh";
}

namespace transport {

// Takes a copy of the limits, so a later change does not reach a budget in use. Without a scope on
// this thread the full time counts from this call.
Budget Budget::current() {
  Budget b;
  b.limits = transferLimits();
  if (const auto* s = TransferScope::current()) {
    b.ctx = s->context();
    b.base = s->base();
    b.deadline = s->deadline();
  } else {
    b.deadline = Context::Clock::now() + b.limits.deadline;
  }
  return b;
}

// Stays at zero once the deadline has passed, since waiting calls such as poll take a negative
// time as no limit. Parts of a millisecond are dropped.
long long Budget::leftMs() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
  return left < 0 ? 0 : left;
}

// An empty text means go on. The context is asked first, so a cancelled transfer is not reported
// as a timeout. The caller must move lastActivity forward whenever data arrives, or a busy
// transfer would count as idle.
std::string Budget::stopReason(const std::string& host, Context::Clock::time_point lastActivity) const {
  auto now = Context::Clock::now();
  if (ctx.done()) {
    if (is(ctx.err(), kDeadlineExceeded))
      return "connection timed out: " + host + " did not finish before the operation's deadline";
    return "the transfer was cancelled";
  }
  if (now >= deadline) return "connection timed out: " + host + " did not finish before the operation's deadline";
  if (now - lastActivity >= limits.idle)
    return "connection timed out: " + host + " sent nothing for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count()) + " s";
  return {};
}

// Returns -1 so that a transport function can return the call directly. It clears the other two
// marks, so failNoAnswer and failAuth must set theirs after calling it.
int failWith(const std::string& message, bool timeout) {
  git_error_set_str(GIT_ERROR_NET, message.c_str());
  if (timeout) tTimedOut = true;
  tAuthRefused = false;
  tNoAnswer = false;
  return -1;
}

int failNoAnswer(const std::string& message) {
  failWith(message, true);
  tNoAnswer = true;
  return -1;
}

int failAuth(const std::string& message) {
  failWith(message);
  tAuthRefused = true;
  return -1;
}

std::string caFile() {
  std::lock_guard lk(gLimitsMu);
  return gCAFile;
}

}  // namespace transport

}  // namespace quorvel::versions
