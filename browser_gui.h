// The browser for the desktop window: the -browser value (a name or a path)
// turned into a browser executable, or the first installed one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser_linux.h"

namespace quorvel::app {

// Empty value: the first installed candidate. A value naming an existing file
// is that executable. Otherwise a candidate's name in any letter case gives
// its first existing path. Anything else gives nothing.
std::optional<std::string> resolveBrowser(const std::string& value,
                                          const std::vector<BrowserCandidate>& candidates);
std::optional<std::string> resolveBrowser(const std::string& value);

// The first existing path of the candidates, in their order.
std::optional<std::string> findChromium(const std::vector<BrowserCandidate>& candidates);

// The first path that exists and is not a folder.
std::optional<std::string> firstExisting(const std::vector<std::string>& paths);

}  // namespace quorvel::app
