// The -browser value turned into a browser executable, over a made-up file
// system: PATH folders and install locations under a temporary root.
#include <gtest/gtest.h>

#include <filesystem>

#include "browser_gui.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

TEST(BrowserChoice, Candidates) {
  auto cs = app::browserCandidates("/a:relative::/b/", "/root");
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].name, "edge");
  EXPECT_EQ(cs[1].name, "chrome");
  EXPECT_EQ(cs[2].name, "chromium");
  EXPECT_EQ(cs[3].name, "brave");
  // Program names along the absolute PATH entries, then the install folders.
  EXPECT_EQ(cs[1].paths, (std::vector<std::string>{"/a/google-chrome", "/b/google-chrome",
                                                   "/a/google-chrome-stable",
                                                   "/b/google-chrome-stable",
                                                   "/root/opt/google/chrome/chrome"}));
}

TEST(BrowserChoice, ResolveBrowser) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;  // files under the temporary root
    std::string value;
    std::string want;  // relative to the root; "" for nothing
  } cases[] = {
      {"auto: edge before chrome",
       {"bin2/google-chrome", "opt/microsoft/msedge/msedge"}, "", "opt/microsoft/msedge/msedge"},
      {"auto: brave alone", {"bin1/brave"}, "", "bin1/brave"},
      {"auto: nothing installed", {}, "", ""},
      {"name in any letter case: first existing path",
       {"bin2/google-chrome", "bin1/google-chrome-stable", "opt/google/chrome/chrome"}, "CHROME",
       "bin2/google-chrome"},
      {"PATH order decides", {"bin1/chromium", "bin2/chromium"}, "Chromium", "bin1/chromium"},
      {"install folder", {"usr/lib/chromium/chromium"}, "chromium", "usr/lib/chromium/chromium"},
      {"named browser not installed", {"bin1/chromium"}, "brave", ""},
      {"a folder is not a browser", {"bin1/google-chrome/x", "bin2/google-chrome"}, "chrome",
       "bin2/google-chrome"},
      {"unknown name", {"bin1/firefox", "bin1/chromium"}, "firefox", ""},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.installed) writeText(root / f, "");
    auto cs = app::browserCandidates((root / "bin1") + ":rel:" + (root / "bin2"), root.path());
    auto got = app::resolveBrowser(c.value, cs);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<nothing>"), root / c.want) << c.name;
    }
  }

  // A value naming an existing file is the executable itself.
  TempDir root;
  writeText(root / "my browser/run", "");
  auto cs = app::browserCandidates(root / "bin1", root.path());
  EXPECT_EQ(app::resolveBrowser(root / "my browser/run", cs).value_or(""), root / "my browser/run");
  EXPECT_FALSE(app::resolveBrowser(root / "my browser", cs).has_value());
  EXPECT_FALSE(app::resolveBrowser(root / "missing", cs).has_value());
}

}  // namespace
}  // namespace quorvel::testing
