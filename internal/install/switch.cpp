// Switching the install root to another installed version, taking back a
// switch that has not been finished, and removing versions.
//
// Each unit's incoming copy is made and verified first. The unit in the
// install root is then hard-linked to its backup name and the copy renamed
// over it, so the unit (which may be this very program) is never missing:
// at every moment its name holds the old or the new file. Every step can be
// undone in reverse order; a crash leaves the switch anchor for the next
// start's boot handshake.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "internal/install/detail.h"
#include "internal/install/install.h"
#include "internal/update/version.h"

namespace quorvel::install {

using detail::baseName;
using detail::join;

namespace {

std::string backupTag(const std::string& running) {
  return update::ValidVersion(running) || running == "dev" ? running : "unknown";
}

}  // namespace

Status Service::putBack(const std::string& backup, const std::string& target) const {
  struct stat b {}, t {};
  if (::lstat(backup.c_str(), &b) == 0 && ::lstat(target.c_str(), &t) == 0) {
    // Still one file under two names (the switch stopped before the new
    // unit was placed): renaming would do nothing, the backup name goes.
    if (b.st_dev == t.st_dev && b.st_ino == t.st_ino) {
      if (::unlink(backup.c_str()) < 0) return fail(sysError(errno, "remove " + backup));
      return {};
    }
    // A rename replaces a file in one step, but not a folder.
    if (S_ISDIR(t.st_mode))
      if (auto st = removeAll(target); !st) return st;
  }
  return renameWithRetry(backup, target);
}

Result<std::function<Status()>> Service::swapRootLocked(const std::string& target,
                                                        const std::string& running) const {
  const std::string from = versionDir(target);
  if (auto units = payloadFiles(from); !units) return fail(wrapKind(kCorrupt, target));
  const std::string tag = backupTag(running);
  struct Backup {
    std::string target, old;
  };
  auto backups = std::make_shared<std::vector<Backup>>();
  auto incoming = std::make_shared<std::vector<std::string>>();
  std::function<Status()> undo = [this, backups, incoming]() -> Status {
    std::vector<Error> failures;
    for (auto it = backups->rbegin(); it != backups->rend(); ++it) {
      if (auto st = putBack(it->old, it->target); !st)
        failures.push_back(wrapf(st.error(), "откат {}: {}", baseName(it->target),
                                 st.error().message()));
    }
    for (const auto& path : *incoming) (void)removeAll(path);
    (void)syncDir(root_);
    if (failures.empty()) return {};
    return fail(joinErrors(failures));
  };
  auto failed = [&](const Error& err) -> Result<std::function<Status()>> {
    if (auto u = undo(); !u) return fail(joinErrors({err, u.error()}));
    return fail(err);
  };
  for (auto unitView : kPayloadUnits) {
    const std::string unit(unitView);
    const std::string dst = join(root_, unit);
    auto switchFailure = [&](const Error& e) {
      return failed(wrapf(e, "переключение {}: {}", unit, e.message()));
    };
    const std::string fresh = dst + ".new";
    (void)removeAll(fresh);
    incoming->push_back(fresh);
    Status st = step("copy", fresh);
    if (st) st = copyFileVerified(join(from, unit), fresh);
    if (!st) return failed(st.error());
    const std::string old = dst + ".old-" + tag;
    if (auto rm = removeAll(old); !rm)
      return failed(wrapf(rm.error(), "старый файл {}: {}", baseName(old), rm.error().message()));
    struct stat cur {};
    int e = detail::examine(dst, cur, false);
    if (e == 0) {
      st = step("backup", old);
      if (st && (S_ISDIR(cur.st_mode) || ::link(dst.c_str(), old.c_str()) != 0)) {
        // No hard links here (or a folder in the unit's place): move it
        // aside instead; the name is then empty until the copy is placed.
        st = renameWithRetry(dst, old);
      }
      if (!st) return switchFailure(st.error());
      backups->push_back({dst, old});
      (void)syncDir(root_);
    } else if (e != ENOENT) {
      Error err = sysError(e, "lstat " + dst);
      return failed(wrapf(err, "проверка {}: {}", unit, err.message()));
    }
    if (auto mv = renameWithRetry(fresh, dst, "place"); !mv) return switchFailure(mv.error());
  }
  (void)syncDir(root_);
  return undo;
}

Result<Service::Applied> Service::Apply(const std::string& v) {
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  if (auto st = EnsureStore(); !st) return fail(st.error());
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  const std::string running = opts_.running;
  if (v == RootVersion(running)) return Applied{v, v != running};

  struct stat st {};
  int e = detail::examine(versionDir(v), st, true);
  if (e == ENOENT || (e == 0 && !S_ISDIR(st.st_mode))) return fail(wrapKind(kNotInstalled, v));
  if (e != 0) {
    Error err = sysError(e, "stat " + versionDir(v));
    return fail(wrapf(err, "проверка версии {}: {}", v, err.message()));
  }
  if (auto units = payloadFiles(versionDir(v)); !units)
    return fail(wrapKind(kCorrupt, v + ": " + units.error().message()));
  if (auto saved = saveRunningLocked(running); !saved) return fail(saved.error());

  if (auto anchor = writeSwitchAnchor(v); !anchor) return fail(anchor.error());
  auto undo = swapRootLocked(v, running);
  if (!undo) {
    clearSwitchAnchor();
    return fail(undo.error());
  }
  auto undone = [&](const Error& err) -> Result<Applied> {
    Error out = err;
    if (auto u = (*undo)(); !u) out = joinErrors({err, u.error()});
    clearSwitchAnchor();
    return fail(out);
  };
  if (auto st2 = installEnvExample(v); !st2) return undone(st2.error());
  if (auto st2 = writePending(v); !st2) return undone(st2.error());
  clearSwitchAnchor();
  return Applied{v, v != running};
}

Result<bool> Service::RollbackPending(const std::string& v) {
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  if (auto st = EnsureStore(); !st) return fail(st.error());
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  auto rec = pending();
  if (!rec || rec->version != v) return false;
  for (auto unit : kPayloadUnits) {
    const std::string backup = newestOldBackup(unit);
    if (backup.empty()) continue;
    if (auto st = putBack(backup, rootPath(unit)); !st)
      return fail(wrapf(st.error(), "откат {}: {}", unit, st.error().message()));
  }
  clearPending();
  return true;
}

Status Service::Remove(const std::string& v, const std::string& running) {
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  if (auto st = EnsureStore(); !st) return st;
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  if (v == running) {
    Error e = wrapKind(kRootRemove, std::string(kRemoveRunning.text) + ": " + v);
    return fail(e.addKind(kRemoveRunning));
  }
  if (auto rec = pending(); rec && rec->version == v) {
    Error e = wrapKind(kRootRemove, std::string(kRemovePendingRoot.text) + ": " + v);
    return fail(e.addKind(kRemovePendingRoot));
  }
  if (!Installed(v)) return fail(wrapKind(kNotInstalled, v));
  if (auto st = removeAll(versionDir(v)); !st)
    return fail(wrapf(st.error(), "удаление версии {}: {}", v, st.error().message()));
  (void)syncDir(versionsDir());
  return {};
}

}  // namespace quorvel::install
