// Times in the stores' JSON files and listings: RFC 3339 text with the
// fraction of a second (up to nine digits, trailing zeros dropped).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-03-05T06:07:08.5Z"
std::string formatTimeUTC(TimePoint t);
// The same moment written in a zone east of UTC by `offsetMinutes`
// ("+03:00"; "Z" for offset 0).
std::string formatTimeOffset(TimePoint t, int offsetMinutes);
// Reads RFC 3339 text with any offset; none when it does not parse.
std::optional<TimePoint> parseTime(std::string_view text);
// The local zone's offset east of UTC at `t`, in minutes.
int localOffsetMinutes(TimePoint t);

}  // namespace quorvel
