// The records a switch of the install root leaves for the next starts
// (pending-root.json and switch-in-progress.json) and the file steps every
// writer of the install root shares: the atomic write, the rename with
// retries, the rename that never replaces and the date-stamped free name.
#include <fcntl.h>  // AT_FDCWD
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/timefmt.h"
#include "internal/install/detail.h"
#include "internal/install/install.h"
#include "internal/update/version.h"

namespace quorvel::install {

using detail::baseName;
using detail::join;

namespace {

// A read failure and a parse failure both come back as errors. The two readers below treat either
// one as "no record".
Result<OrderedJson> readJSONFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return parseOrderedJSON(*text);
}

}  // namespace

// The data goes to a hidden temporary file that is then renamed over the target. For
// pending-root.json the temporary name starts with ".pending-root.json.tmp-" and ends in a random
// decimal number.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perm) {
  const std::string base = baseName(path);
  const std::string prefix = "." + base + ".tmp-";
  ReplaceOptions opts;
  opts.tmpPrefix = prefix;
  opts.mode = perm;
  opts.tmpSuffix = []() -> Result<std::string> {
    auto hex = randomHex(8);
    if (!hex) return fail(hex.error());
    // Rewrites the random hex text in decimal, as "ff" would become "255".
    return std::to_string(std::stoull(*hex, nullptr, 16));
  };
  // Captures base by reference, which holds because opts is used only before this function
  // returns.
  opts.rename = [&base](const std::string& tmp, const std::string& target) -> Status {
    if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
    Error e = sysError(errno, "rename " + tmp + " " + target);
    return fail(wrapf(e, "запись {}: {}", base, e.message()));
  };
  return replaceFileAtomic(path, data, opts);
}

Status Service::renameWithRetry(const std::string& from, const std::string& to,
                                std::string_view stepName) const {
  // At least one attempt is made even when the option is zero or negative. Three attempts wait
  // twice, since the first has no pause before it.
  const int attempts = std::max(1, opts_.renameAttempts);
  Error last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(opts_.renameWait);
    // The step runs again before each attempt, and its failure uses up that attempt without a
    // rename. Only the last attempt's error is returned.
    Status st = stepName.empty() ? Status{} : step(stepName, to);
    if (st && ::rename(from.c_str(), to.c_str()) == 0) return {};
    last = st ? sysError(errno, "rename " + from + " " + to) : st.error();
  }
  return fail(last);
}

// An occupied target is reported as EEXIST on both paths, so callers need not know whether the
// file system supports the flag.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system that cannot refuse a replacement itself: look first.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) e = EEXIST;
    else if (::rename(from.c_str(), to.c_str()) == 0) return {};
    else e = errno;
  }
  return fail(sysError(e, "rename " + from + " " + to));
}

// A path that does not exist counts as removed, so clean-up code can call this without looking
// first.
Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(sysError(ec.value(), "remove " + path));
  return {};
}

// Builds the name from the UTC time to the second; a second request within that second gets "-2"
// appended, then "-3". The name is only found, not reserved, so the caller has to create it.
std::string uniqueStamped(const std::string& folder, std::string_view prefix) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = join(folder, std::string(prefix) + stamp);
  std::string candidate = base;
  for (int n = 1; n <= 1000; ++n) {
    candidate = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat st {};
    // lstat does not follow links, so a dangling link also counts as a taken name.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return candidate;
}

// --- pending-root.json -------------------------------------------------------

std::optional<PendingRoot> Service::pending() const {
  // A missing, unreadable or malformed file gives the same answer as no record, so callers cannot
  // tell these cases apart.
  auto json = readJSONFile(rootPath(kPendingName));
  if (!json || !json->is_object()) return std::nullopt;
  auto version = json->find("version");
  auto applied = json->find("appliedAt");
  auto confirmed = json->find("confirmed");
  if (version == json->end() || !version->is_string()) return std::nullopt;
  PendingRoot rec;
  rec.version = version->get<std::string>();
  if (!update::ValidVersion(rec.version)) return std::nullopt;
  // A missing or null optional field keeps its default, but one of the wrong type, or a time that
  // does not parse, rejects the whole record.
  if (applied != json->end() && !applied->is_null()) {
    if (!applied->is_string()) return std::nullopt;
    rec.appliedAt = applied->get<std::string>();
    if (!parseTime(rec.appliedAt)) return std::nullopt;
  }
  if (confirmed != json->end() && !confirmed->is_null()) {
    if (!confirmed->is_boolean()) return std::nullopt;
    rec.confirmed = confirmed->get<bool>();
  }
  return rec;
}

