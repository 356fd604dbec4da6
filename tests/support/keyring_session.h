// A session bus of the test's own with an unlocked GNOME keyring on it, so
// that programs started with its address keep server passwords in a real
// Secret Service. The bus has no activatable services (nothing else can be
// started through it); both daemons are ended by their pids when the object
// goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quorvel::testing {

class KeyringSession {
 public:
  // `why` tells what was missing when it fails.
  static std::unique_ptr<KeyringSession> start(std::string* why);
  ~KeyringSession();

  // The value for DBUS_SESSION_BUS_ADDRESS.
  std::string busAddress() const { return "unix:path=" + dir_.path() + "/bus"; }
  // The home folder the keyring keeps its files in.
  std::string home() const { return dir_.path() + "/home"; }

 private:
  KeyringSession() = default;
  TempDir dir_;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace quorvel::testing
