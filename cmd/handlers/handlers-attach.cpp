// Attaching a folder that holds a copy of the version history as a folder
// server: the preview of what a folder holds, and attaching it.
#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-versions.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/versions_api.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"

namespace quorvel::handlers {

namespace versions_attach_detail {
const BodyShape kAttachShape = {{"folder", BodyType::String}, {"name", BodyType::String},
                                {"mode", BodyType::String}};
}

void HandleVersionAttachPreview(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  const std::string folder = r.query("folder");
  // An absent or empty folder parameter gets the kNotReadableStore answer at once, so
  // InspectAttached is never called with an empty path.
  if (folder.empty()) return writeAttachError(w, Error(versions::kNotReadableStore));
  auto found = svc->InspectAttached(folder);
  if (!found) return writeAttachError(w, found.error());
  writeJSON(w, versions::attachedFolderToJSON(*found));
}

void HandleVersionAttach(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, versions_attach_detail::kAttachShape);
  if (!body) return;
  const std::string folder = stringField(*body, "folder");
  if (folder.empty()) return writeAttachError(w, Error(versions::kNotReadableStore));
  std::string mode = stringField(*body, "mode");
  // A missing or empty mode means "verify". Other text is handed to AttachRemote as it came, so
  // the modes themselves are the service's to judge.
  if (mode.empty()) mode = "verify";
  // AttachRemote gives back a pair. The result is turned into JSON only after the status has been
  // found good, and on failure the status alone makes the reply. The request's context goes along
  // with the call.
  auto [result, st] = svc->AttachRemote(r.ctx, folder, stringField(*body, "name"), mode);
  if (!st) return writeAttachError(w, st.error());
  writeJSON(w, versions::attachResultToJSON(result));
}

}  // namespace quorvel::handlers
