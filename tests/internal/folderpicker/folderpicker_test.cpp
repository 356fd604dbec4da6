// The folder dialog through stand-in zenity and kdialog programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "core/config.h"
#include "internal/folderpicker/folderpicker.h"
#include "tests/support/stub_programs.h"

namespace quorvel::testing {
namespace {

using folderpicker::Outcome;
using namespace std::chrono_literals;

// An answer or a cancel from the first dialog is final; only a missing or failing program passes
// the turn on, and Unavailable is left for when no program gave a decision. In the cancel rows
// kdialog is ready to answer, so a wrong fall-through would show up as /k/folder.
TEST(FolderPicker, AttemptsInOrder) {
  const std::vector<std::string> zenityArgs = {"--file-selection", "--directory"};
  const std::vector<std::string> kdialogArgs = {"--getexistingdirectory"};
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    const char* zenity;   // mode
    const char* kdialog;  // mode
    Outcome outcome;
    std::string folder;
    bool kdialogRan;
  };
  const std::vector<Case> cases = {
      {"zenity answers, trimmed", {"zenity", "kdialog"}, "folder", "folder", Outcome::Folder,
       "/home/автор/Мои книги", false},
      {"cancel with GTK chatter does not try the next", {"zenity", "kdialog"}, "cancel", "folder",
       Outcome::Cancelled, "", false},
      {"OK with no output is a cancel", {"zenity", "kdialog"}, "empty", "folder", Outcome::Cancelled, "", false},
      {"zenity failing with error output lets kdialog try", {"zenity", "kdialog"}, "error", "folder",
       Outcome::Folder, "/k/folder", true},
      {"a dialog that could not reach the display lets kdialog try", {"zenity", "kdialog"}, "nodisplay",
       "cancel", Outcome::Cancelled, "", true},
      {"zenity missing", {"kdialog"}, "", "folder", Outcome::Folder, "/k/folder", true},
      {"both failing", {"zenity", "kdialog"}, "error", "error", Outcome::Unavailable, "", true},
      {"neither installed", {}, "", "", Outcome::Unavailable, "", false},
  };
  for (const auto& c : cases) {
    StubPrograms stubs(c.installed);
    // The stand-ins must be the only candidates.
    config::set("PATH", stubs.dir());
    // The two programs answer with different folders, so the result tells which one was used. Rows
    // that leave a program out give it an empty mode.
    stubs.setMode("zenity", c.zenity, "/home/автор/Мои книги");
    stubs.setMode("kdialog", c.kdialog, "/k/folder");
    auto picked = folderpicker::pickWith(Context::background(), folderpicker::platformAttempts());
    EXPECT_EQ(picked.outcome, c.outcome) << c.name;
    EXPECT_EQ(picked.folder, c.folder) << c.name;
    if (auto a = stubs.args("zenity")) {
      EXPECT_EQ(*a, zenityArgs) << c.name;
    }
    auto k = stubs.args("kdialog");
    // Recorded arguments are the evidence that a program ran, and this is checked both ways:
    // kdialog must run when zenity fails and must stay unused when zenity decides.
    EXPECT_EQ(k.has_value(), c.kdialogRan) << c.name;
    if (k) {
      EXPECT_EQ(*k, kdialogArgs) << c.name;
    }
  }
}

// Running out of time counts as a cancel, not as Unavailable. The stub hangs, so only the
// one-second limit can end it; the ten-second bound leaves room for a slow machine.
TEST(FolderPicker, TimeLimitEndsTheDialogAsACancel) {
  StubPrograms stubs({"zenity"});
  stubs.setMode("zenity", "hang");
  const auto start = std::chrono::steady_clock::now();
  auto picked = folderpicker::pickWith(Context::background().withTimeout(1s), folderpicker::platformAttempts());
  EXPECT_EQ(picked.outcome, Outcome::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // On a loaded machine the stub may be ended before it could note its pid;
  // then there is nothing left to look for.
  const int pid = stubs.pid("zenity", 1s);
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not waited for still exists, so this also checks that it was reaped. The guard matters
  // because pid 0 would address the test's own process group.
  if (pid > 0) EXPECT_NE(::kill(pid, 0), 0) << "the dialog still runs";
}

TEST(FolderPicker, NoDisplayMeansUnavailableWithoutRunningAnything) {
  StubPrograms stubs({"zenity"});
  stubs.setMode("zenity", "folder", "/x");
  // Both variables are process-wide settings, so their values are kept and put back for later
  // tests.
  auto display = config::lookup("DISPLAY");
  auto wayland = config::lookup("WAYLAND_DISPLAY");
  config::unset("DISPLAY");
  config::unset("WAYLAND_DISPLAY");
  EXPECT_EQ(folderpicker::Pick(Context::background()).outcome, Outcome::Unavailable);
  EXPECT_FALSE(stubs.args("zenity"));
  // No display server has to listen here, since the stub opens no window. DISPLAY alone is enough
  // for the dialog to be tried.
  config::set("DISPLAY", ":42");
  auto picked = folderpicker::Pick(Context::background());
  EXPECT_EQ(picked.outcome, Outcome::Folder);
  EXPECT_EQ(picked.folder, "/x");
  // DISPLAY was set above, so it must be unset again if it was absent before. WAYLAND_DISPLAY was
  // only unset, so it needs restoring only if it had a value.
  if (display) config::set("DISPLAY", *display); else config::unset("DISPLAY");
  if (wayland) config::set("WAYLAND_DISPLAY", *wayland);
}

}  // namespace
}  // namespace quorvel::testing
