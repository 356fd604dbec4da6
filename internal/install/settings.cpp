// Settings snapshots: a rollback point carries the install root's .env as it
// was when the point was saved, and a restore puts it back, keeping the
// current file's port and library folder and a backup of the current file.
// .env holds the users' service tokens, so every copy of it is written for
// its owner alone.
#include <sys/stat.h>

#include <cerrno>

#include "core/dotenv.h"
#include "core/files.h"
#include "internal/install/detail.h"
#include "internal/install/install.h"
#include "internal/update/version.h"

namespace quorvel::install {

using detail::join;

namespace {

constexpr std::string_view kProtectedKeys[] = {"PORT", "DOCUMENTS_DIR"};

// Owner bits only; an owner without any bit gets read and write.
unsigned ownerOnly(unsigned mode) {
  unsigned m = mode & 0700;
  return m ? m : 0600;
}

}  // namespace

Status copyEnvSnapshot(const std::string& root, const std::string& dir) {
  auto data = readFile(join(root, kEnvName));
  if (!data) {
    if (data.error().sysErrno() == ENOENT) return {};
    return fail(wrap(data.error(), "снимок настроек"));
  }
  if (auto st = detail::writeFileSynced(join(dir, kEnvSnapshotName), *data, 0600); !st)
    return fail(wrap(st.error(), "снимок настроек"));
  return {};
}

Status Service::installEnvExample(const std::string& v) const {
  auto data = readFile(join(versionDir(v), kEnvExampleName));
  if (!data) {
    if (data.error().sysErrno() == ENOENT) return {};
    return fail(wrapf(data.error(), "{} версии {}: {}", kEnvExampleName, v, data.error().message()));
  }
  const std::string target = rootPath(kEnvExampleName);
  Status st = step(kEnvExampleName, target);
  if (st) st = writeFileAtomic(target, *data, 0644);
  if (!st) return fail(wrapf(st.error(), "{}: {}", kEnvExampleName, st.error().message()));
  return {};
}

std::string envKeyName(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  line.remove_prefix(i);
  if (line.starts_with("export") && line.size() > 6 && blank(line[6])) {
    line.remove_prefix(6);
    i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    line.remove_prefix(i);
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  std::string_view key = line.substr(0, eq);
  return std::string(detail::trimSpace(key));
}

std::string mergeProtectedEnv(std::string_view snapshot, std::string_view current) {
  auto protectedIndex = [](const std::string& key) -> int {
    for (size_t i = 0; i < std::size(kProtectedKeys); ++i)
      if (key == kProtectedKeys[i]) return static_cast<int>(i);
    return -1;
  };
  std::optional<dotenv::Line> kept[std::size(kProtectedKeys)];
  for (auto& line : dotenv::splitLines(current)) {
    int k = protectedIndex(envKeyName(line.text));
    if (k >= 0 && !kept[k]) kept[k] = line;
  }
  std::string out;
  for (auto& line : dotenv::splitLines(snapshot)) {
    if (protectedIndex(envKeyName(line.text)) >= 0) continue;
    out += line.text;
    out += line.nl;
  }
  for (auto& line : kept) {
    if (!line) continue;
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += line->text;
    out += line->nl.empty() ? "\n" : line->nl;
  }
  return out;
}

Status Service::RestoreConfig(const std::string& v) {
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  if (auto st = EnsureStore(); !st) return st;
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  auto snapshot = readFile(join(versionDir(v), kEnvSnapshotName));
  if (!snapshot) {
    int e = snapshot.error().sysErrno();
    if (e == ENOENT || e == ENOTDIR) return fail(wrapKind(kNoSnapshot, v));
    return fail(wrapf(snapshot.error(), "снимок настроек версии {}: {}", v,
                      snapshot.error().message()));
  }
  const std::string env = rootPath(kEnvName);
  std::string current;
  unsigned perm = 0600;
  struct stat st {};
  int e = detail::examine(env, st, true);
  if (e == 0) {
    perm = ownerOnly(st.st_mode);
    auto data = readFile(env);
    if (!data) return fail(wrap(data.error(), "бэкап настроек"));
    current = std::move(*data);
    if (auto w = writeFileAtomic(uniqueStamped(root_, ".env.bak-"), current, perm); !w)
      return fail(wrap(w.error(), "бэкап настроек"));
  } else if (e != ENOENT) {
    // Only a missing .env may be written without a backup: one that exists
    // but cannot be looked at would be lost.
    return fail(wrap(sysError(e, "stat " + env), "бэкап настроек"));
  }
  if (auto w = writeFileAtomic(env, mergeProtectedEnv(*snapshot, current), perm); !w)
    return fail(wrap(w.error(), "запись настроек"));
  return {};
}

}  // namespace quorvel::install
