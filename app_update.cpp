/*
 * Shares one update checker between the request handlers, an environment callback and a detached
 * thread that polls its state and logs releases. The checker and routes are published before
 * UPDATE_CHECK is consulted, so switching background checks off leaves them in place. The last
 * logged release is remembered only inside the loop, so a restarted program logs it again.
 */
#include "app_update.h"

#include <strings.h>

#include <filesystem>
#include <thread>

#include "app.h"
#include "cmd/handlers/appenv.h"
#include "cmd/handlers/update.h"
#include "core/config.h"
#include "core/log.h"
#include "internal/update/checker.h"

namespace quorvel::app {

bool updateCheckEnabled() { return strcasecmp(config::get("UPDATE_CHECK").c_str(), "false") != 0; }

void announceUpdateLoop(const Context& ctx, std::shared_ptr<update::Checker> checker,
                        std::chrono::milliseconds period) {
  std::string announced;
  auto next = std::chrono::steady_clock::now() + period;
  while (!ctx.done()) {
    // The context has no wake-up of its own: it is looked at every 50 ms.
    if (std::chrono::steady_clock::now() < next) {
      // The shorter wait wins: with 20 ms left it sleeps 20, not 50; a deadline passed meanwhile
      // gives a negative wait, which returns at once.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
      continue;
    }
    // Counted from the deadline, not from now, so a late pass doesn't shift later ones: due at 60
    // s but run at 61 s, the next is still due at 120 s.
    next += period;
    update::State s = checker->Current();
    if (s.Available && s.Latest != announced) {
      log::printf("update: available {}, download: {}", s.Latest, s.Page);
      announced = s.Latest;
    }
  }
}

void startUpdateLayer() {
  std::error_code ec;
  std::string root = std::filesystem::absolute(installRoot().root, ec).string();
  // On failure absolute() returns an empty path, which would put the source file at the filesystem
  // root.
  if (ec) root = installRoot().root;
  update::Config cfg;
  cfg.URL = update::kDefaultManifestURL;
  cfg.SourceFile = root + "/update-source.json";
  cfg.Interval = std::chrono::hours(24);
  auto checker = std::make_shared<update::Checker>(std::move(cfg));
  handlers::SetUpdateChecker(checker);
  appEnv().clearUpdateOverride = [checker] { checker->ClearOverride(); };
  handlers::RegisterUpdateRoutes(routes());
  if (!updateCheckEnabled()) {
    log::line("Обновления: фоновая проверка отключена (UPDATE_CHECK=false); «Проверить обновление» в меню работает");
    return;
  }
  // Nothing cancels it: the checker and the loop run until the process ends.
  Context bg = Context::background();
  checker->Start(bg);
  // The lambda's own copies keep the context and checker alive after this function returns.
  std::thread([bg, checker] { announceUpdateLoop(bg, checker); }).detach();
}

}  // namespace quorvel::app
