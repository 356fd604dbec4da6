/*
 * Checks dotted version names and orders them numerically. eachGroup does the splitting for both
 * readings: ValidVersion tests each group as plain digits, while versionComponents reads each as
 * an int64_t through readGroup, and CompareVersions walks two such lists. A name that ValidVersion
 * accepts also parses in versionComponents, since its at most 16 digits stay far below the int64_t
 * limit.
 */
#include "internal/update/version.h"

#include <charconv>
#include <limits>

#include "core/json.h"

namespace quorvel::update {

namespace {

constexpr size_t kMaxVersionBytes = 16;

bool allDigits(std::string_view s) {
  // Refusing the empty group is what rejects "1..2", "1." and a lone sign.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Calls fn for every dot-separated group, empty groups included.
template <class Fn>
bool eachGroup(std::string_view name, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view group = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!fn(group)) return false;
    // Tested after fn so that the last group, even the empty one after a trailing dot, is still
    // visited: "2." gives "2" and "".
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

enum class GroupRead { kOk, kNotNumber, kNegative };

// Reads a signed 64-bit decimal with an optional leading sign, the way a
// general integer reader does; below zero is reported apart ("-0" is 0).
GroupRead readGroup(std::string_view g, int64_t& out) {
  bool negative = false;
  if (!g.empty() && (g[0] == '+' || g[0] == '-')) {
    negative = g[0] == '-';
    g.remove_prefix(1);
  }
  if (!allDigits(g)) return GroupRead::kNotNumber;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(g.data(), g.data() + g.size(), magnitude);
  // An overflow of uint64_t sets ec, so a number too large to hold counts as not a number.
  if (ec != std::errc() || ptr != g.data() + g.size()) return GroupRead::kNotNumber;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return GroupRead::kNotNumber;
    out = static_cast<int64_t>(magnitude);
    return GroupRead::kOk;
  }
  // kMax + 1 is 2^63, the magnitude of the lowest int64_t: "-9223372036854775808" is reported as
  // negative, one lower as not a number.
  if (magnitude > kMax + 1) return GroupRead::kNotNumber;
  if (magnitude != 0) return GroupRead::kNegative;
  out = 0;
  return GroupRead::kOk;
}

}  // namespace

bool ValidVersion(std::string_view name) {
  if (name.empty() || name.size() > kMaxVersionBytes) return false;
  return eachGroup(name, [](std::string_view g) { return allDigits(g); });
}

Result<std::vector<int64_t>> versionComponents(std::string_view name) {
  std::vector<int64_t> out;
  Error err;
  bool ok = eachGroup(name, [&](std::string_view g) {
    int64_t v = 0;
    switch (readGroup(g, v)) {
      case GroupRead::kOk:
        out.push_back(v);
        return true;
      case GroupRead::kNotNumber:
        err = errorf("update: version {}: component {} is not a number", quote(name), quote(g));
        return false;
      case GroupRead::kNegative:
        err = errorf("update: version {}: component {} is negative", quote(name), quote(g));
        return false;
    }
    return false;
  });
  if (!ok) return fail(std::move(err));
  return out;
}

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto ca = versionComponents(a);
  if (!ca) return fail(ca.error());
  auto cb = versionComponents(b);
  if (!cb) return fail(cb.error());
  size_t n = std::max(ca->size(), cb->size());
  for (size_t i = 0; i < n; ++i) {
    // Padding with 0 makes "2.2" equal to "2.2.0"; "2.10" is newer than "2.9" because 10 > 9.
    int64_t x = i < ca->size() ? (*ca)[i] : 0;
    int64_t y = i < cb->size() ? (*cb)[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace quorvel::update
