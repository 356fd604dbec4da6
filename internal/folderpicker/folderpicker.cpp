/*
 * Shows a folder dialog by running external programs one after another until one gives a final
 * answer. Pick checks that a display is configured and hands the platform's attempts to pickWith,
 * which finds each program, runs it through execRun and lets the attempt's own reading rule judge
 * the result. execRun blocks its caller: it first drains both output pipes, then reaps the child,
 * and watches the context in both phases. Failures travel inside RunResult, so the reading rule
 * decides whether they lead to the next program.
 */
#include "internal/folderpicker/folderpicker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/text.h"
#include "internal/platform/platform.h"

extern char** environ;

namespace quorvel::folderpicker {

namespace {

// Resetting to -1 makes a second call harmless and marks the descriptor as closed for the read
// loop in execRun.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The order of the tests matters: a run that never started or was killed has no exit status worth
// reading, so both cases are settled before exitCode is looked at.
Verdict dialogExtract(const RunResult& r) {
  if (r.failed()) return Verdict::TryNext;
  if (r.ended) return Verdict::Cancelled;
  if (r.exitCode == 0) return trimSpace(r.out).empty() ? Verdict::Cancelled : Verdict::Folder;
  const bool errorOutput = !trimSpace(r.err).empty();
  // Both programs leave with status 1 when the user presses Cancel or closes
  // the dialog, and GTK writes harmless warnings to the error output even
  // then; only a dialog that never reached the screen asks for the next one.
  if (r.exitCode == 1 && r.err.find("cannot open display") == std::string::npos)
    return Verdict::Cancelled;
  // Exit status 1 with "cannot open display" lands here and gives TryNext. A dialog killed by a
  // signal from elsewhere (-1) with a silent error output counts as a cancel.
  return errorOutput ? Verdict::TryNext : Verdict::Cancelled;
}

std::vector<Attempt> platformAttempts() {
  return {
      {"zenity", {"--file-selection", "--directory"}, dialogExtract},
      {"kdialog", {"--getexistingdirectory"}, dialogExtract},
  };
}

RunResult execRun(const Context& ctx, const std::string& path, const std::string& program,
                  const std::vector<std::string>& args) {
  RunResult res;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
  // otherwise hold the write ends open and delay end of file. The copies made by dup2 for the
  // child lose the flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) < 0) {
    res.failure = sysError(errno, "pipe");
    return res;
  }
  if (::pipe2(errPipe, O_CLOEXEC) < 0) {
    res.failure = sysError(errno, "pipe");
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    return res;
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers refer into the strings of `argv`, so that vector must not change until the
  // spawn is done.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that ending the dialog also ends whatever it
  // started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means that the child's pid becomes its group id, which is why kill(-pid) below reaches
  // the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop its write ends, or the reads would never see end of file.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  // posix_spawn returns the error number itself, so `rc` is used here and not errno.
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    res.failure = sysError(rc, "start " + program);
    return res;
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> killedAt;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&res.out, &res.err};
  // Both pipes are read together, because a child blocked on one full pipe would never finish the
  // other.
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (!killedAt && ctx.done()) {
      ::kill(-pid, SIGKILL);
      res.ended = true;
      killedAt = Clock::now();
    }
    // A killed dialog whose pipes some stray descendant keeps open is not
    // waited for long.
    if (killedAt && Clock::now() - *killedAt > std::chrono::seconds(2)) break;
    pollfd p[2];
    nfds_t n = 0;
    // Maps poll slots back to streams: once standard output is closed, slot 0 holds the error
    // output and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    // The 50 ms limit brings the loop back to the context check even when the dialog stays silent.
    int ready = ::poll(p, n, 50);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < n; ++k) {
      // A hang-up is read as well, since data may still be in the pipe. The stream is closed only
      // when read returns 0 or a real error.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[which[k]], buf, sizeof buf);
      if (got > 0)
        sinks[which[k]]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        closeFd(fds[which[k]]);
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);

  // A program may close its outputs and still run: the time limit holds here too.
  int status = 0;
  for (;;) {
    // Polled without blocking, so that a child that outlives its pipes can still be killed when
    // the context ends.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      res.failure = sysError(errno, "wait " + program);
      return res;
    }
    if (!killedAt && ctx.done()) {
      ::kill(-pid, SIGKILL);
      res.ended = true;
      killedAt = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status))
    res.exitCode = WEXITSTATUS(status);
  else
    res.exitCode = -1;
  return res;
}

Picked pickWith(const Context& ctx, const std::vector<Attempt>& attempts) {
  for (const auto& a : attempts) {
    auto path = platform::findProgram(a.program);
    if (!path) continue;
    RunResult r = execRun(ctx, *path, a.program, a.args);
    switch (a.extract(r)) {
      // The output usually ends in a newline, which must not become part of the folder's path.
      case Verdict::Folder:
        return {Outcome::Folder, trimSpace(r.out)};
      case Verdict::Cancelled:
        return {Outcome::Cancelled, {}};
      case Verdict::TryNext:
        break;
    }
  }
  return {Outcome::Unavailable, {}};
}

Picked Pick(const Context& ctx) {
  if (config::get("DISPLAY").empty() && config::get("WAYLAND_DISPLAY").empty())
    return {Outcome::Unavailable, {}};
  return pickWith(ctx, platformAttempts());
}

}  // namespace quorvel::folderpicker
