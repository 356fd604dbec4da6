/*
 * Answers two GET requests with small JSON objects, one with settings and the library epoch, one
 * with build details.
 */
#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-settings.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/reply.h"
#include "internal/buildinfo/buildinfo.h"

namespace quorvel::handlers {

void GetConfig(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "GET")) return;
  // AUTO_SAVE is the fallback: a stored autoSave replaces it, even when false.
  bool autoSave = envIsTrue("AUTO_SAVE");
  if (auto rec = readSettings(); rec && rec->contains("autoSave"))
    autoSave = (*rec)["autoSave"].get<bool>();
  OrderedJson out = OrderedJson::object();
  out["useAI"] = envIsTrue("USE_AI");
  out["autoSave"] = autoSave;
  out["libraryEpoch"] = LibraryEpoch();
  w.json(200, out);
}

void HandleAppVersion(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "GET")) return;
  OrderedJson out = OrderedJson::object();
  out["version"] = buildinfo::Version;
  out["buildDate"] = buildinfo::BuildDate;
  // Any version text other than exactly "dev" counts as a release.
  out["release"] = std::string_view(buildinfo::Version) != "dev";
  w.json(200, out);
}

}  // namespace quorvel::handlers
