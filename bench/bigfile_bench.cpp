// One store operation on a library, for the large-file memory benchmark
// (bench/bigfile.sh), which measures the process's peak memory from outside:
//   bench_bigfile save <library> <path> <title>      a version of the path
//   bench_bigfile restore <library> <path> <n>       restores its n-th newest version
//   bench_bigfile repack <library>                   compacts the store
//   bench_bigfile idle <library>                     opens the store only
// Prints "ok" when the operation succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::string mode = argc > 2 ? argv[1] : "";
  auto svc = versions::Service::Open(argc > 2 ? argv[2] : ".");
  if (!svc) {
    std::fprintf(stderr, "open: %s\n", svc.error().message().c_str());
    return 1;
  }
  Status st;
  if (mode == "save" && argc == 5) {
    auto [result, saved] = (*svc)->CreateVersion(argv[3], argv[4]);
    if (!saved && !is(saved.error(), versions::kNothingNew)) st = saved;
  } else if (mode == "restore" && argc == 5) {
    auto list = (*svc)->ListVersions(argv[3], 1, 0);
    int n = std::atoi(argv[4]);
    if (!list || n < 1 || static_cast<size_t>(n) > list->size()) {
      std::fprintf(stderr, "no version %d\n", n);
      return 1;
    }
    st = (*svc)->Restore(argv[3], (*list)[static_cast<size_t>(n - 1)].Hash).second;
  } else if (mode == "repack" && argc == 3) {
    st = (*svc)->Housekeeping(Context::background(), true);
  } else if (mode != "idle" || argc != 3) {
    std::fprintf(stderr, "usage: %s save|restore|repack|idle <library> ...\n", argv[0]);
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), st.error().message().c_str());
    return 1;
  }
  if (auto c = (*svc)->Close(); !c) {
    std::fprintf(stderr, "close: %s\n", c.error().message().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
