// Stand-in desktop programs (zenity, kdialog, xdg-open...) for tests: small
// shell scripts in a temporary folder put first on the program's search path
// (the configuration store's PATH, which the program reads when it starts a
// program; the process environment is left alone). Each script records its
// arguments, one per line, in "<name>.args" and behaves as its "<name>.mode"
// file says:
//   folder   prints "  <text of <name>.folder> " and a line break, exit 0
//   empty    prints nothing, exit 0
//   cancel   a GTK warning on standard error, exit 1 (the Cancel button)
//   error    "broken" on standard error, exit 3
//   nodisplay  "cannot open display: :0" on standard error, exit 1
//   hang     writes its pid to "<name>.pid", then sleeps for a minute
//   (none)   exit 0
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quorvel::testing {

class StubPrograms {
 public:
  explicit StubPrograms(const std::vector<std::string>& names);
  ~StubPrograms();
  StubPrograms(const StubPrograms&) = delete;
  StubPrograms& operator=(const StubPrograms&) = delete;

  void setMode(const std::string& name, const std::string& mode, const std::string& folder = {});
  // The recorded arguments; nothing while the program has not run (waits up
  // to `wait` for it).
  std::optional<std::vector<std::string>> args(const std::string& name,
                                               std::chrono::milliseconds wait = {}) const;
  // The pid of a "hang" run once it started, or 0 after `wait`.
  int pid(const std::string& name, std::chrono::milliseconds wait) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> savedPath_;
};

}  // namespace quorvel::testing
