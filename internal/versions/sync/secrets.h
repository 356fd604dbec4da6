// Where server passwords are kept.
//
// Two layers:
//  - CredentialStore: a back end of (service, account) -> secret entries.
//    The system one is the freedesktop Secret Service (GNOME Keyring,
//    KWallet) through libsecret; tests use the in-memory one; when no
//    session bus or no Secret Service answers, the "unavailable" one refuses
//    to store anything. No back end ever writes a secret to a file of ours.
//  - SecretStore: the passwords of one library's servers, by server name
//    (the service's `secrets`). KeyringSecrets puts them into a
//    CredentialStore under the service name "quorvel-editor-versions".
//
// Secrets never appear in error texts: failures name the account at most.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.h"

namespace quorvel::versions {

inline constexpr const char* kSecretService = "quorvel-editor-versions";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of (service, account); a missing entry fails with
  // kSecretNotFound, an absent store with kKeyringUnavailable.
  virtual Result<std::string> lookup(const std::string& service, const std::string& account) = 0;
  // Whether an entry exists, without unlocking a locked keyring (a locked
  // entry counts as present).
  virtual Result<bool> has(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the entry; `label` is what a keyring manager shows.
  virtual Status store(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& secret) = 0;
  // Deletes the entry; a missing one fails with kSecretNotFound.
  virtual Status erase(const std::string& service, const std::string& account) = 0;
};

// Entries in memory only (tests, and nothing else).
class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::string> lookup(const std::string& service, const std::string& account) override;
  Result<bool> has(const std::string& service, const std::string& account) override;
  Status store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
  Status erase(const std::string& service, const std::string& account) override;
  // Labels by (service, account), for tests.
  std::string labelOf(const std::string& service, const std::string& account);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> entries_;  // -> label, secret
};

// No credential store on this machine: look-ups find nothing stored, and
// storing fails with kKeyringUnavailable and a Russian explanation.
class UnavailableCredentialStore : public CredentialStore {
 public:
  explicit UnavailableCredentialStore(std::string reason) : reason_(std::move(reason)) {}
  Result<std::string> lookup(const std::string& service, const std::string& account) override;
  Result<bool> has(const std::string& service, const std::string& account) override;
  Status store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
  Status erase(const std::string& service, const std::string& account) override;
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The Secret Service through libsecret. Every call runs on one worker
// thread of the store and is given up after `timeout` (an unlock prompt can
// block a call indefinitely); a call given up fails with kKeyringUnavailable.
// Items carry the attributes "service" and "account".
std::shared_ptr<CredentialStore> newLibsecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether a Secret Service answers on the session bus now (false without
// DBUS_SESSION_BUS_ADDRESS; never starts a bus).
bool secretServiceAnswers(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The process's system credential store: libsecret when a Secret Service
// answers, the unavailable store otherwise. The choice is made on first use
// and probed again at most once a minute while unavailable.
std::shared_ptr<CredentialStore> systemCredentialStore();
// For tests: replaces the process's system store (none restores probing).
void setSystemCredentialStore(std::shared_ptr<CredentialStore> store);

// The password of (service, account) from the system credential store; a
// missing entry fails with kSecretNotFound.
Result<std::string> keyringGet(const std::string& service, const std::string& account);

// The passwords of one library's servers, by server name.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // kSecretNotFound when none is stored.
  virtual Result<std::string> get(const std::string& server) = 0;
  // Whether a password is stored, without unlocking anything.
  virtual bool has(const std::string& server) = 0;
  // A missing entry fails with kNoSuchServer ("nothing was stored").
  virtual Status remove(const std::string& server) = 0;
  virtual Status set(const std::string& server, const std::string& password) = 0;
};

// Server passwords in a credential store (the system one when none given),
// service "quorvel-editor-versions", account = the server name.
class KeyringSecrets : public SecretStore {
 public:
  explicit KeyringSecrets(std::shared_ptr<CredentialStore> store = nullptr) : store_(std::move(store)) {}
  Result<std::string> get(const std::string& server) override;
  bool has(const std::string& server) override;
  Status remove(const std::string& server) override;
  Status set(const std::string& server, const std::string& password) override;

 private:
  std::shared_ptr<CredentialStore> backend();
  std::shared_ptr<CredentialStore> store_;
};

}  // namespace quorvel::versions
