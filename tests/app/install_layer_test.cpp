// Whether an install root can take updates: it must be writable and carry
// the marker that start-up writes beside a built program.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_install.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

TEST(InstallLayer, InstallableOnlyInAWritableMarkedRoot) {
  const std::string fromSource = "запуск из исходных файлов: обновления доступны только собранной программе";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    bool ok;
    bool reasonNamesRoot;
  } cases[] = {
      {"marked", [](const std::string& r) { writeText(r + "/.install-root", "x"); }, true, false},
      {"no marker", [](const std::string&) {}, false, false},
      {"marker is a folder", [](const std::string& r) { fs::create_directory(r + "/.install-root"); }, false, false},
      {"marker is a link", [](const std::string& r) {
         writeText(r + "/elsewhere", "x");
         fs::create_symlink(r + "/elsewhere", r + "/.install-root");
       }, false, false},
      // A folder that cannot be written to (tests may run as root, who writes
      // anywhere, so it is one that is not there at all).
      {"not writable", [](const std::string& r) { fs::remove_all(r); }, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    auto [ok, reason] = app::installableAt(dir.path());
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) EXPECT_EQ(reason, "") << c.name;
    else if (c.reasonNamesRoot) EXPECT_EQ(reason, "папка приложения недоступна для записи: " + dir.path()) << c.name;
    else EXPECT_EQ(reason, fromSource) << c.name;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir.path(), ec))
      EXPECT_EQ(e.path().filename().string().find(".install-write-probe-"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::testing
