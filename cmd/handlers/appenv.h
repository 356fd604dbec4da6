// The .env settings endpoint (/api/appenv): reads and changes a fixed list of
// start-up keys in the install root's .env, line by line, keeping every other
// line as the user wrote it. A change of DOCUMENTS_DIR switches the open
// library in two phases around the file write, through a LibrarySwitcher.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// One prepared library switch, owned by whoever called Prepare until it calls
// Commit or Abort. Nothing is published before Commit; Abort undoes whatever
// a switch did (also after a failed Commit) and is harmless when repeated or
// called after a successful Commit.
class LibrarySwitch {
 public:
  virtual ~LibrarySwitch() = default;
  // Publishes the prepared library (and bumps the library epoch). A failure
  // means an unexpected fault; the caller then calls Abort.
  virtual Status Commit() = 0;
  virtual void Abort() = 0;
};

// Opens another library folder beside the current one without publishing it
// (implemented by the library runtime). `path` is the folder as the user
// wrote it; a relative path is relative to the install root.
class LibrarySwitcher {
 public:
  virtual ~LibrarySwitcher() = default;
  virtual Result<std::unique_ptr<LibrarySwitch>> Prepare(const std::string& path) = 0;
};

// The version store's failures of Prepare that the endpoint answers with a
// message of their own (409).
extern const ErrorKind& kLibraryBusy;    // "the library is busy with maintenance or a switch"
extern const ErrorKind& kLibraryInUse;   // "the library is already open in another instance"

// The editable keys, in the order of the dialog.
inline constexpr std::array<std::string_view, 15> kAppEnvKeys = {
    "PORT",          "DOCUMENTS_DIR",  "AI_PROVIDER", "OPENROUTER_TOKEN",       "OPENROUTER_MODEL",
    "POLZA_TOKEN",   "POLZA_MODEL",    "OPENAI_TOKEN", "OPENAI_URL",            "OPENAI_MODEL",
    "USE_AI",        "RUN_BROWSER_ON_STARTUP", "AUTO_SAVE", "UPDATE_URL",       "UPDATE_CHECK",
};

// What replies carry instead of a stored access token; sent back unchanged it
// leaves the stored token as it is.
inline constexpr std::string_view kTokenPlaceholder = "[сохранённый токен скрыт]";

// The peer is 127.0.0.1 or ::1 and the Host (port removed) is exactly
// 127.0.0.1, localhost, ::1 or [::1].
bool loopbackAllowed(const http::Request& r);

// An absolute http or https address (scheme in any letter case) with a host.
bool validUpdateURL(std::string_view url);

// The new .env text: every line assigning a key of `change` gets the new
// value (keeping an "export" prefix, leading blanks and the line's own line
// break); every other line stays byte for byte; keys assigned nowhere are
// appended in byte order with the file's dominant line break.
std::string updateEnvFile(std::string_view old, const std::map<std::string, std::string>& change);

struct AppEnvHandlers {
  // The library runtime; null while none is attached (a library change is
  // then refused).
  LibrarySwitcher* switcher = nullptr;
  // The working folder: where .env lies and what relative library folders
  // are relative to (the install root).
  std::string dir = ".";
  // Called after a saved non-empty UPDATE_URL, while the update checker runs.
  std::function<void()> clearUpdateOverride;

  void Get(http::Request& r, http::Response& w) const;
  void Put(http::Request& r, http::Response& w) const;
  // GET to Get, PUT to Put, any other method 405.
  void Serve(http::Request& r, http::Response& w) const;
};

}  // namespace quorvel::handlers
