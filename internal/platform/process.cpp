#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace quorvel::platform {

namespace {

// The environment as the process got it, copied before main runs. The
// program reads .env into its configuration store rather than into the
// environment, but a version started after a settings restore must read its
// own .env and nothing carried over, so it never sees later changes of ours.
struct StartEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  StartEnvironment() {
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    for (auto& s : entries) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};
const StartEnvironment startEnvironment;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<Process> spawnDetachedLogged(const DetachedSpec& spec) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, spec.output, 1);
  posix_spawn_file_actions_adddup2(&fa, spec.output, 2);
  // Descriptors opened without close-on-exec by any thread (a listening
  // socket, a lock file) must not keep living in the started program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no controlling terminal, and the signals sent to
  // our process group (a terminal's Ctrl+C) do not reach it. The default
  // signal dispositions and an empty mask are restored.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(),
                         const_cast<char**>(startEnvironment.pointers.data()));
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError(rc, "fork/exec " + spec.program));

  Process p;
  p.pid = pid;
  int fd = pidfdOpen(pid);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    p.pidfd = std::shared_ptr<const int>(new int(fd), [](const int* f) {
      ::close(*f);
      delete f;
    });
  }
  return p;
}

bool aliveWithin(const Process& process, std::chrono::milliseconds wait) {
  if (process.pid <= 0 || !process.pidfd) return false;
  const int fd = *process.pidfd;
  pollfd pfd{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int rc = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc == 0) return true;  // the whole wait passed with the process running
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  // It ended (or the wait failed): reap it if it is ours and done, through
  // the pidfd so that no other process of a reused pid is ever touched.
  siginfo_t info{};
  (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
  return false;
}

bool endProcess(const Process& process, std::chrono::milliseconds wait) {
  if (process.pid <= 0 || !process.pidfd) return true;
  (void)::syscall(SYS_pidfd_send_signal, *process.pidfd, SIGKILL, nullptr, 0);
  return !aliveWithin(process, wait);
}

void exitAfterFlush(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace quorvel::platform
