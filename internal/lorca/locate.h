// Finding the Chromium-family browser the window driver starts.
#pragma once

#include <string>

namespace quorvel::lorca {

// LORCACHROME when it names something that exists; otherwise Chrome, then
// Chromium, then Edge, looked up along PATH and then in their usual install
// folders; "" when none is found.
std::string LocateChrome();

}  // namespace quorvel::lorca
