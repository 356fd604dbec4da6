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

// The deepest nesting of arrays and objects a parse accepts. Nothing this
// program reads or is sent comes near it; a value nested thousands deep would
// end the process in nlohmann's recursive copy, comparison or dump.
inline constexpr int kMaxJSONDepth = 32;

// A text whose arrays and objects are nested deeper than the parse accepts.
extern const ErrorKind kJSONTooDeep;  // "JSON nested too deeply"

// Scans `text` once, without recursion, and fails with kJSONTooDeep when an
// array or object opens more than `maxDepth` levels deep. Brackets inside
// strings do not count. Says nothing else about the text's validity.
Status checkJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

// Parses text no deeper than `maxDepth` (checkJSONDepth first, so a deep
// text is never built); the failure says why in nlohmann's words.
Result<Json> parseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
Result<OrderedJson> parseOrderedJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

// Compact (indent < 0) or indented text; invalid UTF-8 becomes U+FFFD.
std::string dumpJSON(const Json& value, int indent = -1);
std::string dumpJSON(const OrderedJson& value, int indent = -1);

// Go's %q: a double-quoted text with backslash escapes.
std::string quote(std::string_view s);

}  // namespace quorvel
