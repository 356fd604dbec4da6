// Progress records of web captures and their server-sent event stream.
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-scraper.h"
#include "cmd/handlers/reply.h"

namespace quorvel::handlers {

namespace progress_detail {

// `mu` guards just the map. Each record has a lock of its own, so a capture can update its record
// without holding up look-ups.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<downloadProgress>> records;
};

// Never destroyed: capture tasks may still clean up while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

struct SettingsBox {
  std::mutex mu;
  ScrapeSettings value;
};
SettingsBox& settingsBox() {
  static auto* s = new SettingsBox;
  return *s;
}

// Sleeps for `d`, waking early when the client has gone; false then.
bool pause(const Context& ctx, std::chrono::milliseconds d) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.done()) return false;
    auto left = until - std::chrono::steady_clock::now();
    // Sleeps in slices of at most 25 ms, because `ctx` is polled between them.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(25)));
  }
  return !ctx.done();
}

}  // namespace progress_detail

// Returns a copy, so a stream already running keeps its settings when they are replaced.
ScrapeSettings scrapeSettings() {
  auto& box = progress_detail::settingsBox();
  std::lock_guard lock(box.mu);
  return box.value;
}

void setScrapeSettingsForTesting(const ScrapeSettings& s) {
  auto& box = progress_detail::settingsBox();
  std::lock_guard lock(box.mu);
  box.value = s;
}

void downloadProgress::SetStatus(std::string status) {
  std::unique_lock lock(mu);
  status_ = std::move(status);
}

std::string downloadProgress::GetStatus() const {
  std::shared_lock lock(mu);
  return status_;
}

// An error also ends the capture. Both are set under one lock, so Snapshot cannot show the new
// error without the complete flag.
void downloadProgress::SetError(std::string error) {
  std::unique_lock lock(mu);
  error_ = std::move(error);
  complete_ = true;
}

std::string downloadProgress::GetError() const {
  std::shared_lock lock(mu);
  return error_;
}

void downloadProgress::SetComplete() {
  std::unique_lock lock(mu);
  complete_ = true;
}

bool downloadProgress::IsComplete() const {
  std::shared_lock lock(mu);
  return complete_;
}

// Status, error and flag come from one moment; calling the three getters in turn could mix two
// updates.
ProgressUpdate downloadProgress::Snapshot() const {
  std::shared_lock lock(mu);
  return {status_, error_, complete_};
}

void setDownloadProgress(const std::string& id, std::shared_ptr<downloadProgress> record) {
  auto& r = progress_detail::registry();
  std::unique_lock lock(r.mu);
  r.records[id] = std::move(record);
}

// The shared pointer keeps the record alive for the caller even after it is deleted from the map.
std::shared_ptr<downloadProgress> getDownloadProgress(const std::string& id) {
  auto& r = progress_detail::registry();
  std::shared_lock lock(r.mu);
  auto it = r.records.find(id);
  return it == r.records.end() ? nullptr : it->second;
}

// With `only` given, the entry goes just if it still holds that very record, so a late clean-up
// spares a newer one under the same id. A null `only` erases whatever is there.
void deleteDownloadProgress(const std::string& id, const downloadProgress* only) {
  auto& r = progress_detail::registry();
  std::unique_lock lock(r.mu);
  auto it = r.records.find(id);
  if (it != r.records.end() && (!only || it->second.get() == only)) r.records.erase(it);
}

// Empty texts and a false flag are left out: status "Saving" with complete set gives data:
// {"status":"Saving","complete":true}. The blank line after it ends the event.
std::string progressEvent(const ProgressUpdate& u) {
  OrderedJson j = OrderedJson::object();
  if (!u.status.empty()) j["status"] = u.status;
  if (!u.error.empty()) j["error"] = u.error;
  if (u.complete) j["complete"] = true;
  std::string text = dumpJSON(j);
  if (text.empty()) return {};
  return "data: " + text + "\n\n";
}

void HandleLinkScrapeProgress(http::Request& r, http::Response& w) {
  using progress_detail::pause;
  if (!requireMethod(r, w, "GET")) return;
  const std::string id = r.query("id");
  if (id.empty()) {
    w.text(400, "Download ID required");
    return;
  }
  const ScrapeSettings s = scrapeSettings();
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Connection", "keep-alive");
  if (!w.startStream()) return;

  const auto giveUp = std::chrono::steady_clock::now() + s.streamWait;
  std::shared_ptr<downloadProgress> record;
  // The stream may be asked for before the record is registered. The look-up precedes the deadline
  // test, so it happens at least once even with a zero wait.
  while (!(record = getDownloadProgress(id))) {
    if (std::chrono::steady_clock::now() >= giveUp) break;
    if (!pause(r.ctx, s.streamLookup)) return;
  }
  if (!record) {
    // The stream has started by now, so the failure is told as an event rather than by a status
    // code.
    w.writeStream(progressEvent({"", "Download not found", false}));
    return;
  }
  // An update that cannot be written as JSON is skipped.
  auto send = [&](const ProgressUpdate& u) {
    std::string event = progressEvent(u);
    return event.empty() || w.writeStream(event);
  };
  if (!send(record->Snapshot())) return;
  for (;;) {
    if (!pause(r.ctx, s.streamTick)) return;
    ProgressUpdate u = record->Snapshot();
    if (!send(u)) return;
    // A complete update ends the stream just when it could be encoded and so was sent.
    if (u.complete && !progressEvent(u).empty()) {
      // The connection stays open one more tick after the final event; the result is ignored
      // because the handler returns either way.
      pause(r.ctx, s.streamTick);
      return;
    }
  }
}

}  // namespace quorvel::handlers
