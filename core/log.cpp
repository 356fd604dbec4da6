/*
 * Builds stamped lines and writes them, under one mutex, to the chosen file or to standard error
 * while none is set; warnings for standard output take the same mutex.
 */
#include "core/log.h"

#include <ctime>
#include <mutex>

namespace quorvel::log {

namespace {
std::mutex mu;
std::FILE* out = nullptr;
}  // namespace

void setOutput(std::FILE* file) {
  std::lock_guard lock(mu);
  // Closing under the lock means no other thread can be writing a line to the old file.
  if (out && out != stderr) std::fclose(out);
  out = file;
}

bool isConsoleNoise(std::string_view bytes) {
  return bytes.find("\"Runtime.consoleAPICalled\"") != std::string_view::npos;
}

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string buf = stamp;
  buf.append(text);
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  if (isConsoleNoise(buf)) return;
  std::lock_guard lock(mu);
  std::FILE* f = out ? out : stderr;
  std::fwrite(buf.data(), 1, buf.size(), f);
  // Flushed per line, so an abrupt end loses no finished line.
  std::fflush(f);
}

void warnStdout(std::string_view text) {
  std::string buf(text);
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(buf.data(), 1, buf.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorvel::log
