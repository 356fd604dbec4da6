// Steps shared by the application-version endpoints and the download and
// apply endpoints: the published installer, the install guard, the install
// operation lock, the body reader and the replies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cmd/handlers/app_versions_api.h"
#include "core/json.h"
#include "internal/install/install.h"

namespace quorvel::handlers {

struct installerState {
  std::shared_ptr<install::Service> svc;
  InstallerOptions opts;

  std::pair<bool, std::string> installable() const;
  std::string historyUnavailable() const;
  void markHistoryUnavailable(const std::string& text) const;
  void stopVersionLayer() const;
  // Closes the version store, starts `v` from the store, hands it this
  // process's port and checks that it still runs 2 seconds later and then
  // answers on the port as `v`. A start that fails is ended, and this
  // process listens on the port again.
  Status launchInstalled(const std::string& v) const;
};

inline constexpr const char* kBadVersion = "Недопустимый номер версии.";
inline constexpr const char* kOtherWindowBusy =
    "Другое окно обновляет программу. Дождитесь его завершения и повторите.";

// 503 "Слой установки не запущен" when nothing is published.
std::shared_ptr<const installerState> requireInstaller(http::Response& w);
bool installCSRF(const http::Request& r, http::Response& w);
// One JSON object of at most 1 MiB whose keys (any letter case) are among
// those of `fields`; every value must have the type of its sample in
// `fields`. Fills `fields` with what was sent; 400 on any failure.
bool decodeInstallBody(const http::Request& r, http::Response& w, Json& fields);

// The install operation lock, tried, never waited for: held while the
// returned value lives; empty after answering 409 busy.
std::optional<std::unique_lock<std::mutex>> beginInstallOp(http::Response& w);

void writeInstallConflict(http::Response& w, const std::string& code, const std::string& text);
void writeInstallFailure(http::Response& w, const Error& err);
std::string installErrorCode(const Error& err);
void installJSON(http::Response& w, int status, const Json& value);
void flushInstallResponse(http::Response& w);
std::string restartMessage(const std::string& v, bool restored, const std::optional<Error>& rollbackFailure);
// Ends this process 250 ms from now (installSteps().exitSoon).
void armExitTimer();
// The "cannot install here" answer of a refused installable(); false when
// installation is allowed.
bool refuseNotInstallable(const installerState& st, http::Response& w);

}  // namespace quorvel::handlers
