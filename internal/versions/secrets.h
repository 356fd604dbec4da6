// Where server passwords are kept. The service's secret store is replaceable
// (tests, other back ends); none means the system credential store.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvel::versions {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of `user` under `service`; a missing one fails with
  // kSecretNotFound, which callers tell apart from other failures.
  virtual Result<std::string> get(const std::string& service, const std::string& user) = 0;
};

// The system credential store's secret named "<service>:<user>". This build
// has no credential-store back end on this platform yet: every call fails
// with kKeyringUnavailable (never kSecretNotFound, so that an absent store is
// not mistaken for an absent password).
Result<std::string> keyringGet(const std::string& service, const std::string& user);

}  // namespace quorvel::versions
