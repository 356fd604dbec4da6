/*
 * Starts a private bus and then a keyring daemon on it, inside one temporary folder. The order is
 * fixed: the keyring is given the bus's address and has to claim its name there. After each launch
 * the code polls for a sign of readiness up to a deadline. The session object owns the folder and
 * both children from the start, so an early null return also ends whatever was already running.
 */
#include "tests/support/keyring_session.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/versions/sync/secrets.h"
#include "tests/support/git_servers.h"

namespace quorvel::testing {

std::unique_ptr<KeyringSession> KeyringSession::start(std::string* why) {
  // Every failure path writes through `why` unchecked, so it must not be null.
  for (const char* prog : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"}) {
    if (!haveProgram(prog)) {
      *why = std::string(prog) + " is not installed (scripts/setup.sh installs it)";
      return nullptr;
    }
  }
  std::unique_ptr<KeyringSession> s(new KeyringSession);
  const std::string d = s->dir_.path();
  for (const char* sub : {"/home/.local/share/keyrings", "/run"}) std::filesystem::create_directories(d + sub);
  ::chmod((d + "/run").c_str(), 0700);
  // A bus of our own without service folders: asking for the keyring before
  // it owns its name cannot start a second one.
  writeText(d + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>" + s->busAddress() + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  ProcessSpec bus;
  // With --nofork the daemon stays the direct child, so the pid held by Child is the one to kill.
  bus.argv = {"/usr/bin/dbus-daemon", "--config-file=" + d + "/bus.conf", "--nofork", "--nopidfile"};
  s->children_.push_back(std::make_unique<Child>(bus));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!exists(d + "/bus") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!exists(d + "/bus")) {
    *why = "dbus-daemon did not open its socket";
    return nullptr;
  }

  writeText(d + "/keyring-password", "unlock-me");
  ProcessSpec keyring;
  // spawn() gives children /dev/null as standard input, while --unlock reads the password there,
  // hence the shell's redirection. exec then lets the daemon take over the shell's pid.
  keyring.argv = {"/bin/sh", "-c",
                  "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets < '" + d +
                      "/keyring-password'"};
  keyring.env = {"DBUS_SESSION_BUS_ADDRESS=" + s->busAddress(), "HOME=" + s->home(), "XDG_RUNTIME_DIR=" + d + "/run"};
  keyring.unset = {"GNOME_KEYRING_CONTROL"};
  s->children_.push_back(std::make_unique<Child>(keyring));
  // The probe below runs in this process and takes no address, so the variable has to be set here
  // too, not just for the child.
  ScopedEnv onBus({{"DBUS_SESSION_BUS_ADDRESS", s->busAddress()}});
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!versions::secretServiceAnswers() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked once more because the loop also ends at the deadline.
  if (!versions::secretServiceAnswers()) {
    *why = "gnome-keyring-daemon did not take its name on the bus";
    return nullptr;
  }
  return s;
}

// A vector's own destruction order is unspecified, hence the popping from the back. dir_ is
// removed only after this body, when both daemons are gone.
KeyringSession::~KeyringSession() {
  // The keyring before its bus; each by its own pid and process group.
  while (!children_.empty()) children_.pop_back();
}

}  // namespace quorvel::testing
