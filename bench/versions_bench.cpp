// Saves versions of a library path and prints how long they took (a save
// that finds nothing changed counts too):
//   bench_versions <library folder> <path> <title> [<command> <title>]...
// Prints "create_ms=<CreateVersion> total_ms=<open, save and close>". With
// commands, the same open service then runs each through the shell and saves
// a version after it, as the running program does (its stat cache stays in
// memory), and also prints "next_ms=" with those versions' times, comma-
// separated.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/versions/errors.h"
#include "internal/versions/service.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  using Clock = std::chrono::steady_clock;
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s <library> <path> <title> [<command> <title>]...\n", argv[0]);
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
    // With nothing changed the check is the whole work: no version is made.
    if (!st && !is(st.error(), versions::kNothingNew)) {
      std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
      std::exit(1);
    }
    return took;
  };
  double first = save(argv[3]);
  std::string next;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::system(argv[i]) != 0) {
      std::fprintf(stderr, "command failed: %s\n", argv[i]);
      return 1;
    }
    char took[32];
    std::snprintf(took, sizeof took, "%s%.1f", next.empty() ? "" : ",", save(argv[i + 1]));
    next += took;
  }
  if (auto c = (*svc)->Close(); !c) {
    std::fprintf(stderr, "close: %s\n", c.error().message().c_str());
    return 1;
  }
  std::printf("create_ms=%.1f total_ms=%.1f", first, ms(Clock::now() - t0));
  if (!next.empty()) std::printf(" next_ms=%s", next.c_str());
  std::printf("\n");
  return 0;
}
