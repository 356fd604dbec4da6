// A library with an open version service whose server passwords go to an
// in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/versions/errors.h"
#include "internal/versions/secrets.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions::testing {

struct ServersFixture : ::testing::Test {
  TempLibrary lib;
  std::shared_ptr<Service> svc;
  std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();

  void SetUp() override {
    auto s = Service::Open(lib.root());
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
    svc->setSecrets(std::make_shared<KeyringSecrets>(keyring));
  }
  void TearDown() override {
    if (svc) (void)svc->Close();
  }

  Result<RemoteInfo> save(bool update, const std::string& name, const std::string& url,
                          const std::string& secret = "", const std::string& user = "",
                          const std::string& prefix = "") {
    RemoteSpec spec;
    spec.name = name;
    spec.url = url;
    spec.secret = secret;
    spec.username = user;
    spec.prefix = prefix;
    return svc->saveRemote(update, spec);
  }
  std::string stored(const std::string& server) {
    auto r = keyring->lookup(kSecretService, server);
    return r ? *r : std::string("<none>");
  }
  std::string config() const { return lib.read(".git/config"); }
};

}  // namespace quorvel::versions::testing
