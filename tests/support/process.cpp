#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace quorvel::testing {

namespace {

// Every child runs in a process group of its own (spawn below). Once the
// child itself has exited, but before it is reaped (so that its pid, and the
// group's id, cannot have been reused), whatever it left in its group goes
// too; then the child is reaped.
void endGroupAndReap(pid_t pid, int* status) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// True once the child has exited; it stays unreaped.
bool hasExited(pid_t pid, bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
  return info.si_pid == pid;
}

// A file of /proc, read with plain system calls: the process may end while
// it is read, and the stream library throws on that read error (ESRCH).
std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Processes whose parent is this one: children not reaped yet, and (this
// process being a subreaper) whatever a child left behind when it ended.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readProcFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command may hold spaces and brackets.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string commandLineOf(pid_t pid) {
  std::string text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text.substr(0, 200);
}

// A test binary that started the program or a browser must leave nothing
// running: processes orphaned by its children come to it (subreaper), and at
// the end every one still alive fails the run and is killed by its pid.
class LeftoverCheck : public ::testing::Environment {
 public:
  void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    // A browser closed a moment ago may still be on its way out: what ends
    // within a few seconds by itself is reaped, not reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<pid_t> left;
    for (;;) {
      int status = 0;
      while (::waitpid(-1, &status, WNOHANG) > 0) {
      }
      left = ownChildren();
      if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (pid_t pid : left) {
      ADD_FAILURE() << "process " << pid << " started by the tests is still running: "
                    << commandLineOf(pid);
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const leftoverCheck =
    ::testing::AddGlobalTestEnvironment(new LeftoverCheck);

std::vector<std::string> buildEnv(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The program's background update check would reach for the update
  // channel's real host: children get it only when a test asks for it.
  env.try_emplace("UPDATE_CHECK", "false");
  for (const auto& u : spec.unset) env.erase(u);
  for (const auto& kv : spec.env) {
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const ProcessSpec& spec, int outFd, int errFd) {
  auto env = buildEnv(spec);
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outFd >= 0 ? outFd : ::open("/dev/null", O_WRONLY), 1);
    ::dup2(errFd >= 0 ? errFd : ::open("/dev/null", O_WRONLY), 2);
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ProcessResult runProcess(const ProcessSpec& spec, std::chrono::milliseconds timeout) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) < 0 || ::pipe2(errPipe, O_CLOEXEC) < 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(spec, outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProcessResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  hasExited(pid, /*block=*/true);
  endGroupAndReap(pid, &status);
  if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (!r.timedOut && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

Child::Child(const ProcessSpec& spec) { pid_ = spawn(spec, -1, -1); }

Child::~Child() {
  if (!reaped_) {
    kill(SIGKILL);
    hasExited(pid_, /*block=*/true);
    endGroupAndReap(pid_, &status_);
  }
}

void Child::kill(int sig) {
  if (reaped_) return;
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    if (hasExited(pid_, /*block=*/false)) {
      endGroupAndReap(pid_, &status_);
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/quorvel-test.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// Whether nothing holds 127.0.0.1:`port` (not even a closing connection).
bool portBindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 0) return low;
  return 32768;
}

}  // namespace

// The kernel hands out ports of its ephemeral range to every bind to port 0
// and every outgoing connection, so such a port, once let go, can be taken
// by any other test running at once: between the moment it is chosen and
// the moment a program listens on it, or while a program restarts on it (a
// test then talks to another test's server). The ports given here come from
// below that range, and each is reserved for the life of this test program
// by a lock on a file of its own, so no two test programs running at once
// get the same one.
int freePort() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const int low = ephemeralLow();
  const int first = std::max(1024, low - 12000);
  const int count = low - first;
  if (count >= 100) {
    const std::string dir = "/tmp/quorvel-test-ports";
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);  // whatever the umask
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int tries = 0; tries < 500; ++tries) {
      const int port = first + static_cast<int>(pick() % static_cast<unsigned>(count));
      const std::string path = dir + "/" + std::to_string(port);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      // The descriptor stays open: the reservation ends with this program.
      if (portBindable(port)) return port;
      ::close(fd);
    }
  }
  // No room below the range: the kernel's choice.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string installProgramAt(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string exe = dir + "/quorvel.editor";
  std::filesystem::copy_file(QUORVEL_BINARY, exe, std::filesystem::copy_options::overwrite_existing);
  return exe;
}

}  // namespace quorvel::testing
