/*
 * Starts the browser on a profile folder and ties a temporary folder's life to the browser's. New
 * settles the profile, builds the argument list and starts the browser, then hands browser and
 * folder to a UI. The UI's waiter thread blocks until the browser has ended, removes a temporary
 * profile and only then fulfils the promise behind Done(). Close and the destructor kill the
 * browser first, since the waiter cannot finish before it has ended.
 */
#include "internal/lorca/ui.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/log.h"
#include "internal/platform/platform.h"

namespace quorvel::lorca {

namespace {

// Tries up to five times, pausing 100 ms after each failure, so a folder that stays busy costs
// about half a second. An empty name means there is no temporary profile; a folder already gone
// counts as removed.
Status removeProfile(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  // Helper processes that were just killed may still be closing files in it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::remove_all(dir, ec);
    if (!ec) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(Error("remove " + dir + ": " + ec.message()));
}

}  // namespace

const std::vector<std::string>& defaultChromeArgs() {
  static const std::vector<std::string> args = {
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-features=site-per-process",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--disable-translate",
      "--disable-windows10-custom-titlebar",
      "--metrics-recording-only",
      "--no-first-run",
      "--no-default-browser-check",
      "--safebrowsing-disable-auto-update",
      "--password-store=basic",
      "--use-mock-keychain",
  };
  return args;
}

UI::UI(std::unique_ptr<Chrome> chrome, std::string tmpDir)
    : chrome_(std::move(chrome)), tmpDir_(std::move(tmpDir)), done_(donePromise_.get_future().share()) {
  waiter_ = std::thread([this, exited = chrome_->exited()] {
    exited.wait();
    if (auto st = removeProfile(tmpDir_); !st)
      log::printf("Warning: failed to remove the browser profile: {}", st.error().message());
    // Set even after a failed removal, so a leftover folder does not keep Done() waiting.
    donePromise_.set_value();
  });
}

UI::~UI() {
  (void)chrome_->kill();
  waiter_.join();
}

Status UI::Close() {
  if (auto st = chrome_->kill(); !st) return st;
  done_.wait();
  // The waiter has already tried: this finds nothing left, or tries again and reports a failure
  // the waiter only logged.
  return removeProfile(tmpDir_);
}

Result<std::unique_ptr<UI>> New(const std::string& url, const std::string& profileDir, int width,
                                int height, const std::vector<std::string>& extraArgs) {
  std::string dir = profileDir, tmpDir;
  if (dir.empty()) {
    std::string tmpl = platform::tempDir() + "/lorcaXXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail(sysError(errno, "make browser profile folder"));
    // mkdtemp has replaced the X's in place, so tmpl holds the real path. For a caller's folder
    // tmpDir stays empty, which spares it from removal.
    dir = tmpDir = tmpl;
  }
  std::vector<std::string> args = defaultChromeArgs();
  args.push_back("--app=" + (url.empty() ? std::string("data:text/html,<html></html>") : url));
  args.push_back("--user-data-dir=" + dir);
  args.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // Added after extraArgs because Chromium takes the last of a repeated switch.
  args.push_back("--remote-debugging-port=0");
  auto chrome = newChromeWithArgs(LocateChrome(), args);
  if (!chrome) {
    (void)removeProfile(tmpDir);  // the browser has ended: newChromeWithArgs waited for it
    return fail(chrome.error());
  }
  return std::make_unique<UI>(std::move(*chrome), std::move(tmpDir));
}

}  // namespace quorvel::lorca
