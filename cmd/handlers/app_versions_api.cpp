/*
 * Answers the HTTP requests that list, launch, remove and re-save installed program versions or
 * restore their configuration. A changing request passes the origin guard, picks up the shared
 * installer state and a valid version, then takes the operation lock, and only after that reaches
 * the install service, whose errors are turned into HTTP replies in one place. A launch also hands
 * the listening port to the new process, waits until that process answers on it, and then either
 * replies and ends this process or stops the new one and takes the port back.
 */
#include "cmd/handlers/app_versions_api.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "cmd/handlers/appenv.h"
#include "cmd/handlers/install_shared.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/versions_current.h"
#include "core/log.h"
#include "internal/install/spawn.h"
#include "internal/update/version.h"

namespace quorvel::handlers {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Each request loads its own shared pointer, so replacing the installer does not pull the state
// from under a request that already holds it.
std::atomic<std::shared_ptr<const installerState>> installerRef;
// Taken by beginInstallOp with a try-lock: a second operation is refused at once and does not
// queue.
std::mutex installOpMu;

constexpr const char* kNoInstaller = "Слой установки не запущен";
constexpr const char* kNotLocal = "Действия с обновлением доступны только с этого компьютера.";
constexpr const char* kCrossSite =
    "Запрос отклонён: действие с обновлением можно отправить только с этой страницы "
    "(Content-Type: application/json и Sec-Fetch-Site: same-origin).";
constexpr const char* kBadBody = "Некорректное тело запроса.";
constexpr size_t kMaxInstallBody = 1048576;

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes of UTF-8 text would be
  // where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string rfc3339(install::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The {version} segment of /api/app/versions/{version}[/...].
std::string pathVersion(const http::Request& r) {
  // "/api/app/versions/2.3/resave" gives "2.3". Without a further slash find returns npos and
  // substr takes the whole rest. Another prefix gives an empty string, which prepare passes on to
  // ValidVersion.
  constexpr std::string_view prefix = "/api/app/versions/";
  std::string_view p = r.path;
  if (!p.starts_with(prefix)) return {};
  p.remove_prefix(prefix.size());
  return std::string(p.substr(0, p.find('/')));
}

// The version that whatever listens on 127.0.0.1:`port` names in its answer
// to GET /api/app/version; empty when nothing answers so within `limit`.
// A plain socket rather than the update transport: no proxy setting of the
// machine may stand between this process and the loopback port.
std::string versionServedOn(int port, std::chrono::milliseconds limit) {
  // SOCK_CLOEXEC keeps the descriptor out of any program this process starts meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no timeout at all, so `limit`
  // must be at least 1 ms; servingOnPort returns before calling with less. On Linux the send
  // timeout bounds connect as well.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return {};
  const std::string request =
      fmt::format("GET /api/app/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
  // SIGPIPE could end this process. A partial send is treated as no answer.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string reply;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  // Size and deadline are checked between reads, so the reply can pass 65536 by less than one
  // buffer, and the last recv can still wait its own timeout after the check.
  while (reply.size() < 65536 && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Without eager mode the parser would stop after the header, and the body would need further
  // calls.
  parser.eager(true);
  beast::error_code ec;
  asio::const_buffer rest(reply.data(), reply.size());
  while (rest.size() > 0 && !parser.is_done()) {
    size_t used = parser.put(rest, ec);
    if (ec || used == 0) break;
    rest += used;
  }
  // A reply with neither a Content-Length nor chunks ends when the connection closes, and put_eof
  // is what completes it. One cut short of its declared length stays unfinished and is dropped by
  // the next check.
  if (!parser.is_done()) parser.put_eof(ec);
  if (!parser.is_done() || parser.get().result_int() != 200) return {};
  auto body = parseJSON(parser.get().body());
  // operator[] on a missing key yields null, so a body without "version" fails the string test
  // like one with a number there.
  if (!body || !body->is_object() || !(*body)["version"].is_string()) return {};
  return (*body)["version"].get<std::string>();
}

// Asks the started version every 100 ms until it answers as `v` (the same
// version, however written), ends, or `limit` has passed.
bool servingOnPort(const platform::Process& process, const std::string& v, int port,
                   std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + limit;
  for (;;) {
    auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left <= milliseconds(0)) return false;
    // One probe gets at most 2 s, or what is left of the limit: with 700 ms left it gets 700 ms. A
    // listener that accepts but says nothing thus cannot use up a longer limit in a single probe.
    const std::string served = versionServedOn(port, std::min<milliseconds>(left, seconds(2)));
    if (served == v) return true;
    // A comparison that gives no result counts as a mismatch, and the loop goes on.
    if (auto cmp = update::CompareVersions(served, v); cmp && *cmp == 0) return true;  // 2.3.0 is 2.3
    // The time left is measured again because the probe may have used it up; the clamp turns a
    // negative rest into 0. aliveWithin serves as the pause between probes and ends the wait early
    // when the process has gone.
    left = duration_cast<milliseconds>(until - steady_clock::now());
    if (!platform::aliveWithin(process, std::clamp<milliseconds>(left, milliseconds(0), milliseconds(100))))
      return false;
  }
}

InstallSteps defaultSteps() {
  InstallSteps s;
  s.spawn = [](install::Service& svc, const std::string& v) { return svc.SpawnVersion(v); };
  s.aliveWithin = install::AliveWithin;
  s.serving = servingOnPort;
  s.exitSoon = [] {
    // The detached thread lets exitSoon return at once, so the handler can finish during the 250
    // ms before the process ends.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // Nothing is closed in order: the new version already runs.
      ::_exit(0);
    }).detach();
  };
  return s;
}

