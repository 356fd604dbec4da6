// Saves versions of a library path and prints how long they took:
//   bench_versions <library folder> <path> <title> [<command> <title 2>]
// Prints "create_ms=<CreateVersion> total_ms=<open, save and close>". With a
// command, the same open service then runs it through the shell and saves
// a second version, as the running program does (its stat cache stays in
// memory), and also prints "second_create_ms=".
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/versions/errors.h"
#include "internal/versions/service.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  using Clock = std::chrono::steady_clock;
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s <library> <path> <title> [<command> <title 2>]\n", argv[0]);
    return 2;
  }
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto t0 = Clock::now();
  auto svc = versions::Service::Open(argv[1]);
  if (!svc) {
    std::fprintf(stderr, "open: %s\n", svc.error().message().c_str());
    return 1;
  }
  auto save = [&](const char* title) -> double {
    auto start = Clock::now();
    auto [result, st] = (*svc)->CreateVersion(argv[2], title);
    auto took = ms(Clock::now() - start);
    if (!st) {
      std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
      std::exit(1);
    }
    return took;
  };
  double first = save(argv[3]);
  double second = -1;
  if (argc == 6) {
    if (std::system(argv[4]) != 0) {
      std::fprintf(stderr, "command failed: %s\n", argv[4]);
      return 1;
    }
    second = save(argv[5]);
  }
  if (auto c = (*svc)->Close(); !c) {
    std::fprintf(stderr, "close: %s\n", c.error().message().c_str());
    return 1;
  }
  std::printf("create_ms=%.1f total_ms=%.1f", first, ms(Clock::now() - t0));
  if (second >= 0) std::printf(" second_create_ms=%.1f", second);
  std::printf("\n");
  return 0;
}
