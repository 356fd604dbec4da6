// The process log: one sink shared by every module. Each line starts with the
// local "YYYY/MM/DD HH:MM:SS " stamp. Writes that carry the browser's console
// events are dropped whole so the page's chatter never fills the log.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::log {

// Sends the log to `file` (owned by the log from then on); nullptr means
// standard error.
void setOutput(std::FILE* file);

// Writes one line (a line feed is added when missing).
void line(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// A "Warning: ..." line on standard output (not the log), as non-fatal
// problems of a finished step are reported.
void warnStdout(std::string_view text);

// True when a write must be dropped (it holds the console event name).
bool isConsoleNoise(std::string_view bytes);

}  // namespace quorvel::log
