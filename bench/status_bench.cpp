// Change status and history listings of a library, timed inside one process:
//   bench_status status <library> <runs>        cold_ms= warm_ms= changes=
//   bench_status history <library> <path> <runs> list_ms= versions=
//   bench_status ref <path>                      the path's full branch name
// "cold" is the first call of a freshly opened store (the stat cache is read
// from disk); "warm" the median of the following runs, as in the running
// program, whose store stays open (with 0 runs, the cold call's). The
// history's list_ms is the same median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/versions/store/branch.h"
#include "internal/versions/service.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  using Clock = std::chrono::steady_clock;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ref" && argc == 3) {
    auto b = versions::refName(argv[2]);
    if (!b) return 1;
    std::printf("%s%s\n", std::string(versions::kBranchRefPrefix).c_str(), b->c_str());
    return 0;
  }
  bool status = mode == "status" && argc == 4;
  bool history = mode == "history" && argc == 5;
  if (!status && !history) {
    std::fprintf(stderr, "usage: %s status <library> <runs> | history <library> <path> <runs> | ref <path>\n", argv[0]);
    return 2;
  }
  auto svc = versions::Service::Open(argv[2]);
  if (!svc) {
    std::fprintf(stderr, "open: %s\n", svc.error().message().c_str());
    return 1;
  }
  int runs = std::atoi(argv[status ? 3 : 4]);
  double cold = 0;
  std::vector<double> following;
  size_t count = 0;
  for (int i = 0; i <= runs; ++i) {
    auto start = Clock::now();
    if (status) {
      auto st = (*svc)->ChangeStatus();
      if (!st) {
        std::fprintf(stderr, "status: %s\n", st.error().message().c_str());
        return 1;
      }
      count = 0;
      for (const auto& p : *st) count += p.Changes.size();
    } else {
      auto v = (*svc)->ListVersions(argv[3], 1, 0);
      if (!v) {
        std::fprintf(stderr, "list: %s\n", v.error().message().c_str());
        return 1;
      }
      count = v->size();
    }
    double took = ms(Clock::now() - start);
    if (i == 0)
      cold = took;
    else
      following.push_back(took);
  }
  double warm = cold;
  if (!following.empty()) {
    std::sort(following.begin(), following.end());
    size_t m = following.size();
    warm = m % 2 ? following[m / 2] : (following[m / 2 - 1] + following[m / 2]) / 2;
  }
  (void)(*svc)->Close();
  if (status)
    std::printf("cold_ms=%.1f warm_ms=%.1f changes=%zu\n", cold, warm, count);
  else
    std::printf("list_ms=%.1f versions=%zu\n", warm, count);
  return 0;
}
