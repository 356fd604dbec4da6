// Line differences of two texts, for bench/diff.sh.
//   bench_diff once OLD NEW       one difference, as a process of its own
//   bench_diff time OLD NEW RUNS  the median time of RUNS differences in one
//                                 process, and the memory they took
//   bench_diff run CMD ARGS...    runs a command RUNS=5 times (environment
//                                 BENCH_RUNS), its output thrown away: the
//                                 median wall time, the median processor
//                                 time (user and system) and the largest
//                                 peak memory of a run
// Times are in milliseconds, memory in kilobytes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/versions/history/linediff.h"

using namespace quorvel::versions;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peakKB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int runCommand(char** argv) {
  int runs = 5;
  if (const char* r = std::getenv("BENCH_RUNS")) runs = std::max(1, std::atoi(r));
  std::vector<double> times, cpu;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(argv[0], argv);
      ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    times.push_back(ms(Clock::now() - t0));
    auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    cpu.push_back(tv(ru.ru_utime) + tv(ru.ru_stime));
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
      std::fprintf(stderr, "%s failed\n", argv[0]);
      return 1;
    }
    peak = std::max(peak, static_cast<long>(ru.ru_maxrss));
  }
  std::printf("ms=%.2f cpu_ms=%.2f peak_kb=%ld\n", median(times), median(cpu), peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "run") return runCommand(argv + 2);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s once|time OLD NEW [RUNS] | run CMD...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string oldText = slurp(argv[2]), newText = slurp(argv[3]);
  if (mode == "once") {
    auto d = buildDiff(oldText, newText);
    std::printf("added=%lld deleted=%lld hunks=%zu\n", static_cast<long long>(d.added),
                static_cast<long long>(d.deleted), d.hunks.size());
    return 0;
  }
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const long before = peakKB();
  std::vector<double> times;
  size_t hunks = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto d = buildDiff(oldText, newText);
    times.push_back(ms(Clock::now() - t0));
    hunks = d.hunks.size();
  }
  std::printf("ms=%.2f extra_kb=%ld hunks=%zu\n", median(times), peakKB() - before, hunks);
  return 0;
}
