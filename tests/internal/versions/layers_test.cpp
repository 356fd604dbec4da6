// The version store's layers use only the layers below them: store/ knows
// nothing of history/ or sync/, history/ nothing of sync/, and neither
// reaches the whole service (service.h), which would bring every layer in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> forbiddenIncludes(const fs::path& folder, const std::vector<std::string>& banned) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.rfind("#include \"", 0) != 0) continue;
      for (const auto& b : banned)
        if (line.find("\"internal/versions/" + b) != std::string::npos)
          found.push_back(entry.path().filename().string() + ":" + std::to_string(number) + ": " + line);
    }
  }
  return found;
}

TEST(VersionLayers, EachLayerIncludesOnlyTheLayersBelowIt) {
  const fs::path root = fs::path(QUORVEL_SOURCE_DIR) / "internal" / "versions";
  struct Case {
    const char* folder;
    std::vector<std::string> banned;
  };
  const Case cases[] = {
      {"store", {"history/", "sync/", "service.h"}},
      {"history", {"sync/", "service.h"}},
  };
  for (const auto& c : cases) {
    auto found = forbiddenIncludes(root / c.folder, c.banned);
    std::string all;
    for (const auto& f : found) all += "\n  " + f;
    EXPECT_TRUE(found.empty()) << c.folder << "/ reaches above its layer:" << all;
  }
}

}  // namespace
