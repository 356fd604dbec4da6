/*
 * Builds the paths where each known browser could be, without checking that they exist. The
 * absolute folders of a PATH value are joined with the program names of a fixed table, and the
 * fixed install locations, prefixed with the root, follow them.
 */
#include "browser_linux.h"

#include "core/config.h"

namespace quorvel::app {

namespace {

struct BrowserPlaces {
  const char* name;
  std::vector<const char*> programs;   // names looked up along PATH
  std::vector<const char*> locations;  // where the vendor's package installs it
};

const std::vector<BrowserPlaces>& browserPlaces() {
  static const std::vector<BrowserPlaces> places = {
      {"edge", {"microsoft-edge", "microsoft-edge-stable"}, {"/opt/microsoft/msedge/msedge"}},
      {"chrome", {"google-chrome", "google-chrome-stable"}, {"/opt/google/chrome/chrome"}},
      {"chromium",
       {"chromium", "chromium-browser"},
       {"/usr/lib/chromium/chromium", "/snap/bin/chromium"}},
      {"brave", {"brave-browser", "brave"}, {"/opt/brave.com/brave/brave"}},
  };
  return places;
}

std::vector<std::string> absolutePathEntries(const std::string& pathList) {
  std::vector<std::string> dirs;
  size_t pos = 0;
  // The bound is <= so that the entry after a last colon is seen too. "/usr/bin/::bin:/" gives
  // "/usr/bin" and "".
  while (pos <= pathList.size()) {
    size_t colon = pathList.find(':', pos);
    if (colon == std::string::npos) colon = pathList.size();
    std::string dir = pathList.substr(pos, colon - pos);
    if (dir.starts_with("/")) {
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // "/" is kept as an empty string, so that joining gives "/chromium" and not "//chromium".
      dirs.push_back(dir == "/" ? std::string() : dir);
    }
    pos = colon + 1;
  }
  return dirs;
}

}  // namespace

std::vector<BrowserCandidate> browserCandidates(const std::string& pathList,
                                                const std::string& root) {
  const auto dirs = absolutePathEntries(pathList);
  std::vector<BrowserCandidate> out;
  for (const auto& place : browserPlaces()) {
    BrowserCandidate c{place.name, {}};
    // Names are the outer loop: google-chrome in a late folder comes before google-chrome-stable
    // in an early one.
    for (const char* program : place.programs)
      for (const auto& dir : dirs) c.paths.push_back(dir + "/" + program);
    for (const char* location : place.locations) c.paths.push_back(root + location);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<BrowserCandidate> browserCandidates() {
  return browserCandidates(config::get("PATH"));
}

}  // namespace quorvel::app
