// The desktop's native folder dialog, shown by running a dialog program
// (zenity, else kdialog) and reading the chosen folder from its output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::folderpicker {

enum class Outcome { Folder, Cancelled, Unavailable };

struct Picked {
  Outcome outcome = Outcome::Unavailable;
  std::string folder;  // set for Outcome::Folder, trimmed
};

// What one run of a dialog program gave.
struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // 0 on success, the exit status otherwise, -1 when unknown (signal)
  bool ended = false;  // stopped because the context ended (time limit or request gone)
  Error failure;       // set (non-empty message) only when the program could not be run
  bool failed() const { return !failure.message().empty(); }
};

// How an attempt's result is read.
enum class Verdict { Folder, Cancelled, TryNext };
using Extract = std::function<Verdict(const RunResult&)>;

struct Attempt {
  std::string program;            // looked up on the search path
  std::vector<std::string> args;  // passed as they are, never through a shell
  Extract extract;
};

// The reading rule of the desktop dialog programs: a folder on standard
// output with exit status 0, an empty output or exit status 1 (the cancel
// button of zenity and kdialog) is a cancel, as is a dialog ended by the time
// limit; a program that could not be run, or failed with error output, lets
// the next attempt try.
Verdict dialogExtract(const RunResult& r);

// The attempts of this platform, in order.
std::vector<Attempt> platformAttempts();

// Runs `path` with `args` (argv[0] is `program`) until it exits or `ctx` ends
// (then its process group is killed), capturing both outputs in full.
RunResult execRun(const Context& ctx, const std::string& path, const std::string& program,
                  const std::vector<std::string>& args);

// Tries each attempt in order: a program missing from the search path is
// skipped; the first verdict other than TryNext gives the outcome; when
// none does, the outcome is Unavailable.
Picked pickWith(const Context& ctx, const std::vector<Attempt>& attempts);

// The folder dialog of this desktop. Without a display (neither DISPLAY nor
// WAYLAND_DISPLAY configured) no dialog can appear: Unavailable at once.
Picked Pick(const Context& ctx);

}  // namespace quorvel::folderpicker
