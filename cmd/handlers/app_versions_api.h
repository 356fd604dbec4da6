// The install endpoints: installed application versions (list, launch,
// remove, re-save, restore settings) and the download, cancel and apply of a
// release. None passes the library-epoch guard (they work with or without an
// open library); every state-changing one passes the install guard instead:
// loopback only, Sec-Fetch-Site same-origin or none, a JSON content type and
// the page's epoch header present, so no other site can drive the installer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"
#include "internal/platform/process.h"
#include "internal/update/manifest.h"

namespace quorvel::install {
class Service;
}

namespace quorvel::handlers {

// What start-up hands the endpoints besides the service; each may be empty.
struct InstallerOptions {
  std::function<std::pair<bool, std::string>()> Installable;
  std::function<std::string()> HistoryUnavailable;
  std::function<void(std::string)> SetHistoryUnavailable;
  std::function<void()> StopVersionLayer;
  // The port this process serves on, which a started version takes over:
  // ReleasePort stops listening so that it can and gives the port let go (0
  // when none); ReclaimPort listens on it again when that version did not
  // come up. Without them a started version is only checked to keep running.
  std::function<int()> ReleasePort;
  std::function<Status()> ReclaimPort;
};

// Publishes the installer (an empty `svc` withdraws it).
void InstallInstaller(std::shared_ptr<install::Service> svc, InstallerOptions opts = {});

// Registers the nine install routes, method-qualified.
void RegisterInstallRoutes(http::Router& router);

// Replaceable steps; tests swap them and put the old ones back.
struct InstallSteps {
  // Starts an installed version (the service's SpawnVersion in the program).
  std::function<Result<platform::Process>(install::Service&, const std::string&)> spawn;
  std::function<bool(const platform::Process&, std::chrono::milliseconds)> aliveWithin;
  // True once the started version `v` answers GET /api/app/version on
  // `port` with its own version, within `limit`; false as soon as it ends.
  std::function<bool(const platform::Process&, const std::string& v, int port, std::chrono::milliseconds limit)>
      serving;
  // How long a started version may take to serve on the port: long enough
  // for a slow machine's first start.
  std::chrono::milliseconds servingLimit{std::chrono::seconds(60)};
  // Ends the process soon after a successful launch (250 ms, status 0).
  std::function<void()> exitSoon;
  // The archive of a version named by the newest signed manifest.
  std::function<Result<update::FileRef>(const Context&, const std::string&)> lookupArchive;
};
InstallSteps& installSteps();

// The download manager's view, for tests: the running job's version.
std::optional<std::string> activeDownload();
// Waits until no download job runs (at most `limit`); false on timeout.
bool waitDownloadIdle(std::chrono::milliseconds limit);

}  // namespace quorvel::handlers
