/*
 * Guards library routes with two checks, each wrapped around a handler. LibraryRoute compares the
 * request's epoch header with the current token, while BumpLibraryEpoch replaces that token and
 * sets the changed flag under one lock. LibraryReady holds a request back between
 * beginLibraryOpening and endLibraryOpening. Both states are function-local statics, each with its
 * own mutex, shared by all request threads.
 */
#include "cmd/handlers/library_epoch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "core/files.h"

namespace quorvel::handlers {

namespace {
struct EpochState {
  std::shared_mutex mu;
  std::string token = newLibraryEpoch();
  bool changed = false;
};
EpochState& epoch() {
  static EpochState s;
  return s;
}
}  // namespace

std::string newLibraryEpoch() {
  auto hex = randomHex(16);
  return hex ? *hex : std::string(32, '0');
}

std::string LibraryEpoch() {
  std::shared_lock lock(epoch().mu);
  return epoch().token;
}

std::string BumpLibraryEpoch() {
  std::unique_lock lock(epoch().mu);
  epoch().token = newLibraryEpoch();
  epoch().changed = true;
  return epoch().token;
}

// Token and flag are read under one lock, so a bump cannot fall between them.
std::pair<std::string, bool> libraryEpochState() {
  std::shared_lock lock(epoch().mu);
  return {epoch().token, epoch().changed};
}

bool guardApplies(GuardMode mode, std::string_view method) {
  if (mode == 2) return true;
  if (mode != 1) return false;
  std::string m(method);
  // A lower-case "get" counts as GET here.
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

void rejectStaleLibrary(http::Response& w) {
  w.setHeader(kChangedHeader, "true");
  w.text(409,
         "Библиотека изменилась в другом окне. Эта вкладка больше не может читать и сохранять "
         "файлы. Скопируйте несохранённый текст и перезагрузите редактор.");
}

http::Handler LibraryRoute(GuardMode mode, http::Handler handler) {
  return [mode, handler = std::move(handler)](http::Request& r, http::Response& w) {
    if (guardApplies(mode, r.method)) {
      auto [token, changed] = libraryEpochState();
      const std::string sent = r.header(kEpochHeader);
      // A checked request without the header passes until the first bump; after it, only the
      // current token does.
      if ((!sent.empty() && sent != token) || (sent.empty() && changed)) {
        rejectStaleLibrary(w);
        return;
      }
    }
    handler(r, w);
  };
}

namespace {
struct Opening {
  std::mutex mu;
  std::condition_variable cv;
  bool underWay = false;
};
Opening& opening() {
  static Opening o;
  return o;
}
}  // namespace

void beginLibraryOpening() {
  std::lock_guard lock(opening().mu);
  opening().underWay = true;
}

void endLibraryOpening() {
  {
    std::lock_guard lock(opening().mu);
    opening().underWay = false;
  }
  // Notified after the lock is released, so a woken waiter does not find it still held here.
  opening().cv.notify_all();
}

bool waitLibraryOpened(const Context& ctx) {
  auto& o = opening();
  std::unique_lock lock(o.mu);
  // The context has no signal of its own to wait on: it is looked at
  // between short waits.
  while (o.underWay) {
    // Looked at only while an opening is under way: with none, the call succeeds even on an ended
    // context.
    if (ctx.done()) return false;
    o.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

http::Handler LibraryReady(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& r, http::Response& w) {
    if (!waitLibraryOpened(r.ctx)) {
      w.text(503, "Хранилище занято, повторите попытку");
      return;
    }
    handler(r, w);
  };
}

}  // namespace quorvel::handlers