// The guard, the installer and the version, in the order every mutating
// handler takes them; the version from `fromPath` or the body's "version".
struct Prepared {
  // Keeps the installer state alive for the whole request, even if InstallInstaller swaps it
  // meanwhile.
  std::shared_ptr<const installerState> st;
  std::string version;
};
// With `body` the version comes from the request body, with null from the path. An empty result
// means the refusal is already written, so the caller just returns.
std::optional<Prepared> prepare(http::Request& r, http::Response& w, Json* body) {
  if (!installCSRF(r, w)) return std::nullopt;
  auto st = requireInstaller(w);
  if (!st) return std::nullopt;
  std::string v;
  if (body) {
    if (!decodeInstallBody(r, w, *body)) return std::nullopt;
    // get cannot throw as long as the caller's `body` holds a string "version": decodeInstallBody
    // accepts only a value of the same type, and a field left out keeps the caller's default,
    // which ValidVersion then judges.
    v = (*body)["version"].get<std::string>();
  } else {
    v = pathVersion(r);
  }
  if (!update::ValidVersion(v)) {
    w.text(400, kBadVersion);
    return std::nullopt;
  }
  return Prepared{std::move(st), std::move(v)};
}

}  // namespace

// One set for the whole process, built on first use and returned by mutable reference, so a
// replaced step applies to the calls that follow.
InstallSteps& installSteps() {
  static InstallSteps steps = defaultSteps();
  return steps;
}


// A null service removes the installer: later requests get 503 from requireInstaller, while those
// already holding the old state go on with it.
void InstallInstaller(std::shared_ptr<install::Service> svc, InstallerOptions opts) {
  if (!svc) {
    installerRef.store(nullptr);
    return;
  }
  installerRef.store(std::make_shared<const installerState>(installerState{std::move(svc), std::move(opts)}));
}

// --- installer state ---------------------------------------------------------

std::pair<bool, std::string> installerState::installable() const {
  // Without this callback installing counts as allowed. The other callbacks are optional too: an
  // unset one reads as an empty text or does nothing.
  if (!opts.Installable) return {true, ""};
  return opts.Installable();
}
std::string installerState::historyUnavailable() const {
  return opts.HistoryUnavailable ? opts.HistoryUnavailable() : std::string();
}
void installerState::markHistoryUnavailable(const std::string& text) const {
  if (opts.SetHistoryUnavailable) opts.SetHistoryUnavailable(text);
}
void installerState::stopVersionLayer() const {
  if (opts.StopVersionLayer) opts.StopVersionLayer();
}

