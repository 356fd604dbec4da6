// JSON helpers that never throw: nlohmann throws on bad input, on wrong types
// and on invalid UTF-8 while dumping (Linux file names need not be UTF-8).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace quorvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; the failure says why in nlohmann's words.
Result<Json> parseJSON(std::string_view text);
Result<OrderedJson> parseOrderedJSON(std::string_view text);

// Compact (indent < 0) or indented text; invalid UTF-8 becomes U+FFFD.
std::string dumpJSON(const Json& value, int indent = -1);
std::string dumpJSON(const OrderedJson& value, int indent = -1);

// Go's %q: a double-quoted text with backslash escapes.
std::string quote(std::string_view s);

}  // namespace quorvel
