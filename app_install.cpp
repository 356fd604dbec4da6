/*
 * Wires up the installer at start-up and works out whether this install root can take updates. The
 * service's store, boot handshake and clean-up run before the install routes are registered, so no
 * install request arrives ahead of them. The options passed on hold callbacks into the library
 * runtime and the listener, through which the library can be closed and the port released or taken
 * back.
 */
#include "app_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <random>

#include "app.h"
#include "app_library.h"
#include "cmd/handlers/app_versions_api.h"
#include "core/log.h"
#include "internal/install/install.h"

namespace quorvel::app {

// Creating a real file tests write access directly. The probe comes before the marker test, so a
// read-only root is reported as such even when it has no marker either.
std::pair<bool, std::string> installableAt(const std::string& root) {
  std::random_device rd;
  const std::string probe = root + "/.install-write-probe-" + std::to_string(rd()) + std::to_string(rd());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {false, "папка приложения недоступна для записи: " + root};
  ::close(fd);
  ::unlink(probe.c_str());
  struct stat st {};
  // lstat does not follow links, so a symlink under the marker's name does not count.
  // findInstallRoot picks a development tree without writing a marker, which leads such a run to
  // the refusal below.
  if (::lstat((root + "/" + kMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {true, ""};
  return {false, "запуск из исходных файлов: обновления доступны только собранной программе"};
}

std::pair<bool, std::string> installable() {
  static std::mutex mu;
  static std::optional<std::pair<bool, std::string>> cached;
  std::lock_guard lock(mu);
  if (!cached) cached = installableAt(installRoot().root);
  return *cached;
}

std::shared_ptr<install::Service> startInstallLayerWith(http::Router& router, const std::string& root) {
  auto svc = std::make_shared<install::Service>(root);
  if (auto st = svc->EnsureStore(); !st)
    log::printf("Обновления: каталог версий недоступен: {}", st.error().message());
  if (svc->BootHandshake(svc->options().running))
    log::line("Обновления: в корне установлена другая версия, для неё нужен перезапуск");
  if (std::string notice = svc->HandshakeNotice(); !notice.empty()) {
    log::printf("Обновления: {}", notice);
    setHistoryUnavailable(notice);
  }
  svc->CleanupOld();
  handlers::InstallerOptions opts;
  opts.Installable = installable;
  opts.HistoryUnavailable = HistoryUnavailable;
  opts.SetHistoryUnavailable = setHistoryUnavailable;
  opts.StopVersionLayer = StopVersionLayer;
  opts.ReleasePort = releasePort;
  opts.ReclaimPort = reclaimPort;
  handlers::InstallInstaller(svc, std::move(opts));
  handlers::RegisterInstallRoutes(router);
  return svc;
}

void startInstallLayer() {
  std::error_code ec;
  std::string root = std::filesystem::absolute(installRoot().root, ec).string();
  if (ec) root = installRoot().root;
  startInstallLayerWith(routes(), root);
}

}  // namespace quorvel::app
