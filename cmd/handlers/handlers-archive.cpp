// The folder-archive endpoint: builds a zip of a library folder while the
// request waits and answers the key under which the download endpoint
// hands it out.
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "cmd/handlers/archive_service.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"
#include "cmd/handlers/reply.h"

namespace quorvel::handlers {

void HandleFolderDownload(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "POST")) return;
  const std::string rel = r.query("path");
  if (rel.empty()) {
    w.text(400, "Path parameter required");
    return;
  }
  auto root = libraryRoot(w);
  if (!root) return;
  auto resolved = resolveForRead(w, *root, rel);
  if (!resolved) return;
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      w.text(404, "Folder not found");
    else
      writeFileFailure(w, sysError(errno, "stat " + *resolved));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    w.text(400, "Path is not a folder");
    return;
  }
  auto service = Archives();
  if (!service) {
    w.text(500, "archive service is not running");
    return;
  }
  const bool images = r.query("includeImages") == "true";
  const bool binary = r.query("includeBinary") == "true";
  const bool all = r.query("includeAll") == "true";
  std::string stoppedAt;
  auto archive = service->CreateFolderArchive(*resolved, images, binary, all, &stoppedAt);
  if (!archive) {
    // A file or folder of the library that may not be read is named as the
    // writer knows it.
    if (is(archive.error(), kNoPermission) && stoppedAt.starts_with(*resolved)) {
      std::string named = rel;
      if (stoppedAt.size() > resolved->size() && stoppedAt[resolved->size()] == '/')
        named += stoppedAt.substr(resolved->size());
      w.text(403, "Нет прав на чтение «" + named + "»: разрешите чтение в свойствах и повторите попытку.");
      return;
    }
    w.text(500, archive.error().message());
    return;
  }
  const std::string key = service->NewKey();
  if (auto added = service->AddArchiveToCache(*archive, key); !added) {
    deleteArchiveFile(*archive);
    w.text(500, added.error().message());
    return;
  }
  OrderedJson j;
  j["archiveKey"] = key;
  w.json(200, j);
}

}  // namespace quorvel::handlers
