// Where the Chromium-family browsers live on Linux: each browser's program
// names looked up along PATH, then the folders its packages install into.
#pragma once

#include <string>
#include <vector>

namespace quorvel::app {

struct BrowserCandidate {
  std::string name;                // "edge", "chrome", "chromium", "brave"
  std::vector<std::string> paths;  // executable paths to try, in order
};

// The four candidates, always in the order edge, chrome, chromium, brave.
// `pathList` is a PATH value (only absolute entries count: a browser is never
// picked up from the working directory); `root` is put in front of the fixed
// install locations (empty in the program, a temporary folder in tests).
std::vector<BrowserCandidate> browserCandidates(const std::string& pathList,
                                                const std::string& root = "");
// The same for the program's PATH.
std::vector<BrowserCandidate> browserCandidates();

}  // namespace quorvel::app
