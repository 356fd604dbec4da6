// Leftovers of interrupted installer work (staging folders, downloads,
// temporary files of atomic writes, incoming unit copies), deleted once they
// are old enough that no running operation can still own them.
#include <sys/stat.h>

#include <chrono>

#include "core/files.h"
#include "internal/install/detail.h"
#include "internal/install/install.h"

namespace quorvel::install {

using detail::join;

namespace {

// makeStaging puts its `.staging-` folders directly into versionsDir(), the folder this test is
// used on.
bool isStoreScratch(std::string_view name) {
  return name.starts_with(".tmp-") || name.starts_with(".staging-");
}

// The dot must come first, but `.tmp-` may stand anywhere: `.a.json.tmp-7` matches, `a.json.tmp-7`
// does not.
bool isRootScratch(std::string_view name) {
  if (name.starts_with(".") && name.find(".tmp-") != std::string_view::npos) return true;
  // Only a payload unit's exact name plus `.new` counts, so a user's own `notes.new` in the root
  // stays.
  for (auto unit : kPayloadUnits)
    if (name == std::string(unit) + ".new") return true;
  return false;
}

// Looks at the folder's direct entries only. An age of zero or less removes each match without
// looking at its time.
void sweepEntries(const std::string& folder, std::chrono::seconds age,
                  bool (*match)(std::string_view)) {
  auto names = sortedDirNames(folder);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : *names) {
    if (!match(name)) continue;
    const std::string path = join(folder, name);
    if (age.count() > 0) {
      struct stat st {};
      // An entry that vanished or cannot be examined is left alone. A link is judged by its own
      // time, not its target's.
      if (detail::examine(path, st, false) != 0) continue;
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // With an age of 3600 s, an entry changed 600 s ago stays; one dated in the future gives a
      // negative difference and stays too.
      if (now - mtime < age) continue;
    }
    (void)removeAll(path);
  }
}

}  // namespace

// Takes no lock itself; CleanupOld calls it inside tryWithLock.
void Service::sweepScratch(std::chrono::seconds age) const {
  sweepEntries(versionsDir(), age, isStoreScratch);
}

void Service::sweepRootScratch(std::chrono::seconds age) const {
  sweepEntries(root_, age, isRootScratch);
}

void Service::CleanupOld() {
  (void)EnsureStore();
  tryWithLock([this]() -> Status {
    sweepScratch(opts_.scratchAge);
    sweepRootScratch(opts_.scratchAge);
    return {};
  });
}

}  // namespace quorvel::install