// On success the new version is running and the port, if one was handed over, is no longer held
// here, so the caller must send its reply and end this process. On failure the port is asked back,
// but the version layer stays stopped, which is why both failure paths leave a history notice.
Status installerState::launchInstalled(const std::string& v) const {
  stopVersionLayer();
  SetCurrentVersionService(nullptr);
  // A failed start returns before the port is released, so there is nothing to reclaim.
  auto proc = installSteps().spawn(*svc, v);
  if (!proc) {
    markHistoryUnavailable("История версий недоступна: программа обновляется. Запустите редактор снова.");
    return fail(proc.error().rewrap("запуск версии " + v + ": " + proc.error().message()));
  }
  // The started version can listen only once this process lets the port go;
  // this process ends only once the started one answers there, so that the
  // user is never left with no program at all.
  const int port = opts.ReleasePort && opts.ReclaimPort ? opts.ReleasePort() : 0;
  std::optional<Error> failure;
  // The two seconds catch a version that ends right after starting. The wait for an answer follows
  // only for a port above 0; when either port callback is unset, surviving this check is all that
  // is asked.
  if (!installSteps().aliveWithin(*proc, std::chrono::seconds(2)))
    failure = Error("версия " + v + " завершилась сразу после запуска");
  else if (port > 0 && !installSteps().serving(*proc, v, port, installSteps().servingLimit))
    failure = Error(fmt::format("версия {} не начала работать на порту {}", v, port));
  if (!failure) return {};
  // A version that does not serve must not go on running, nor take the port
  // later.
  if (!platform::endProcess(*proc)) log::printf("install api: версия {} не завершилась", v);
  // The process is ended before the port is reclaimed because it may be the one holding it.
  // Trouble in either step is only logged: the caller gets the launch failure itself.
  if (port > 0) {
    if (auto st = opts.ReclaimPort(); !st) log::printf("install api: порт {}: {}", port, st.error().message());
  }
  markHistoryUnavailable("История версий недоступна: программа не запустилась. Запустите редактор снова.");
  return fail(*failure);
}

// --- guard, lock, replies ----------------------------------------------------

std::shared_ptr<const installerState> requireInstaller(http::Response& w) {
  auto st = installerRef.load();
  if (!st) w.text(503, kNoInstaller);
  return st;
}

// False means the 403 is already written. The request must pass the loopback check, then carry an
// accepted Sec-Fetch-Site, the JSON media type and a non-empty epoch header.
bool installCSRF(const http::Request& r, http::Response& w) {
  if (!loopbackAllowed(r)) {
    w.text(403, kNotLocal);
    return false;
  }
  const std::string site = r.header("Sec-Fetch-Site");
  std::string media = r.header("Content-Type");
  // Parameters and letter case are dropped: "Application/JSON; charset=utf-8" becomes
  // "application/json". The view into `media` is used up before the assignment replaces the
  // string.
  media = lower(trim(std::string_view(media).substr(0, media.find(';'))));
  // The epoch header is one more thing a page of another site cannot send
  // without a preflight; its value is not compared, since installing works
  // the same whatever library is open.
  if ((site != "same-origin" && site != "none") || media != "application/json" ||
      r.header(kEpochHeader).empty()) {
    w.text(403, kCrossSite);
    return false;
  }
  return true;
}

// `fields` is both the schema and the result: its keys are the ones allowed and its values set the
// types and defaults. With {"version": ""}, a body {"Version": "2.3"} is accepted, while
// {"version": 2} or any other key gets 400. A refused body may leave `fields` partly filled.
bool decodeInstallBody(const http::Request& r, http::Response& w, Json& fields) {
  if (r.body.size() > kMaxInstallBody) {
    w.text(400, kBadBody);
    return false;
  }
  auto parsed = parseJSON(r.body);
  if (!parsed || !parsed->is_object()) {
    w.text(400, kBadBody);
    return false;
  }
  for (auto& [key, value] : parsed->items()) {
    auto it = std::find_if(fields.items().begin(), fields.items().end(),
                           [&](const auto& f) { return lower(f.key()) == lower(key); });
    if (it == fields.items().end() || it.value().type() != value.type()) {
      w.text(400, kBadBody);
      return false;
    }
    // Stored under the declared spelling, so callers can read "version" however the client wrote
    // it.
    fields[it.key()] = value;
  }
  return true;
}

// The caller must keep the returned lock for as long as the operation runs; dropping it lets the
// next one in. Nothing returned means the 409 is already written.
std::optional<std::unique_lock<std::mutex>> beginInstallOp(http::Response& w) {
  std::unique_lock lock(installOpMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    writeInstallConflict(w, "busy", kOtherWindowBusy);
    return std::nullopt;
  }
  return lock;
}

// The header carries a code for the page to branch on, the body the text for the reader.
void writeInstallConflict(http::Response& w, const std::string& code, const std::string& text) {
  w.setHeader("X-Install-Error-Code", code);
  w.text(409, text);
}

// The first matching kind decides, and an error matching none of the four gets "conflict".
std::string installErrorCode(const Error& err) {
  if (is(err, install::kRemoveRunning)) return "current";
  if (is(err, install::kRemovePendingRoot)) return "root";
  if (is(err, install::kSavedMismatch)) return "resave";
  if (is(err, install::kBusy)) return "busy";
  return "conflict";
}

