// The autosave pass: once a minute the library's loop asks it to look at the
// books chosen in the autosave settings. A book gets an automatic version
// when it has been changed for a whole interval, holds enough changed bytes
// and its newest version is at least an interval old; the version is then
// pushed to the chosen servers when the settings ask for it. Nobody waits for
// the pass, so it never reports a failure to a caller: it leaves notes, or
// leaves the book for a later pass.
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "internal/library/paths.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/sync/layer.h"

namespace quorvel::versions {

namespace {

constexpr const char* kStatusFailedText =
    "Не удалось проверить изменения в библиотеке; автосохранение попробует снова через минуту.";
constexpr const char* kSaveFailedText = "Книга «{}» не автосохранилась: попробуйте сохранить версию вручную.";
constexpr const char* kServerGoneText = "Сервер «{}» больше не настроен — автосохранение вычеркнуло его из списка.";
constexpr const char* kServerNewerText =
    "Сервер «{}» не принял автосохранение книги «{}»: на сервере есть своя работа, которой здесь нет.";
constexpr const char* kServerUnreachableText = "Сервер «{}» не принял автосохранение книги «{}»: не удалось связаться.";

// "Автосохранение, 14:05": the pass's start in local time.
std::string automaticTitle(TimePoint at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("Автосохранение, {:02}:{:02}", local.tm_hour, local.tm_min);
}

// The bytes a book's changes hold on disk: the sizes of its added and
// modified regular files. Deleted files add nothing; a file that cannot be
// read now counts 0.
int64_t changedBytes(const std::string& root, const PathStatus& row) {
  int64_t sum = 0;
  for (const auto& c : row.Changes) {
    if (c.Change != kChangeAdded && c.Change != kChangeModified) continue;
    auto abs = library::ResolveLibraryPath(root, c.Path);
    if (!abs) continue;
    struct stat st {};
    if (::lstat(abs->c_str(), &st) == 0 && S_ISREG(st.st_mode)) sum += st.st_size;
  }
  return sum;
}

bool hasCountedChange(const PathStatus& row) {
  for (const auto& c : row.Changes)
    if (c.Change != kChangeSkipped) return true;
  return false;
}

}  // namespace

TimePoint SyncLayer::markEligible(const std::string& book) {
  std::lock_guard lk(autosave_.mu);
  return autosave_.eligible.try_emplace(book, autosave_.now()).first->second;
}

void SyncLayer::forgetEligible(const std::string& book) {
  std::lock_guard lk(autosave_.mu);
  autosave_.eligible.erase(book);
}

void SyncLayer::pruneEligible(const std::set<std::string>& seen) {
  std::lock_guard lk(autosave_.mu);
  std::erase_if(autosave_.eligible, [&](const auto& e) { return !seen.contains(e.first); });
}

bool SyncLayer::bookStillWatched(const std::string& book) {
  auto watched = Watched();
  if (!watched) return false;
  for (const auto& e : *watched)
    if (e.Path == book) return true;
  return false;
}

Status SyncLayer::AutosaveTick(const Context& loopCtx) {
  if (auto st = writable(); !st) return st;
  // Two passes never overlap: a loop restarted after an abandoned library
  // switch may find the old loop's pass still pushing.
  std::unique_lock running(autosave_.pass, std::try_to_lock);
  if (!running.owns_lock()) return {};
  // A library switch that has begun ends the pass: waits and transfers end
  // with this context, and the pass stops before its next step.
  Context ctx = loopCtx.withDoneProbe([this] { return switchPending(); });
  if (ctx.done()) return {};

  const AutosaveSettings settings = GetAutosaveSettings();
  if (!settings.enabled) return {};
  // No store yet: nothing has a version to follow.
  if (!Repository() && !refreshRepository()) return {};

  auto status = ChangeStatus();
  if (!status) {
    suppressAndTell(ctx, "", kStatusFailedText);
    return {};
  }
  auto watched = Watched();
  if (!watched) return {};

  TimePoint passTime;
  {
    std::lock_guard lk(autosave_.mu);
    passTime = autosave_.now();
  }
  const auto interval = std::chrono::minutes(settings.intervalMinutes);
  const std::string title = automaticTitle(passTime);
  std::map<std::string, const PathStatus*> rows;
  for (const auto& r : *status) rows.emplace(r.Path, &r);
  std::set<std::string> onList;
  for (const auto& e : *watched) onList.insert(e.Path);
  std::set<std::string> seenChanged, serversGone;

  for (const auto& book : settings.books) {
    if (ctx.done()) return {};  // yielded: the clocks of the books not looked at keep running
    auto row = rows.find(book);
    if (!onList.contains(book) || row == rows.end() || row->second->Missing || row->second->Clash) continue;
    if (!hasCountedChange(*row->second)) continue;
    const int64_t bytes = changedBytes(root(), *row->second);
    const TimePoint since = markEligible(book);
    seenChanged.insert(book);
    if (passTime - since < interval) continue;
    if (settings.thresholdKB > 0 && bytes < settings.thresholdKB * 1024) continue;

    // A book without any version never gets an automatic one.
    auto repo = Repository();
    if (!repo) return {};
    auto head = headOf(*repo, book);
    if (!head || !*head) continue;
    if (passTime - std::chrono::system_clock::from_time_t((*head)->time) < interval) continue;

    if (auto muted = autosaveMutedAt(book); muted && passTime - *muted < interval) continue;
    if (!bookStillWatched(book)) continue;
    // A running restore, prune, move or manual save keeps the store's write
    // lock: leave the book for a later pass rather than wait behind it.
    if (!writeMutex().try_lock()) continue;
    writeMutex().unlock();

    auto [created, saved] = CreateVersion(book, title, ctx);
    if (!saved) {
      if (ctx.done() || is(saved.error(), kServiceClosed)) return {};
      if (is(saved.error(), kNothingNew)) {
        muteAutosave(book);
      } else {
        log::printf("Версии: автосохранение {}: {}", quote(book), saved.error().message());
        suppressAndTell(ctx, book, fmt::format(fmt::runtime(kSaveFailedText), book));
      }
      continue;
    }
    clearAutosaveMute(book);
    forgetEligible(book);
    seenChanged.erase(book);

    if (!settings.autoPush) continue;
    for (const auto& server : settings.pushServers) {
      if (serversGone.contains(server)) continue;
      if (ctx.done()) return {};
      auto [pushed, st] = pushPaths(ctx, server, {book}, true);
      if (st) continue;
      if (ctx.done()) return {};  // ended by the switch, not by the server
      if (is(st.error(), kNoSuchServer)) {
        serversGone.insert(server);
        appendNote("push_failed", "", server, fmt::format(fmt::runtime(kServerGoneText), server));
        if (auto rm = removeAutosaveServer(server); !rm)
          log::printf("Версии: забыть сервер «{}»: {}", server, rm.error().message());
      } else if (is(st.error(), kNewerElsewhere)) {
        appendNote("push_skipped", book, server, fmt::format(fmt::runtime(kServerNewerText), server, book));
      } else {
        log::printf("Версии: автосохранение {} на {}: {}", quote(book), quote(server), st.error().message());
        appendNote("push_failed", book, server, fmt::format(fmt::runtime(kServerUnreachableText), server, book));
      }
    }
  }
  pruneEligible(seenChanged);
  return {};
}

}  // namespace quorvel::versions
