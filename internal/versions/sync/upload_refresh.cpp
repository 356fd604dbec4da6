/*
 * Asks the configured servers for their copies of the given books and turns the outcome into one
 * row per server. RefreshUploadStatus settles the book list once, then starts a task for each
 * server; the task refreshes book after book and records the sync state only when no book failed.
 * The tasks share the store's write lock and the atomic time limit. Errors become short
 * user-facing reasons with the user info in addresses masked.
 */
#include "internal/versions/sync/upload_refresh.h"

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/versions/errors.h"
#include "internal/versions/sync/layer.h"

namespace quorvel::versions {

namespace {
std::atomic<std::chrono::milliseconds::rep> bookRefreshLimitMs{kBookRefreshLimit.count()};
constexpr const char* kRejectedCredentials = "сервер отклонил учётные данные";

bool refreshTextHas(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }
}  // namespace

OrderedJson remoteStatusToJSON(const RemoteStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["remote"] = s.remote;
  j["ok"] = s.ok;
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (!s.newer.empty()) j["newer"] = s.newer;
  return j;
}

std::chrono::milliseconds bookRefreshLimit() { return std::chrono::milliseconds(bookRefreshLimitMs.load()); }
void setBookRefreshLimitForTesting(std::chrono::milliseconds limit) { bookRefreshLimitMs = limit.count(); }

std::string refreshReason(const Error& err) {
  const std::string& text = err.message();
  if (refreshTextHas(text, "authentication required") || refreshTextHas(text, "authorization failed"))
    return kRejectedCredentials;
  // Text that is empty or only whitespace has nothing to show, so it gets a fixed reason.
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "сервер не ответил";
  static const std::regex userinfo(R"(://[^/\s]*@)");
  std::string masked = std::regex_replace(text, userinfo, "://***@");
  if (refreshTextHas(masked, "authentication") || refreshTextHas(masked, "credentials") ||
      refreshTextHas(masked, "unable to authenticate"))
    return kRejectedCredentials;
  return "сервер недоступен: " + masked;
}

Result<std::vector<std::string>> SyncLayer::refreshTargets(const std::vector<std::string>& paths) {
  if (!paths.empty()) return expandPaths(paths);
  auto watched = Watched();
  if (!watched) return fail(watched.error());
  std::vector<std::string> out;
  for (const auto& w : *watched) out.push_back(w.Path);
  return out;
}

Status SyncLayer::refreshTrackingRefBounded(const Context& ctx, const std::string& server, const std::string& path,
                                          std::chrono::milliseconds limit) {
  // Tasks for different servers take turns on this mutex. Taking it before the deadline is set
  // keeps the wait for another task out of this book's time.
  std::lock_guard lk(writeMu_);
  // The limit counts from holding the write lock.
  Context bounded = ctx.withTimeout(limit);
  return refreshTrackingRefLocked(bounded, server, path);
}

RemoteStatus SyncLayer::refreshOneServer(const Context& ctx, const std::string& server,
                                       const std::vector<std::string>& paths) {
  RemoteStatus row{server, true, "", {}};
  std::vector<std::string> refreshed;
  for (const auto& p : paths) {
    auto st = refreshTrackingRefBounded(ctx, server, p, bookRefreshLimit());
    if (st) {
      refreshed.push_back(p);
      continue;
    }
    // A book without versions yet is no failure: it is skipped and not recorded.
    if (is(st.error(), kNoVersionsYet)) continue;
    row.ok = false;
    row.reason = refreshReason(st.error());
    // The first real failure ends this server's work, so recordFetched is not reached even for
    // books already refreshed.
    return row;
  }
  if (refreshed.empty()) return row;
  auto repo = Repository();
  if (!repo) {
    row.ok = false;
    row.reason = "библиотека ещё не готова";
    return row;
  }
  auto info = remoteInfo(server, *repo);
  if (!info) {
    row.ok = false;
    row.reason = refreshReason(info.error());
    return row;
  }
  row.newer = recordFetched(server, refreshed, *info);
  return row;
}

std::vector<RemoteStatus> SyncLayer::RefreshUploadStatus(const Context& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> servers = serverNames();
  std::vector<RemoteStatus> rows;
  auto books = refreshTargets(paths);
  if (!books) {
    for (const auto& s : servers) rows.push_back({s, false, books.error().message(), {}});
    return rows;
  }
  std::vector<std::future<RemoteStatus>> tasks;
  // The lambda borrows ctx and books, which is sound because every future is waited for before
  // this function returns. Rows follow the order of servers, whichever task ends first.
  for (const auto& s : servers)
    tasks.push_back(std::async(std::launch::async, [this, &ctx, s, &books] { return refreshOneServer(ctx, s, *books); }));
  for (auto& t : tasks) rows.push_back(t.get());
  return rows;
}

}  // namespace quorvel::versions
