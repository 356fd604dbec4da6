/*
 * Turns system-clock times into RFC 3339 text and back without asking for the local zone. Writing
 * shifts the seconds by the offset and lets gmtime_r split them; reading checks fixed positions,
 * counts days by calendar arithmetic and subtracts the offset. Only the last function consults the
 * local zone, and its result can serve as the offset for writing.
 */
#include "core/timefmt.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace quorvel {

namespace {

// Counts days from 1970-01-01 with years that start in March, so the leap day falls last. For
// 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 -
// 719468 gives 0.
int64_t timefmtDaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool timefmtNum(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  // from_chars alone would accept a minus sign or stop early at a letter, so digits are required
  // first.
  for (size_t i = pos; i < pos + len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return r.ec == std::errc();
}

}  // namespace

std::string formatTimeOffset(TimePoint t, int offsetMinutes) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s becomes second -1
  // with fraction 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t shifted = static_cast<std::time_t>(secs + int64_t{offsetMinutes} * 60);
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offsetMinutes == 0) return out + "Z";
  int off = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return out + fmt::format("{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

std::string formatTimeUTC(TimePoint t) { return formatTimeOffset(t, 0); }

std::optional<TimePoint> parseTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest form, whole seconds and a Z; testing the size first keeps
  // the fixed indexes in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!timefmtNum(s, 0, 4, y) || !timefmtNum(s, 5, 2, mo) || !timefmtNum(s, 8, 2, d) || !timefmtNum(s, 11, 2, h) ||
      !timefmtNum(s, 14, 2, mi) || !timefmtNum(s, 17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, not rounded.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: .5 has one digit and is multiplied by ten eight times.
    for (int k = digits; k < 9; ++k) frac *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!timefmtNum(s, i + 1, 2, oh) || !timefmtNum(s, i + 4, 2, om)) return std::nullopt;
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = timefmtDaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + sec - int64_t{offset} * 60;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(frac)));
}

int localOffsetMinutes(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace quorvel
