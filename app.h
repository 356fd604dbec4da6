// Start-up: install root, log file, .env, library folder, routes, listener.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/httpserver/router.h"

namespace quorvel::handlers {
struct AppEnvHandlers;
}

namespace quorvel::app {

struct InstallRoot {
  std::string root;                   // never empty; "." when nothing better is known
  std::vector<std::string> failures;  // met while writing the marker
};

inline constexpr const char* kMarkerName = ".install-root";
inline constexpr const char* kMarkerContent = "quorvel.editor install root\n";

// Computed on the first call and cached for the life of the process.
const InstallRoot& installRoot();
// The search itself, for a given executable path and working directory.
InstallRoot findInstallRoot(const std::string& exePath, const std::string& cwd);
Status ensureInstallMarker(const std::string& dir);

void initFileLogging(const std::string& root);

// Creates .env in `dir` when missing: a copy of .env-example, else the
// built-in template. Returns whether it was created.
Result<bool> ensureEnv(const std::string& dir);
std::string envTemplate();

Status setupDocumentsDir(const std::string& root);
Status cleanupDownloadsFolder(const std::string& base);

// The process-wide route table with every route registered.
http::Router& routes();
void registerRoutes(http::Router& router);
// The process-wide .env endpoint; the library runtime attaches itself as its
// switcher before the listener opens.
handlers::AppEnvHandlers& appEnv();

// Steps 9-20 of start-up; returns the port text or a fatal failure (the
// process then ends with status 1).
Result<std::string> setup();

// The listener: serveOn serves the routes on an open listening socket;
// releasePort stops listening (the socket closed) and gives the port let go,
// 0 when nothing listens; reclaimPort listens on that port again.
void serveOn(int fd, int port);
int releasePort();
Status reclaimPort();

// The whole program after flags were parsed.
int run(const std::string& browserFlag);

// SIGTERM and SIGINT end the program as endProgram does.
void catchEndSignals();
// Ends the program in order, with status 0: no new requests, running ones
// finish (for a bounded time), the library closes (its stat cache written,
// its lock released), the window's browser ends. A second caller waits for
// the first one's end.
[[noreturn]] void endProgram(std::string_view why);

}  // namespace quorvel::app
