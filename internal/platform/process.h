// Processes started to outlive this one, and ending this one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvel::platform {

// A started process. It is our child until this process ends, so its pid
// cannot be reused while the handle lives; `pidfd` tells when it ended (a
// process that ended but was not reaped is a zombie, which kill(pid, 0)
// would still find).
struct Process {
  pid_t pid = -1;
  std::shared_ptr<const int> pidfd;  // closed when the last copy goes
};

struct DetachedSpec {
  std::string program;            // started as it is, no PATH search
  std::vector<std::string> args;  // after the program's own name
  std::string cwd;                // its working folder
  int output = -1;                // standard output and error go here (an append-mode file)
};

// Starts a program in its own session (no terminal, no signals of ours),
// with standard input from /dev/null, both outputs on `output`, no
// descriptor of ours from 3 up, and the environment this process had when
// it started (before .env or anything else changed it). Never waits for it.
// The caller keeps and closes `output`.
Result<Process> spawnDetachedLogged(const DetachedSpec& spec);

// True when the process is still running after `wait`. An ended process is
// reaped here, so no zombie is left behind.
bool aliveWithin(const Process& process, std::chrono::milliseconds wait);

// Kills a started process (SIGKILL through its pidfd, so no other process of
// a reused pid is touched) and reaps it; true once it has ended, within
// `wait`. A handle without a process counts as ended.
bool endProcess(const Process& process, std::chrono::milliseconds wait = std::chrono::seconds(5));

// Ends this process at once with `code`, after the buffered log and standard
// streams were written out; nothing else is shut down.
[[noreturn]] void exitAfterFlush(int code);

}  // namespace quorvel::platform
