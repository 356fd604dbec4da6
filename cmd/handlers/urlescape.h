// Percent-escaping for the addresses handlers give out and the link forms
// they look for in documents.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::handlers {

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

// Escaping of one URL path segment: letters, digits and "-._~$&+:=@" stay,
// every other byte (the space and "/" included) becomes "%XX".
std::string pathSegmentEscape(std::string_view s);

}  // namespace quorvel::handlers
