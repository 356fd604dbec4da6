// The boot handshake: every start, before the install endpoints exist,
// confirms a switch at the new version's first start, finishes it at the
// second, rolls back a switch that was interrupted and repairs an install
// root whose units were lost.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/files.h"
#include "internal/install/detail.h"
#include "internal/install/install.h"

namespace quorvel::install {

using detail::join;

namespace {

bool isPayloadUnit(std::string_view name) {
  return std::find(kPayloadUnits.begin(), kPayloadUnits.end(), name) != kPayloadUnits.end();
}

bool regularFileWithBytes(const std::string& path) {
  struct stat st {};
  return detail::examine(path, st, true) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string Service::HandshakeNotice() const {
  std::lock_guard lock(noticeMu_);
  return notice_;
}

void Service::setNotice(std::string text) {
  std::lock_guard lock(noticeMu_);
  notice_ = std::move(text);
}

std::string Service::newestOldBackup(std::string_view unit) const {
  auto names = sortedDirNames(root_);
  if (!names) return {};
  const std::string prefix = std::string(unit) + ".old-";
  std::string best;
  struct timespec bestTime {};
  for (const auto& name : *names) {
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (detail::examine(join(root_, name), st, false) != 0) continue;
    const auto& t = st.st_mtim;
    if (best.empty() || t.tv_sec > bestTime.tv_sec ||
        (t.tv_sec == bestTime.tv_sec && t.tv_nsec > bestTime.tv_nsec)) {
      best = name;
      bestTime = t;
    }
  }
  return best.empty() ? std::string() : join(root_, best);
}

bool Service::BootHandshake(const std::string& running) {
  (void)EnsureStore();
  auto first = pending();
  bool answer = first && first->version != running;
  tryWithLock([&]() -> Status {
    auto rec = pending();
    if (rec) {
      clearSwitchAnchor();
      if (rec->version != running) {
        answer = true;
        return {};
      }
      if (!rec->confirmed) {
        if (auto st = markPendingConfirmed(*rec); !st) {
          setNotice("Не удалось подтвердить завершение установки: " + st.error().message());
          return st;
        }
        return {};
      }
      clearPending();
      removeOldBackups();
      sweepScratch(opts_.scratchAge);
      sweepRootScratch(opts_.scratchAge);
      return {};
    }
    if (auto anchor = switchAnchor()) {
      recoverInterruptedSwitch(*anchor);
      return {};
    }
    restoreIncompleteRoot();
    return {};
  });
  return answer;
}

void Service::recoverInterruptedSwitch(const SwitchAnchor& anchor) {
  // The anchor is a file anyone could have written: only our own unit names
  // are ever replaced in the install root, whatever it lists.
  std::vector<std::string> units;
  for (const auto& u : anchor.units)
    if (isPayloadUnit(u) && std::find(units.begin(), units.end(), u) == units.end())
      units.push_back(u);
  if (units.empty())
    for (auto u : kPayloadUnits) units.emplace_back(u);
  int restored = 0, failed = 0;
  for (const auto& unit : units) {
    const std::string backup = newestOldBackup(unit);
    if (backup.empty()) continue;
    if (putBack(backup, rootPath(unit))) ++restored;
    else ++failed;
  }
  clearSwitchAnchor();
  if (restored == 0)
    setNotice("Установка обновления была прервана, и прежняя версия не найдена. Запустите редактор "
              "заново; если он не открывается, переустановите программу.");
  else if (failed == 0)
    setNotice("Установка обновления была прервана; прежняя версия восстановлена из резервной копии.");
  else
    setNotice("Установка обновления была прервана; часть файлов восстановлена, часть — нет. "
              "Запустите редактор заново.");
}

void Service::restoreIncompleteRoot() const {
  bool changed = false;
  for (auto unit : kPayloadUnits) {
    const std::string target = rootPath(unit);
    if (regularFileWithBytes(target)) continue;
    const std::string backup = newestOldBackup(unit);
    if (backup.empty()) continue;
    struct stat st {};
    // A file is replaced by the rename itself; anything else must go first.
    if (detail::examine(target, st, false) == 0 && !S_ISREG(st.st_mode)) {
      changed = true;
      if (!removeAll(target)) continue;
    }
    if (::rename(backup.c_str(), target.c_str()) == 0) changed = true;
  }
  // A start that found the root whole (every start but one after a crash)
  // changed no name and waits for no disk.
  if (changed) (void)syncDir(root_);
}

void Service::removeOldBackups() const {
  auto names = sortedDirNames(root_);
  if (!names) return;
  for (const auto& name : *names) {
    for (auto unit : kPayloadUnits) {
      const std::string u(unit);
      if (name == u + ".new" || name.starts_with(u + ".old-")) {
        (void)removeAll(join(root_, name));
        break;
      }
    }
  }
}

}  // namespace quorvel::install
