#include "app.h"
#include "app_library.h"
#include "app_install.h"
#include "app_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "browser_gui.h"
#include "cmd/handlers/appenv.h"
#include "cmd/handlers/handlers-ai.h"
#include "cmd/handlers/archive_service.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-rename.h"
#include "cmd/handlers/handlers-scraper.h"
#include "cmd/handlers/handlers-settings.h"
#include "cmd/handlers/handlers-system.h"
#include "cmd/handlers/handlers-versions.h"
#include "cmd/handlers/handlers-tools.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/static_files.h"
#include "core/config.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/httpserver/server.h"
#include "internal/install/listen.h"
#include "internal/lorca/ui.h"
#include "internal/update/checker.h"
#include "internal/versions/sync/transport.h"
#include "internal/platform/embedded.h"
#include "internal/platform/platform.h"
#include "internal/platform/process.h"

namespace fs = std::filesystem;

namespace quorvel::app {

namespace {

bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& p) {
  fs::path parent = fs::path(p).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A development run: the executable was built into a CMake build folder of
// the source tree and the program was started from the tree's root.
bool isDevelopmentRun(const std::string& exePath, const std::string& cwd) {
  if (cwd.empty() || !entryExists(cwd + "/CMakePresets.json") || !entryExists(cwd + "/app.cpp"))
    return false;
  fs::path exeDir = fs::path(exePath).parent_path();
  return exeDir.filename().string().starts_with("build") && exeDir.parent_path() == fs::path(cwd);
}

}  // namespace

Status ensureInstallMarker(const std::string& dir) {
  const std::string marker = dir + "/" + kMarkerName;
  struct stat st;
  if (::lstat(marker.c_str(), &st) == 0) return {};
  if (errno != ENOENT)
    return fail(sysError(errno, std::string("install root is not writable: ") + marker));
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(sysError(errno, std::string("install root is not writable: ") + marker));
  }
  std::string_view content = kMarkerContent;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int e = errno;
  ::close(fd);
  if (!ok) return fail(sysError(e, std::string("install root is not writable: ") + marker));
  return {};
}

