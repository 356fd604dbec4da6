// The desktop window: a Chromium-family browser in app mode on the page's
// address, in a profile of its own, watched over DevTools. The program waits
// on Done() and ends when the browser has ended.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "internal/lorca/chrome.h"
#include "internal/lorca/locate.h"

namespace quorvel::lorca {

class UI {
 public:
  UI(std::unique_ptr<Chrome> chrome, std::string tmpDir);
  // Kills the browser if it still runs and waits for it.
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Ready once the browser process has ended, for whatever reason, and the
  // temporary profile folder has been removed.
  std::shared_future<void> Done() const { return done_; }

  // Kills the browser, waits for its end and removes the temporary profile
  // folder; the failure is that of the removal.
  Status Close();

  Chrome& chrome() { return *chrome_; }
  // The profile folder the driver made ("" when the caller gave one).
  const std::string& tmpDir() const { return tmpDir_; }

 private:
  std::unique_ptr<Chrome> chrome_;
  std::string tmpDir_;
  std::promise<void> donePromise_;
  std::shared_future<void> done_;
  std::thread waiter_;
};

// The browser's switches that always come first.
const std::vector<std::string>& defaultChromeArgs();

// Opens the window on `url` (a blank page when empty). Without `profileDir`
// a temporary profile folder is made and removed again when the browser has
// ended. `extraArgs` follow the driver's own switches.
Result<std::unique_ptr<UI>> New(const std::string& url, const std::string& profileDir, int width,
                                int height, const std::vector<std::string>& extraArgs);

}  // namespace quorvel::lorca