// Checks run from top to bottom and the first match decides the status. Errors outside the listed
// kinds are logged in full, while the client gets only a general 500 text.
void writeInstallFailure(http::Response& w, const Error& err) {
  using namespace install;
  // The kinds are passed as pointers because an initializer_list cannot hold references.
  auto any = [&](std::initializer_list<const ErrorKind*> kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [&](const ErrorKind* k) { return is(err, *k); });
  };
  if (is(err, kInvalidVersion)) return w.text(400, kBadVersion);
  if (is(err, kNotInstalled)) return w.text(404, err.message());
  if (any({&kCorrupt, &kUnsafe, &kOldFormat, &kVersionMismatch, &kUnknownFormat, &kTooLarge, &kNoSnapshot,
           &kNoMarker}))
    return w.text(400, err.message());
  if (any({&kRootRemove, &kSavedMismatch, &kRootOther, &kAlreadyInstalled}))
    return writeInstallConflict(w, installErrorCode(err), err.message());
  // Kept apart from the conflicts above because it answers with the common busy text and not the
  // error's own message.
  if (is(err, kBusy)) return writeInstallConflict(w, installErrorCode(err), kOtherWindowBusy);
  log::printf("install api: {}", err.message());
  w.text(500, "Не удалось выполнить действие с версиями программы.");
}

void installJSON(http::Response& w, int status, const Json& value) {
  w.setStatus(status);
  w.json(status, value);
}

void flushInstallResponse(http::Response& w) {
  // A client that has gone away is only logged: by this point of a launch the new version is
  // running, and the exit must follow anyway.
  if (!w.startStream(w.buffered().size())) log::line("install api: flush: client went away");
}

// A rollback failure takes precedence over `restored`.
std::string restartMessage(const std::string& v, bool restored, const std::optional<Error>& rollbackFailure) {
  if (rollbackFailure)
    return "Не удалось запустить версию " + v + " и вернуть прежнюю. Запустите редактор заново; подробности в app.log.";
  if (restored) return "Не удалось запустить версию " + v + ". Прежняя версия восстановлена; подробности в app.log.";
  return "Не удалось запустить версию " + v + ". Прежняя версия не восстановлена; подробности в app.log.";
}

void armExitTimer() {
  // With the step unset the process simply keeps running.
  if (installSteps().exitSoon) installSteps().exitSoon();
}

// True means refused, with the reply already written: the opposite sense of installCSRF.
bool refuseNotInstallable(const installerState& st, http::Response& w) {
  auto [ok, reason] = st.installable();
  if (ok) return false;
  w.text(400, reason.empty() ? "Установка обновлений недоступна в этой папке."
                             : "Установка обновлений недоступна: " + reason);
  return true;
}

// --- handlers ------------------------------------------------------------------

void HandleAppVersions(http::Request&, http::Response& w) {
  // Reading needs neither the origin guard nor the operation lock, so the list can be asked for
  // while an operation runs.
  auto st = requireInstaller(w);
  if (!st) return;
  auto list = st->svc->List();
  if (!list) return writeInstallFailure(w, list.error());
  const std::string current = st->svc->options().running;
  const std::string root = st->svc->RootVersion(current);
  OrderedJson versions = OrderedJson::array();
  for (const auto& v : *list) {
    OrderedJson e;
    e["version"] = v.version;
    // A default time point stands for an unknown install time and is sent as null, not as a date.
    e["installedAt"] = v.installedAt == install::TimePoint{} ? OrderedJson(nullptr) : OrderedJson(rfc3339(v.installedAt));
    e["sizeBytes"] = v.sizeBytes;
    e["isCurrent"] = v.version == current;
    e["isRoot"] = v.version == root;
    versions.push_back(std::move(e));
  }
  auto [ok, reason] = st->installable();
  OrderedJson out;
  out["current"] = current;
  out["rootVersion"] = root;
  // True when the program root holds another version than the running one, for example root 2.4
  // while 2.3 runs.
  out["restartRequired"] = root != current;
  out["installable"] = ok;
  if (!reason.empty()) out["installableReason"] = reason;
  out["historyUnavailable"] = st->historyUnavailable();
  out["versions"] = std::move(versions);
  w.json(200, out);
}

