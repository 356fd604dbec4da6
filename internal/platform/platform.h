// The operating-system layer: what the program asks of the desktop it runs
// on, written for Linux (freedesktop conventions).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvel::platform {

// The running executable's path (through /proc/self/exe).
Result<std::string> executablePath();

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
Result<std::string> userConfigDir();
// The user's per-machine state folder, standing in for LOCALAPPDATA:
// $LOCALAPPDATA when set, else $XDG_STATE_HOME, else ~/.local/state.
std::string localAppDataDir();
// The system temporary folder ($TMPDIR, else /tmp).
std::string tempDir();

// Shows a modal error message to the user: zenity, else kdialog, else the
// text on standard error. The answer is ignored. Set QUORVEL_NO_DIALOGS=1 to
// keep every message on standard error (tests, headless runs).
void messageBox(const std::string& title, const std::string& text);

// Opens an address in the user's default browser (xdg-open, started with an
// argument list, never through a shell; detached and reaped).
Status openInDefaultBrowser(const std::string& url);

// Starts a program detached from this process (its own session); the
// program's exit is reaped so it never lingers as a zombie.
Status spawnDetached(const std::vector<std::string>& argv);

// The full path of a program: a name holding "/" is taken as it is, any
// other is looked up in the directories of PATH as the configuration store
// holds it (so a change made through config::set is seen at once without
// touching the process environment). Nothing when no executable file is found.
std::optional<std::string> findProgram(const std::string& program);

// True when a program of that name is on PATH.
bool onPath(const std::string& program);

// Hands the memory that the allocator keeps after a large operation (a
// repack, a prune) back to the system. The allocator keeps a freed peak for
// reuse, so without this an idle program would hold the peak of its largest
// operation for the rest of its life.
void releaseFreedMemory();

// Called once at start: large blocks get mappings of their own and the heaps
// of other threads than the main one shrink when their free top grows large.
// Left alone, the allocator raises both limits after freeing a large block,
// and releaseFreedMemory cannot shrink those heaps.
void limitRetainedMemory();
// How many heaps the allocator may make for the process's threads.
inline constexpr int kHeapsAtMost = 4;

// releaseFreedMemory once the process has made no call to this for a
// second, on a thread of its own: the HTTP server calls it as each request
// and connection ends, so the memory a burst of requests freed goes back
// once the burst is over, and not in the middle of it.
void releaseFreedMemorySoon();

}  // namespace quorvel::platform
