// Reading channel and archive addresses the way a general URL parser does:
// lenient about what it does not look at, strict about control characters,
// malformed escapes and ports, so a refusal carries the parser's reason.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::update {

struct URL {
  std::string scheme;  // lower case; "" for a relative address
  std::string host;    // host and port as written; "" when there is none
};

// The parts of `raw`, or `parse "<raw>": <reason>`.
Result<URL> parseURL(std::string_view raw);

// A non-empty address that parses, with the scheme http or https and a host.
bool validHTTPURL(std::string_view raw);

}  // namespace quorvel::update
