// For the page tests of synchronisation, which run two programs against one
// server: a smart-HTTP git server with Basic auth holding one empty bare
// repository, and a session bus with an unlocked keyring where the programs
// keep the server's password.
//
// Prints KEY=VALUE lines, then "READY", on standard output; runs until its
// standard input closes (or SIGTERM/SIGINT) and then ends everything it
// started by pid. On failure it prints the reason on standard error and
// exits 1.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/git_servers.h"
#include "tests/support/keyring_session.h"

namespace {

void ignoreSignal(int) {}

}  // namespace

int main() {
  using namespace quorvel::testing;
  // A signal only interrupts the wait below, so the destructors still run.
  struct sigaction sa{};
  sa.sa_handler = ignoreSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string why;
  auto git = GitServers::startHttp(&why);
  if (!git) {
    std::fprintf(stderr, "git server: %s\n", why.c_str());
    return 1;
  }
  auto keyring = KeyringSession::start(&why);
  if (!keyring) {
    std::fprintf(stderr, "keyring: %s\n", why.c_str());
    return 1;
  }
  const std::string repo = "library.git";
  git->makeRepo(repo);
  std::printf("GIT_URL=%s\nGIT_USER=%s\nGIT_PASSWORD=%s\nGIT_REPO=%s\nDBUS_SESSION_BUS_ADDRESS=%s\nREADY\n",
              git->httpURL(repo).c_str(), GitServers::kUser, GitServers::kPassword,
              (git->repos() + "/" + repo).c_str(), keyring->busAddress().c_str());
  std::fflush(stdout);

  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
