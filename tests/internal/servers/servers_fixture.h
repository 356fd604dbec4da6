// A library with an open version service whose server passwords go to an
// in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/versions/errors.h"
#include "internal/versions/sync/secrets.h"
#include "internal/versions/service.h"
#include "internal/versions/sync/transport.h"
#include "internal/versions/sync/upload_refresh.h"
#include "tests/internal/versions/fixture.h"
#include "tests/support/git_servers.h"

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

// A second library on this computer, with its own service.
struct OtherLibrary {
  TempLibrary lib;
  std::shared_ptr<Service> svc;
  OtherLibrary() {
    auto s = Service::Open(lib.root());
    EXPECT_TRUE(s);
    svc = *s;
    svc->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
  }
  ~OtherLibrary() { (void)svc->Close(); }
};

// `Base` with the test git servers, started once for the suite (the tests
// are skipped, saying why, where they cannot start), and the SSH agent, home
// folder and certificate authority of those servers in effect, and the
// default transfer limits.
template <class Base>
class WithGitServers : public Base {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    servers_ = quorvel::testing::GitServers::start(&why).release();
    if (!servers_) skipWhy_ = why;
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_) GTEST_SKIP() << skipWhy_;
    Base::SetUp();
    serverEnv_ = std::make_unique<quorvel::testing::ScopedEnv>(std::vector<std::pair<std::string, std::string>>{
        {"HOME", servers_->home()}, {"SSH_AUTH_SOCK", servers_->agentSocket()}});
    setTransportCAFile(servers_->caFile());
    setTransferLimits(TransferLimits{});
    // A refresh here must succeed however busy the machine is.
    setBookRefreshLimitForTesting(std::chrono::minutes(2));
  }
  void TearDown() override {
    setBookRefreshLimitForTesting(kBookRefreshLimit);
    setTransferLimits(TransferLimits{});
    setTransportCAFile("");
    serverEnv_.reset();
    Base::TearDown();
  }

  static inline quorvel::testing::GitServers* servers_ = nullptr;
  static inline std::string skipWhy_;
  std::unique_ptr<quorvel::testing::ScopedEnv> serverEnv_;
};

}  // namespace quorvel::versions::testing
