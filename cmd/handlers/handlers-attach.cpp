// Attaching a folder that holds a copy of the version history as a folder
// server. Inspecting and attaching are not in this build yet: both routes
// check what this layer checks and then answer 501.
#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-versions.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/versions_api.h"
#include "internal/versions/errors.h"

namespace quorvel::handlers {

namespace versions_attach_detail {
const BodyShape kAttachShape = {{"folder", BodyType::String}, {"name", BodyType::String},
                                {"mode", BodyType::String}};
}

void HandleVersionAttachPreview(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "GET") || !requireVersions(w).second) return;
  if (r.query("folder").empty()) return writeAttachError(w, Error(versions::kNotReadableStore));
  writeNotBuilt(w);
}

void HandleVersionAttach(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "POST") || !requireVersions(w).second) return;
  auto body = decodeBody(w, r, versions_attach_detail::kAttachShape);
  if (!body) return;
  if (stringField(*body, "folder").empty()) return writeAttachError(w, Error(versions::kNotReadableStore));
  writeNotBuilt(w);
}

}  // namespace quorvel::handlers
