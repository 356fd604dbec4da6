#include "internal/lorca/locate.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/config.h"

namespace quorvel::lorca {

namespace {

// Anything but "does not exist" counts: the start then reports the real
// problem (permissions, a folder) instead of silently trying another browser.
bool locateInspectable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

std::string LocateChrome() {
  if (auto chosen = config::get("LORCACHROME"); !chosen.empty()) {
    struct stat st;
    if (::stat(chosen.c_str(), &st) == 0) return chosen;
  }
  std::vector<std::string> paths;
  const std::string pathList = config::get("PATH");
  for (const char* program : {"google-chrome", "google-chrome-stable", "chromium",
                              "chromium-browser", "microsoft-edge", "microsoft-edge-stable"}) {
    size_t pos = 0;
    while (pos <= pathList.size()) {
      size_t colon = pathList.find(':', pos);
      if (colon == std::string::npos) colon = pathList.size();
      std::string dir = pathList.substr(pos, colon - pos);
      // Relative entries would pick a program up from the working directory.
      if (dir.starts_with("/")) paths.push_back(dir + "/" + program);
      pos = colon + 1;
    }
  }
  for (const char* location :
       {"/opt/google/chrome/chrome", "/usr/lib/chromium/chromium", "/opt/microsoft/msedge/msedge"})
    paths.push_back(location);
  for (const auto& p : paths)
    if (locateInspectable(p)) return p;
  return {};
}

}  // namespace quorvel::lorca
