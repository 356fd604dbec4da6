// Running the real program (or any command) as a child process in tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  bool timedOut = false;
  int signal = 0;  // the signal that ended the child, 0 when it exited
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ProcessSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "KEY=VALUE" added to (and overriding) the current environment
  std::vector<std::string> unset;  // variables removed from the environment
  std::string cwd;
};

// Runs to completion (killed after `timeout`).
ProcessResult runProcess(const ProcessSpec& spec,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child running in the background, killed (SIGKILL) when destroyed.
class Child {
 public:
  explicit Child(const ProcessSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the exit; -1 when still running after `timeout` or killed.
  int wait(std::chrono::milliseconds timeout);
  void kill(int sig = 9);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls 127.0.0.1:port until it accepts connections (false after `timeout`).
bool waitForPort(int port, std::chrono::milliseconds timeout);
// How long a test waits for a program or server it started to be ready:
// starting must succeed however busy the machine is, so this is no test of
// speed, only a bound on a start that failed.
inline constexpr std::chrono::seconds kStartLimit{60};
// A port that was free a moment ago, below the kernel's ephemeral range and
// reserved for this test program (see process.cpp).
int freePort();

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
bool exists(const std::string& path);

// Copies the built program into `dir` (created when missing) as
// "quorvel.editor", replacing an earlier copy; gives its path.
std::string installProgramAt(const std::string& dir);

}  // namespace quorvel::testing
