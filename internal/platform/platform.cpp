#include "internal/platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/config.h"

extern char** environ;

namespace quorvel::platform {

namespace {
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}
std::string homeDir() { return envOr("HOME", "/root"); }
}  // namespace

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(sysError(errno, "readlink /proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return std::string(home) + "/.config";
}

std::string localAppDataDir() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) return v;
  return envOr("XDG_STATE_HOME", homeDir() + "/.local/state");
}

std::string tempDir() { return envOr("TMPDIR", "/tmp"); }

namespace {
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> findProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos)
    return isExecutableFile(program) ? std::make_optional(program) : std::nullopt;
  std::string path = config::lookup("PATH").value_or("/usr/bin:/bin");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(pos, colon - pos);
    // An empty entry is not the working folder here: a program is never
    // picked up from wherever the process happens to run.
    if (!dir.empty() && isExecutableFile(dir + "/" + program)) return dir + "/" + program;
    pos = colon + 1;
  }
  return std::nullopt;
}

bool onPath(const std::string& program) { return findProgram(program).has_value(); }

Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(Error("spawn: no program"));
  auto exe = findProgram(argv[0]);
  if (!exe) return fail(Error("start " + argv[0] + ": executable file not found in $PATH"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError(rc, "start " + argv[0]));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status openInDefaultBrowser(const std::string& url) {
  return spawnDetached({"xdg-open", url});
}

void messageBox(const std::string& title, const std::string& text) {
  // A text holding a NUL character is shown as no text.
  const std::string body = text.find('\0') != std::string::npos ? std::string() : text;
  const bool quiet = !config::get("QUORVEL_NO_DIALOGS").empty();
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (!quiet && display) {
    std::vector<std::vector<std::string>> tries = {
        {"zenity", "--error", "--title", title, "--text", body, "--no-markup"},
        {"kdialog", "--title", title, "--error", body},
    };
    for (auto& argv : tries) {
      auto exe = findProgram(argv[0]);
      if (!exe) continue;
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, exe->c_str(), nullptr, nullptr, args.data(), environ) != 0) continue;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void limitRetainedMemory() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Every thread that allocates is given a heap of its own, up to eight per
  // core, and each keeps what its threads freed: two hundred connections at
  // once left some sixty heaps each holding its peak. Four heaps keep
  // threads from queueing on one lock (each thread's small-block cache takes
  // most allocations anyway) and bound what stays behind.
  ::mallopt(M_ARENA_MAX, kHeapsAtMost);
#endif
}

namespace {

// Once the process has gone this long without a call to
// releaseFreedMemorySoon, freed memory is handed back.
constexpr auto kQuietBeforeRelease = std::chrono::seconds(1);

struct QuietRelease {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // a call since the last release
  std::chrono::steady_clock::time_point last;
  bool started = false;

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return pending; });
      // Each call moves the release on: it comes once the calls stop.
      while (std::chrono::steady_clock::now() < last + kQuietBeforeRelease)
        cv.wait_until(lock, last + kQuietBeforeRelease);
      pending = false;
      lock.unlock();
      releaseFreedMemory();
      lock.lock();
    }
  }
};

}  // namespace

void releaseFreedMemorySoon() {
#ifdef __GLIBC__
  static QuietRelease* q = new QuietRelease;  // lives as long as the process
  std::lock_guard lock(q->mu);
  q->last = std::chrono::steady_clock::now();
  if (q->pending) return;
  q->pending = true;
  if (!q->started) {
    try {
      std::thread([] { q->loop(); }).detach();
      q->started = true;
    } catch (const std::system_error&) {
      q->pending = false;  // no thread to be had: nothing is released this time
      return;
    }
  }
  q->cv.notify_one();
#endif
}

}  // namespace quorvel::platform
