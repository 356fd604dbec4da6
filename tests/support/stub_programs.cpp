/*
 * Puts one shared shell script under several program names in a temporary folder and places that
 * folder first on the configured PATH. Test and script talk only through files there: setMode()
 * writes what a later run reads, and args() and pid() poll for what a run has written.
 */
#include "tests/support/stub_programs.h"

#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "core/config.h"

namespace quorvel::testing {

namespace {
// Arguments and pid are written to a .tmp file and then renamed, so a poll that sees the final
// name never reads half a file. `exec sleep` keeps the recorded pid valid for the sleeping
// process.
const char* kScript = R"SH(#!/bin/sh
d=$(dirname "$0"); n=$(basename "$0")
: > "$d/$n.args.tmp"
for a in "$@"; do printf '%s\n' "$a" >> "$d/$n.args.tmp"; done
mv "$d/$n.args.tmp" "$d/$n.args"
mode=$(cat "$d/$n.mode" 2>/dev/null)
case "$mode" in
  folder) printf '  %s \n' "$(cat "$d/$n.folder")"; exit 0 ;;
  empty) exit 0 ;;
  cancel) echo "Gtk-Message: 10:00:00.000: GtkDialog mapped without a transient parent." >&2; exit 1 ;;
  error) echo "broken" >&2; exit 3 ;;
  nodisplay) echo "($n:1): Gtk-WARNING **: cannot open display: :0" >&2; exit 1 ;;
  hang) echo $$ > "$d/$n.pid.tmp"; mv "$d/$n.pid.tmp" "$d/$n.pid"; exec sleep 60 ;;
esac
exit 0
)SH";

// The condition is tested before the clock, so a wait of 0 still gives one check.
template <class F>
bool pollFor(std::chrono::milliseconds wait, F ready) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

StubPrograms::StubPrograms(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    writeText(dir_ / n, kScript);
    ::chmod((dir_ / n).c_str(), 0755);
  }
  // An unset PATH is remembered as nullopt, so that the destructor unsets it again instead of
  // leaving an empty value.
  savedPath_ = config::lookup("PATH");
  config::set("PATH", dir_.path() + ":" + savedPath_.value_or("/usr/bin:/bin"));
}

StubPrograms::~StubPrograms() {
  if (savedPath_)
    config::set("PATH", *savedPath_);
  else
    config::unset("PATH");
}

void StubPrograms::setMode(const std::string& name, const std::string& mode, const std::string& folder) {
  writeText(dir_ / (name + ".mode"), mode);
  writeText(dir_ / (name + ".folder"), folder);
}

// The file is not removed after reading: a later call can return the previous run's arguments at
// once. An argument containing a line break comes back as two entries.
std::optional<std::vector<std::string>> StubPrograms::args(const std::string& name,
                                                           std::chrono::milliseconds wait) const {
  const std::string path = dir_ / (name + ".args");
  if (!pollFor(wait, [&] { return exists(path); })) return std::nullopt;
  std::vector<std::string> out;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int StubPrograms::pid(const std::string& name, std::chrono::milliseconds wait) const {
  const std::string path = dir_ / (name + ".pid");
  if (!pollFor(wait, [&] { return exists(path); })) return 0;
  return std::stoi(readText(path));
}

}  // namespace quorvel::testing