InstallRoot findInstallRoot(const std::string& exePath, const std::string& cwd) {
  InstallRoot out{".", {}};
  if (exePath.empty()) return out;
  std::error_code ec;
  fs::path resolved = fs::canonical(exePath, ec);
  std::string exe = ec ? exePath : resolved.string();
  std::string base = parentOf(exe);
  fs::path dir = base;
  for (int i = 0; i < 6; ++i) {
    if (entryExists((dir / kMarkerName).string())) {
      out.root = dir.string();
      return out;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  if (isDevelopmentRun(exe, cwd)) {
    out.root = cwd;
    return out;
  }
  out.root = base;
  if (auto st = ensureInstallMarker(base); !st) out.failures.push_back(st.error().message());
  return out;
}

const InstallRoot& installRoot() {
  static std::once_flag once;
  static InstallRoot root;
  std::call_once(once, [] {
    auto exe = platform::executablePath();
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    root = findInstallRoot(exe ? *exe : std::string(), ec ? std::string() : cwd.string());
  });
  return root;
}

void initFileLogging(const std::string& root) {
  std::vector<std::string> candidates = {root + "/app.log"};
  std::string local = platform::localAppDataDir();
  if (!local.empty()) candidates.push_back(local + "/quorvel.editor/app.log");
  candidates.push_back(platform::tempDir() + "/quorvel.editor.log");
  for (const auto& c : candidates) {
    (void)mkdirAll(parentOf(c), 0755);
    int fd = ::open(c.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
      ::close(fd);
      continue;
    }
    log::setOutput(f);
    return;
  }
}

std::string envTemplate() {
  const std::string updateURL = update::kDefaultManifestURL;
  return "PORT=8080\n"
         "DOCUMENTS_DIR=./documents\n"
         "AI_PROVIDER=\n"
         "OPENROUTER_TOKEN=\n"
         "OPENROUTER_MODEL=\n"
         "INSEPTION_TOKEN=\n"
         "POLZA_TOKEN=\n"
         "POLZA_MODEL=google/gemini-2.5-flash-lite\n"
         "OPENAI_TOKEN=\n"
         "OPENAI_URL=https://api.openai.com/v1\n"
         "OPENAI_MODEL=gpt-4o-mini\n"
         "USE_AI=true\n"
         "# RUN_BROWSER_ON_STARTUP applies to the console build only.\n"
         "# The GUI build (quorvel.editor.gui) always opens its own chromeless window.\n"
         "RUN_BROWSER_ON_STARTUP=true\n"
         "AUTO_SAVE=true\n"
         "# UPDATE_URL is the full address of latest.json. Empty means the built-in\n"
         "# default: " + updateURL + "\n"
         "UPDATE_URL=" + updateURL + "\n"
         "# UPDATE_CHECK=false stops only the background check; the manual\n"
         "# «Проверить обновление» menu item still checks on demand.\n"
         "UPDATE_CHECK=true\n\n\n";
}

Result<bool> ensureEnv(const std::string& dir) {
  const std::string env = dir + "/.env";
  struct stat st;
  if (::stat(env.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return fail(sysError(errno, "stat " + env));
  std::string content;
  const std::string example = dir + "/.env-example";
  if (::stat(example.c_str(), &st) == 0) {
    auto text = readFile(example);
    if (!text) return fail(text.error());
    content = std::move(*text);
  } else {
    content = envTemplate();
  }
  int fd = ::open(env.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError(errno, "open " + env));
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int e = errno;
  ::close(fd);
  if (!ok) return fail(sysError(e, "write " + env));
  return true;
}

Status setupDocumentsDir(const std::string& root) {
  std::string wanted = config::get("DOCUMENTS_DIR");
  if (wanted.empty()) wanted = root + "/documents";
  auto made = mkdirAll(wanted, 0755);
  if (made) {
    handlers::SetDocumentsDir(wanted);
    return {};
  }
  const Error first = made.error();
  auto config = platform::userConfigDir();
  if (!config) return fail(joinErrors({first, config.error()}));
  std::string fallback = *config + "/quorvel.editor/documents";
  if (auto st = mkdirAll(fallback, 0755); !st) return fail(joinErrors({first, st.error()}));
  log::printf("Внимание: папка для книг {} недоступна для записи ({}); книги будут храниться в {}",
              wanted, first.message(), fallback);
  platform::messageBox("Папка для книг недоступна",
                       "Не удалось создать папку для книг:\n" + wanted + "\n\n" +
                           "Книги будут храниться в:\n" + fallback + "\n\n" +
                           "Установка обновлений из папки приложения недоступна.");
  handlers::SetDocumentsDir(fallback);
  return {};
}

Status cleanupDownloadsFolder(const std::string& base) {
  const std::string dir = base + "/downloads";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto names = sortedDirNames(dir);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::remove(path.c_str()) != 0) {
      const int e = errno;
      log::printf("Warning: failed to remove file {}: {}", path, sysError(e, "remove " + path).message());
    }
  }
  return {};
}

http::Router& routes() {
  static http::Router r;
  return r;
}

handlers::AppEnvHandlers& appEnv() {
  static handlers::AppEnvHandlers h;
  return h;
}

namespace {

// Request-body limits: small JSON records by default. The session holds the
// open tabs' places and the expanded folders of a large library, never text.
constexpr std::size_t kSessionBodyLimit = 4 << 20;
// A saved document is sent whole as the request body.
constexpr std::size_t kDocumentBodyLimit = 64 << 20;
// An uploaded image of up to 20 MiB with room for the rest of its form.
constexpr std::size_t kImageUploadBodyLimit = (20 << 20) + (1 << 20);

// One line per route, in registration order. Routes with a guard mode are
// wrapped by the library-epoch guard; kBare ones are registered as they are.
constexpr handlers::GuardMode kBare = -1;
// Routes of library-scoped guard modes (1 and 2) read or change the library
// and wait for it to be open, except those marked kOwnFiles, which touch
// only the program's own files.
constexpr bool kOwnFiles = false;
struct RouteLine {
  const char* pattern;
  handlers::GuardMode guard;
  http::Handler handler;
  std::size_t bodyLimit = http::kDefaultBodyLimit;
  bool library = true;
  http::BodyKind body = http::BodyKind::JSON;
};

std::vector<RouteLine> routeTable() {
  using namespace handlers;  // NOLINT: the table reads better with bare handler names
  return {
      {"/", kBare, HandleFrontend},
      {"/api/files/tree", 2, HandleFileTree},
      {"/api/files/read", 2, HandleFileRead},
      {"/api/files/write", 2, HandleFileWrite, kDocumentBodyLimit, true, http::BodyKind::Raw},
      {"/api/files/new", 2, HandleFileNew},
      {"/api/folders/new", 2, HandleFolderNew},
      {"/api/files/delete", 2, HandleFileDelete},
      {"/api/files/rename", 2, HandleRename},
      {"/api/files/copy", 2, HandleCopy},
      {"/api/files/move", 2, HandleMove},
      {"/api/files/download", 1, HandleFileDownload},
      {"/api/folders/download", 2, HandleFolderDownload},
      {"/api/links/scrape", 2, HandleLinkScrape},
      {"/api/links/scrape/progress", 1, HandleLinkScrapeProgress, http::kDefaultBodyLimit, kOwnFiles},
      {"/api/files/build", 2, HandleBuildText},
      {"/api/files/upload-image", 2, HandleUploadImage, kImageUploadBodyLimit, true, http::BodyKind::Raw},
      {"/api/settings", 0, HandleSettings},
      {"/api/session", 1, HandleSession, kSessionBodyLimit, kOwnFiles},
      {"/api/config", 0, GetConfig},
      {"/api/appenv", 0, [](http::Request& r, http::Response& w) { appEnv().Serve(r, w); }},
      {"/api/app/version", 0, HandleAppVersion},
      {"/api/system/open-url", 0, HandleSystemOpenURL},
      {"/api/search", 2, HandleSearch},
      {"/api/ai/check", 2, CheckTextWithAI},
  };
}

}  // namespace

void registerRoutes(http::Router& r) {
  for (auto& line : routeTable()) {
    if ((line.guard == 1 || line.guard == 2) && line.library)
      line.handler = handlers::LibraryReady(std::move(line.handler));
    http::Handler h = line.guard == kBare ? std::move(line.handler)
                                          : handlers::LibraryRoute(line.guard, std::move(line.handler));
    r.handle(line.pattern, std::move(h), line.bodyLimit, line.body);
  }
  // The version, server and attach routes, and the folder picker with them.
  handlers::RegisterVersionRoutes(r);
}

Result<std::string> setup() {
  if (auto st = config::loadDotEnv(".env"); !st)
    log::line("Внимание: файл .env не найден, используются деволтные значения");
  if (auto st = setupDocumentsDir(installRoot().root); !st) return fail(st.error());
  std::string portText = config::get("PORT");
  if (portText.empty()) portText = "8080";
  if (!embedded::find("index.html"))
    return fail(Error("Failed to create embedded file system: index.html is missing"));
  appEnv().switcher = &libraryRuntime();
  registerRoutes(routes());
  // SSH connection folders left by a run of ours that was killed.
  versions::sweepStaleSshControlFolders();
  // The library is opened once the port is open (run): until then, and
  // while it opens, the routes that touch it wait.
  handlers::beginLibraryOpening();
  startUpdateLayer();
  startInstallLayer();
  std::error_code ec;
  std::string base = fs::absolute(installRoot().root, ec).string();
  if (ec) {
    log::printf("Warning: failed to get backend root directory: {}", ec.message());
    base = ".";
  }
  auto archives = std::make_shared<handlers::ArchiveService>(base);
  handlers::SetArchives(archives);
  archives->StartCleanup();
  if (auto st = cleanupDownloadsFolder(base); !st)
    log::printf("Warning: failed to clean up Downloads folder: {}", st.error().message());
  return portText;
}

namespace {
// The desktop window while it is open, for an end that does not come from it.
std::mutex& windowMu() {
  static std::mutex mu;
  return mu;
}
lorca::UI*& openWindow() {
  static lorca::UI* ui = nullptr;
  return ui;
}

// RUN_BROWSER_ON_STARTUP belongs to a console variant of the program: this
// build always opens its own window. QUORVEL_NO_WINDOW is the switch for
// runs without a desktop (tests, servers).
bool windowWanted() {
  const std::string off = config::get("QUORVEL_NO_WINDOW");
  return off.empty() || off == "0";
}

// Opens the desktop window and ends the program (status 0) once its
// browser has ended. Returns only when no window could be opened, after
// sending the user to the default browser instead.
void runWindow(const std::string& address, const std::string& browserFlag) {
  if (auto browser = resolveBrowser(browserFlag)) {
    log::printf("using browser: {}", *browser);
    config::set("LORCACHROME", *browser);
  } else if (!browserFlag.empty()) {
    log::printf("requested browser {} not found; falling back to auto-detect", quote(browserFlag));
  }
  std::vector<std::string> extra = {std::string("--remote-allow-origins=") + lorca::kOrigin};
  // Test switch: the window without a display, and without the browser
  // reaching out to the network.
  if (config::get("QUORVEL_WINDOW_HEADLESS") == "1")
    extra.insert(extra.end(), {"--headless", "--disable-gpu", "--disable-component-update"});
  auto ui = lorca::New(address, "", 1200, 800, extra);
  if (!ui) {
    log::printf("lorca.New failed: {}", ui.error().message());
    platform::messageBox("Десктоп-режим недоступен",
                         "Не удалось открыть отдельное окно через Edge/Chrome.\n"
                         "Открываю редактор в браузере по умолчанию.");
    if (auto st = platform::openInDefaultBrowser(address); !st)
      log::printf("Warning: failed to open browser: {}", st.error().message());
    return;
  }
  {
    std::lock_guard lock(windowMu());
    openWindow() = ui->get();
  }
  (*ui)->Done().wait();
  {
    // The browser has ended and its profile is gone: nothing to close.
    std::lock_guard lock(windowMu());
    openWindow() = nullptr;
  }
  endProgram("the window was closed");
}
}  // namespace

namespace {

// The listening side of this process. A version started to take over lets
// this one go only once it serves on the port, which it can bind only after
// this process stopped listening there.
struct Listening {
  std::mutex mu;
  int port = 0;
  http::Server* server = nullptr;  // the one serving now
  std::shared_future<void> ended;  // ready once its accept loop returned
  std::vector<http::Server*> all;  // every server of this process, released ones too
};
Listening& listening() {
  static Listening l;
  return l;
}

// Serves the routes on the listening socket `fd` from a thread of its own.
void serveOnLocked(Listening& l, int fd, int port) {
  // Never deleted: a released server's connections may still be answering
  // (the request that released it among them).
  auto* server = new http::Server(routes(), port);
  std::promise<void> done;
  l.ended = done.get_future().share();
  l.server = server;
  l.all.push_back(server);
  l.port = port;
  std::thread([server, fd, done = std::move(done)]() mutable {
    if (auto st = server->serve(fd); !st) log::printf("server error: {}", st.error().message());
    done.set_value();
  }).detach();
}

}  // namespace

void serveOn(int fd, int port) {
  auto& l = listening();
  std::lock_guard lock(l.mu);
  serveOnLocked(l, fd, port);
}

int releasePort() {
  auto& l = listening();
  std::lock_guard lock(l.mu);
  if (!l.server) return 0;
  l.server->close();
  // The accept loop closes the socket on its way out.
  if (l.ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    log::printf("server: the listener on :{} did not stop", l.port);
  l.server = nullptr;
  return l.port;
}

Status reclaimPort() {
  auto& l = listening();
  std::lock_guard lock(l.mu);
  if (l.server) return {};
  if (l.port <= 0) return fail(Error("no port to listen on"));
  auto fd = install::ListenWithRetry("127.0.0.1:" + std::to_string(l.port), std::chrono::seconds(5));
  if (!fd) return fail(fd.error());
  serveOnLocked(l, *fd, l.port);
  log::printf("server: listening on :{} again", l.port);
  return {};
}

int run(const std::string& browserFlag) {
  const InstallRoot& root = installRoot();
  // The log file is not chosen yet: these lines go to standard error.
  for (const auto& f : root.failures) log::printf("warning: install root: {}", f);
  (void)::chdir(root.root.c_str());
  initFileLogging(root.root);
  if (!root.failures.empty()) {
    std::string text;
    for (const auto& f : root.failures) text += (text.empty() ? "" : "\n") + f;
    platform::messageBox("Не удалось создать маркер установки",
                         "Редактор запустится, но обновления недоступны:\n\n" + text);
  }
  if (auto created = ensureEnv("."); !created)
    log::printf("warning: could not create .env: {}", created.error().message());

  auto port = setup();
  if (!port) {
    const std::string& msg = port.error().message();
    if (msg.starts_with("Failed to create embedded file system"))
      log::line(msg);
    else
      log::printf("Не получилось создать папку для книг: {}", msg);
    return 1;
  }
  log::printf("quorvel.editor {}, build {}", buildinfo::Version, buildinfo::BuildDate);
  const std::string address = "http://127.0.0.1:" + *port;

  auto listener = install::ListenWithRetry("127.0.0.1:" + *port, std::chrono::seconds(5));
  if (!listener) {
    log::printf("listen on :{} failed: {}", *port, listener.error().message());
    platform::messageBox("Не удалось запустить редактор",
                         "Порт " + *port + " занят — возможно, редактор уже запущен.\n\n" +
                             listener.error().message());
    if (windowWanted()) (void)platform::openInDefaultBrowser(address);
    return 0;
  }
  catchEndSignals();
  serveOn(*listener, install::boundPort(*listener));
  // Opening the library sweeps the whole folder and completes interrupted
  // operations, which takes long with a large book: the page is served
  // meanwhile, and what touches the library waits for it.
  std::thread([root = handlers::DocumentsDir()] {
    startVersionLayer(root);
    handlers::endLibraryOpening();
  }).detach();

  if (windowWanted()) runWindow(address, browserFlag);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// How long running requests (saves, versions) get to finish once the
// program ends, and how long the whole end may take before the process
// goes anyway: whatever is cut off then is what a crash would cut off,
// which the stores are built to survive.
constexpr auto kRequestsGrace = std::chrono::seconds(15);
constexpr auto kEndLimit = std::chrono::seconds(25);

int endSignalPipe[2] = {-1, -1};

void onEndSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(endSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void catchEndSignals() {
  if (::pipe2(endSignalPipe, O_CLOEXEC) != 0) {
    log::printf("warning: cannot watch for end signals: {}", sysError(errno, "pipe").message());
    return;
  }
  ::fcntl(endSignalPipe[1], F_SETFL, O_NONBLOCK);
  // A handler, not a blocked mask: the programs we start inherit a mask,
  // while caught signals go back to their defaults in them.
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::thread([] {
    unsigned char sig = 0;
    while (::read(endSignalPipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    endProgram(sig == SIGINT ? "SIGINT" : "SIGTERM");
  }).detach();
}

void endProgram(std::string_view why) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    // The first caller ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  const auto start = std::chrono::steady_clock::now();
  log::printf("ending: {}", why);
  std::thread([] {
    std::this_thread::sleep_for(kEndLimit);
    log::printf("ending: not done after {} s; ending anyway", kEndLimit.count());
    platform::exitAfterFlush(0);
  }).detach();

  // No new request: the listeners close, idle connections with them.
  std::vector<http::Server*> servers;
  {
    auto& l = listening();
    std::lock_guard lock(l.mu);
    servers = l.all;
  }
  for (auto* s : servers) s->close();
  // Saves and versions in progress finish; streams are told to end.
  const auto grace = start + kRequestsGrace;
  for (auto* s : servers)
    if (!s->drain(grace)) log::line("ending: requests still running; the library is closed after them");
  // The library's loops stop and its store closes: the stat cache is
  // written, the library lock released.
  StopVersionLayer();
  // The window's browser ends and its profile folder goes.
  lorca::UI* ui = nullptr;
  {
    std::lock_guard lock(windowMu());
    ui = openWindow();
  }
  if (ui) {
    if (auto st = ui->Close(); !st) log::printf("ending: window: {}", st.error().message());
  }
  log::line("ending: done");
  platform::exitAfterFlush(0);
}

}  // namespace quorvel::app
