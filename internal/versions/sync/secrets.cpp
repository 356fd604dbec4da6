#include "internal/versions/sync/secrets.h"

#include <cstdlib>

#include "internal/versions/errors.h"

namespace quorvel::versions {

namespace {

// What the user reads when a password cannot be kept.
constexpr const char* kUnavailableText =
    "Системное хранилище паролей недоступно, поэтому пароль не сохранён. Запустите службу паролей "
    "(GNOME Keyring или KWallet) и повторите, или подключайтесь к серверу по ключу SSH.";

// The reason goes in parentheses after the user's text; the error kind stays kKeyringUnavailable,
// so callers can still test for it.
Error unavailable(const std::string& reason) {
  std::string text = kUnavailableText;
  if (!reason.empty()) text += " (" + reason + ")";
  return Error(kKeyringUnavailable).rewrap(text);
}

}  // namespace

// --- in memory ----------------------------------------------------------------

Result<std::string> MemoryCredentialStore::lookup(const std::string& service, const std::string& account) {
  std::lock_guard lk(mu_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return fail(Error(kSecretNotFound));
  // An entry is the pair {label, secret}; the secret is copied out while the lock is held.
  return it->second.second;
}

Result<bool> MemoryCredentialStore::has(const std::string& service, const std::string& account) {
  std::lock_guard lk(mu_);
  return entries_.count({service, account}) > 0;
}

// Storing again under the same service and account replaces both label and secret.
Status MemoryCredentialStore::store(const std::string& service, const std::string& account, const std::string& label,
                                    const std::string& secret) {
  std::lock_guard lk(mu_);
  entries_[{service, account}] = {label, secret};
  return {};
}

// Erasing an absent entry is an error, not a silent success; KeyringSecrets::remove relies on that
// to tell the two apart.
Status MemoryCredentialStore::erase(const std::string& service, const std::string& account) {
  std::lock_guard lk(mu_);
  if (entries_.erase({service, account}) == 0) return fail(Error(kSecretNotFound));
  return {};
}

std::string MemoryCredentialStore::labelOf(const std::string& service, const std::string& account) {
  std::lock_guard lk(mu_);
  auto it = entries_.find({service, account});
  return it == entries_.end() ? std::string() : it->second.first;
}

// --- unavailable --------------------------------------------------------------

// With no store nothing can have been stored: a look-up finds nothing, which
// lets the transports go on without credentials.
Result<std::string> UnavailableCredentialStore::lookup(const std::string&, const std::string&) {
  return fail(Error(kSecretNotFound));
}

Result<bool> UnavailableCredentialStore::has(const std::string&, const std::string&) { return false; }

// The one operation here that reports the missing keyring: a password the user asked to keep would
// otherwise be lost unnoticed.
Status UnavailableCredentialStore::store(const std::string&, const std::string&, const std::string&,
                                         const std::string&) {
  return fail(unavailable(reason_));
}

Status UnavailableCredentialStore::erase(const std::string&, const std::string&) {
  return fail(Error(kSecretNotFound));
}

// --- the system store -----------------------------------------------------------

namespace {

// `mu` guards all the other fields. `probedAt` means something only once `chosen` is set, so the
// first call probes whatever the clock says.
struct SystemSlot {
  std::mutex mu;
  std::shared_ptr<CredentialStore> forced;  // set by tests
  std::shared_ptr<CredentialStore> chosen;
  bool available = false;
  std::chrono::steady_clock::time_point probedAt{};
};

SystemSlot& systemSlot() {
  static SystemSlot s;
  return s;
}

}  // namespace

// The lock is held through the probe, so callers arriving together wait for one answer instead of
// each asking the service.
std::shared_ptr<CredentialStore> systemCredentialStore() {
  auto& s = systemSlot();
  std::lock_guard lk(s.mu);
  if (s.forced) return s.forced;
  auto now = std::chrono::steady_clock::now();
  // A working store is kept for good, an unavailable one for a minute: after a failed probe, a
  // call 59 seconds later gets the same answer and one at 60 seconds probes again. A keyring
  // started later is thus picked up without a restart.
  if (s.chosen && (s.available || now - s.probedAt < std::chrono::minutes(1))) return s.chosen;
  s.probedAt = now;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    s.chosen = std::make_shared<UnavailableCredentialStore>("нет сеанса D-Bus");
  } else if (!secretServiceAnswers()) {
    s.chosen = std::make_shared<UnavailableCredentialStore>("служба Secret Service не отвечает");
  } else {
    s.chosen = newLibsecretStore();
    s.available = true;
  }
  return s.chosen;
}

// A null store lifts the override. Clearing `chosen` makes the next call without an override probe
// at once, not wait out the minute; callers still holding the former store keep it alive through
// their shared pointer.
void setSystemCredentialStore(std::shared_ptr<CredentialStore> store) {
  auto& s = systemSlot();
  std::lock_guard lk(s.mu);
  s.forced = std::move(store);
  s.chosen.reset();
  s.available = false;
}

Result<std::string> keyringGet(const std::string& service, const std::string& account) {
  return systemCredentialStore()->lookup(service, account);
}

// --- server passwords -------------------------------------------------------------

std::shared_ptr<CredentialStore> KeyringSecrets::backend() { return store_ ? store_ : systemCredentialStore(); }

Result<std::string> KeyringSecrets::get(const std::string& server) {
  if (!store_) return keyringGet(kSecretService, server);
  return store_->lookup(kSecretService, server);
}

// A look-up that fails counts as no password; get must be used where the difference matters.
bool KeyringSecrets::has(const std::string& server) {
  auto r = backend()->has(kSecretService, server);
  return r && *r;
}

// An absent password is reported as kNoSuchServer, not kSecretNotFound. RenameRemote tests for
// that kind to pass over a server that had none; other errors come through unchanged.
Status KeyringSecrets::remove(const std::string& server) {
  auto st = backend()->erase(kSecretService, server);
  if (!st && st.error().is(kSecretNotFound)) return fail(Error(kNoSuchServer));
  return st;
}

// With the unavailable store this fails with kKeyringUnavailable, while get, has and remove act as
// if nothing were stored.
Status KeyringSecrets::set(const std::string& server, const std::string& password) {
  // The label a keyring manager lists: service and server, as the entry's
  // target name reads elsewhere.
  return backend()->store(kSecretService, server, std::string(kSecretService) + ":" + server, password);
}

}  // namespace quorvel::versions