namespace {

std::string encodePending(const PendingRoot& rec) {
  OrderedJson j;
  j["version"] = rec.version;
  j["appliedAt"] = rec.appliedAt.empty() ? formatTimeUTC({}) : rec.appliedAt;
  // Written only when true; the reader leaves the field at its default when it is absent.
  if (rec.confirmed) j["confirmed"] = true;
  return detail::indentedJSON(j);
}

}  // namespace

// Replaces an earlier record with an unconfirmed one stamped with the current time. The step runs
// first, and if it fails the old file stays untouched.
Status Service::writePending(const std::string& v) const {
  PendingRoot rec{v, formatTimeUTC(std::chrono::system_clock::now()), false};
  Status st = step(kPendingName, rootPath(kPendingName));
  if (st) st = writeFileAtomic(rootPath(kPendingName), encodePending(rec), 0644);
  if (!st) return fail(wrapf(st.error(), "pending-root.json: {}", st.error().message()));
  return {};
}

Status Service::markPendingConfirmed(const PendingRoot& record) const {
  // Working on a copy keeps the version and the original appliedAt, so confirming does not restart
  // the record's time.
  PendingRoot rec = record;
  rec.confirmed = true;
  if (auto st = writeFileAtomic(rootPath(kPendingName), encodePending(rec), 0644); !st)
    return fail(wrapf(st.error(), "pending-root.json: {}", st.error().message()));
  return {};
}

void Service::clearPending() const {
  (void)::unlink(rootPath(kPendingName).c_str());
  (void)syncDir(root_);
}

// --- switch-in-progress.json -------------------------------------------------

Status Service::writeSwitchAnchor(const std::string& to) const {
  // Stores the target version together with the unit names, so a later start reads the list from
  // the file itself.
  OrderedJson j;
  j["to"] = to;
  j["units"] = OrderedJson::array();
  for (auto u : kPayloadUnits) j["units"].push_back(std::string(u));
  if (auto st = writeFileAtomic(rootPath(kAnchorName), detail::indentedJSON(j), 0644); !st)
    return fail(wrapf(st.error(), "{}: {}", kAnchorName, st.error().message()));
  return {};
}

std::optional<SwitchAnchor> Service::switchAnchor() const {
  auto json = readJSONFile(rootPath(kAnchorName));
  if (!json || !json->is_object()) return std::nullopt;
  SwitchAnchor a;
  // Either field may be absent, so a returned anchor can have an empty target or no units. A wrong
  // type, even in a single unit, discards the anchor.
  if (auto to = json->find("to"); to != json->end() && !to->is_null()) {
    if (!to->is_string()) return std::nullopt;
    a.to = to->get<std::string>();
  }
  if (auto units = json->find("units"); units != json->end() && !units->is_null()) {
    if (!units->is_array()) return std::nullopt;
    for (const auto& u : *units) {
      if (!u.is_string()) return std::nullopt;
      a.units.push_back(u.get<std::string>());
    }
  }
  return a;
}

void Service::clearSwitchAnchor() const {
  (void)::unlink(rootPath(kAnchorName).c_str());
  (void)syncDir(root_);
}

Status Service::RecordRoot(const std::string& v) {
  if (v == "dev") return {};
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  if (auto st = EnsureStore(); !st) return st;
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  // An existing record is kept, whatever version it names, so its confirmed flag is not reset. The
  // check and the write happen under one lock.
  if (pending()) return {};
  return writePending(v);
}

}  // namespace quorvel::install
