// The running program's autosave loop makes automatic versions of the
// chosen books of the open library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_library.h"
#include "internal/versions/service.h"
#include "tests/support/process.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(LibraryAutosave, TheRunningProgramSavesChosenBooks) {
  TempDir a;
  const std::string root = a / "lib";
  std::filesystem::create_directories(root + "/book");
  std::ofstream(root + "/book/a.md") << "one";
  {
    // This service lives in its own block and is closed before the runtime opens the same library
    // root.
    auto svc = versions::Service::Open(root);
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->Watch("book"));
    ASSERT_TRUE((*svc)->CreateVersion("book", "first").second);
    ASSERT_TRUE((*svc)->SetAutosaveSettings(true, 10, 0, {"book"}, false, {}));
    (void)(*svc)->Close();
  }
  // The text now differs from what version "first" holds, so the loop has a change to save.
  std::ofstream(root + "/book/a.md") << "one and two";

  setLibraryLoopWork(defaultLibraryLoopWork());
  // The two six-hour periods cannot elapse within the 30-second wait below; only the 20 ms one
  // can.
  setLibraryLoopTiming({std::chrono::hours(6), std::chrono::hours(6), std::chrono::milliseconds(20)});
  LibraryRuntime rt;
  ASSERT_TRUE(rt.Start(root));
  // Each look at the clock finds an hour gone by.
  auto hours = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::system_clock::now();
  // The lambda shares ownership of the counter, which is atomic because the loop may read the
  // clock from another thread. The first look gives start + 1 h, the second start + 2 h.
  rt.service()->setAutosaveClockForTest([hours, start] { return start + std::chrono::hours(++*hours); });
  std::vector<versions::Version> versions;
  // Ends at the second version; on a time-out the last list read fails the size check below.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    auto v = rt.service()->ListVersions("book", 1, 0);
    ASSERT_TRUE(v);
    versions = *v;
    if (versions.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  rt.Stop();
  setLibraryLoopTiming({});
  ASSERT_EQ(versions.size(), 2u);
  // Index 0 is the newer version, since "first" was made by hand; rfind from position 0 tests only
  // the title's prefix.
  EXPECT_EQ(versions[0].Title.rfind("Автосохранение, ", 0), 0u) << versions[0].Title;
}

}  // namespace
}  // namespace quorvel::app