void HandleAppVersionLaunch(http::Request& r, http::Response& w) {
  // The empty string declares the one accepted field and its type for decodeInstallBody.
  Json body = {{"version", ""}};
  auto p = prepare(r, w, &body);
  if (!p) return;
  auto op = beginInstallOp(w);
  if (!op) return;
  // A download of any version blocks a launch, since a successful launch ends this process and the
  // download with it.
  if (auto d = activeDownload())
    return writeInstallConflict(w, "busy", "Идёт скачивание версии " + *d + ". Дождитесь его завершения.");
  const std::string current = p->st->svc->options().running;
  const std::string root = p->st->svc->RootVersion(current);
  if (p->version == root)
    return writeInstallConflict(w, "root", "Версия " + p->version + " уже лежит в корне программы.");
  if (!p->st->svc->Installed(p->version)) return w.text(404, "Версия " + p->version + " не установлена.");
  // The root version is recorded before the launch, and a failure here stops the request while the
  // version layer and the port are still untouched.
  if (p->version != current) {
    if (auto st = p->st->svc->RecordRoot(root); !st) return writeInstallFailure(w, st.error());
  }
  if (auto st = p->st->launchInstalled(p->version); !st) {
    log::printf("install api: {}", st.error().message());
    return w.text(500, "Не удалось запустить версию " + p->version +
                           ". Корень программы не изменён; подробности в app.log.");
  }
  // The order matters: the reply has to leave before the timer is armed, because the process then
  // ends without closing anything in order.
  installJSON(w, 200, Json{{"launching", true}});
  flushInstallResponse(w);
  armExitTimer();
}

void HandleAppVersionRemove(http::Request& r, http::Response& w) {
  auto p = prepare(r, w, nullptr);
  if (!p) return;
  auto op = beginInstallOp(w);
  if (!op) return;
  // Only a download of this same version is in the way: while 2.4 downloads, 2.3 can still be
  // removed.
  if (auto d = activeDownload(); d && *d == p->version)
    return writeInstallConflict(w, "busy",
                                "Версия " + p->version + " ещё скачивается. Дождитесь окончания загрузки.");
  if (auto st = p->st->svc->Remove(p->version, p->st->svc->options().running); !st) return writeInstallFailure(w, st.error());
  installJSON(w, 200, Json{{"removed", true}});
}

void HandleAppVersionResave(http::Request& r, http::Response& w) {
  auto p = prepare(r, w, nullptr);
  if (!p) return;
  auto op = beginInstallOp(w);
  if (!op) return;
  // There is no Installed check here; a kNotInstalled error from the service becomes the 404 in
  // writeInstallFailure.
  if (auto st = p->st->svc->Resave(p->version); !st) return writeInstallFailure(w, st.error());
  installJSON(w, 200, Json{{"resaved", true}});
}

void HandleAppVersionRestoreConfig(http::Request& r, http::Response& w) {
  auto p = prepare(r, w, nullptr);
  if (!p) return;
  auto op = beginInstallOp(w);
  if (!op) return;
  if (!p->st->svc->Installed(p->version)) return w.text(404, "Версия " + p->version + " не установлена.");
  if (auto st = p->st->svc->RestoreConfig(p->version); !st) return writeInstallFailure(w, st.error());
  // The reply asks for a restart because this handler does not restart the program itself.
  installJSON(w, 200, Json{{"restartRequired", true}, {"restored", true}});
}

// Defined in update_install.cpp.
void HandleDownloadStart(http::Request& r, http::Response& w);
void HandleDownloadStatus(http::Request& r, http::Response& w);
void HandleDownloadCancel(http::Request& r, http::Response& w);
void HandleUpdateApply(http::Request& r, http::Response& w);

// The handlers take the version from the path through pathVersion, which has the
// "/api/app/versions/" prefix written into it, so changing these routes means changing it too.
// "launch" does not collide with the {version} route of the same length, as their methods differ.
void RegisterInstallRoutes(http::Router& router) {
  router.handle("GET /api/app/versions", HandleAppVersions);
  router.handle("POST /api/update/download", HandleDownloadStart);
  router.handle("GET /api/update/download", HandleDownloadStatus);
  router.handle("POST /api/update/download/cancel", HandleDownloadCancel);
  router.handle("POST /api/update/apply", HandleUpdateApply);
  router.handle("POST /api/app/versions/launch", HandleAppVersionLaunch);
  router.handle("DELETE /api/app/versions/{version}", HandleAppVersionRemove);
  router.handle("POST /api/app/versions/{version}/resave", HandleAppVersionResave);
  router.handle("POST /api/app/versions/{version}/restore-config", HandleAppVersionRestoreConfig);
}

}  // namespace quorvel::handlers
