/*
 * Turns a browser setting into one executable path by checking which of the given paths exist on
 * disk. An empty value goes through the candidates in list order, an existing file wins over a
 * candidate of the same name, and a name match settles on that candidate alone.
 */
#include "browser_gui.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace quorvel::app {

namespace {

// stat follows symbolic links, so a link to a program counts and a dangling link does not; an
// empty path fails before the call.
bool browserIsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool browserNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (browserIsFile(p)) return p;
  return std::nullopt;
}

std::optional<std::string> findChromium(const std::vector<BrowserCandidate>& candidates) {
  for (const auto& c : candidates)
    if (auto p = firstExisting(c.paths)) return p;
  return std::nullopt;
}

std::optional<std::string> resolveBrowser(const std::string& value,
                                          const std::vector<BrowserCandidate>& candidates) {
  if (value.empty()) return findChromium(candidates);
  if (browserIsFile(value)) return value;
  for (const auto& c : candidates)
    if (browserNameEquals(c.name, value)) return firstExisting(c.paths);
  return std::nullopt;
}

std::optional<std::string> resolveBrowser(const std::string& value) {
  return resolveBrowser(value, browserCandidates());
}

}  // namespace quorvel::app
