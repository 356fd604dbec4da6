// Manuscript assembly: chosen documents of one folder joined, in the
// writer's order, into "<folder>.<YYYY-MM-DD>". Each document is read in its
// own encoding, as opening it would read it: documents that share one
// encoding are joined as stored and the result remembers that encoding in
// its sidecar; documents in different encodings are all written as UTF-8.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-tools.h"
#include "cmd/handlers/reply.h"
#include "core/files.h"
#include "internal/docencoding/docencoding.h"
#include "internal/library/atomic.h"
#include "internal/library/locks.h"
#include "internal/library/paths.h"

namespace quorvel::handlers {

namespace build_detail {

constexpr const char* kNoPlaceForResult = "Сюда собранный текст положить нельзя: выберите другое место.";
constexpr const char* kNothingReadable = "Ни один из выбранных файлов не удалось прочитать: текст не собран.";

std::string todayLocal() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string lastSegment(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentRel(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, slash));
}

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string absolutePath(const std::string& p, bool* ok) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  *ok = !ec;
  if (ec) return p;
  // Without a trailing "/": a library folder configured with one would
  // otherwise give the result an empty folder name (".2026-12-15").
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The whole content of a library file opened under the path rules (no
// links, regular files only); nullopt when it cannot be read.
std::optional<std::string> readEntry(const std::string& root, const std::string& rel) {
  auto f = library::OpenRead(root, rel);
  if (!f) return std::nullopt;
  auto bytes = readToEnd(f->get(), "read");
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

struct BuildRequest {
  std::string folderPath;
  std::vector<std::string> files;
  std::string buildLocation;
};

std::optional<BuildRequest> parseRequest(std::string_view body) {
  auto parsed = parseJSON(body);
  // null decodes as an empty request, which then lacks its fields.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  const Json& j = *parsed;
  BuildRequest req;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("folderPath", req.folderPath) || !text("buildLocation", req.buildLocation)) return std::nullopt;
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& f : *it) {
      if (!f.is_string()) return std::nullopt;
      req.files.push_back(f.get<std::string>());
    }
  }
  return req;
}

}  // namespace build_detail

void HandleBuildText(http::Request& r, http::Response& w) {
  using namespace build_detail;  // NOLINT: this file's own helpers
  if (!requireMethod(r, w, "POST")) return;
  auto req = parseRequest(r.body);
  if (!req) {
    w.text(400, "Invalid JSON");
    return;
  }
  if (req->folderPath.empty() || req->files.empty()) {
    w.text(400, "Folder path and files required");
    return;
  }
  std::string folderRel = library::CleanPath(req->folderPath);
  if (folderRel.find("..") != std::string::npos) {
    w.text(400, "Invalid path");
    return;
  }
  if (folderRel.starts_with('/')) folderRel.erase(0, 1);

  const auto libRoot = libraryRoot(w);
  if (!libRoot) return;
  const std::string& root = *libRoot;
  auto folder = library::ResolveLibraryPath(root, folderRel);
  if (!folder) {
    w.text(400, "Invalid folder path");
    return;
  }
  bool ok = false;
  const std::string folderAbs = absolutePath(*folder, &ok);
  if (!ok) {
    w.text(400, "Invalid path");
    return;
  }
  bool rootOk = false;
  const std::string rootAbs = absolutePath(root, &rootOk);
  if (!rootOk || !library::detail::insideRoot(rootAbs, folderAbs)) {
    w.text(403, kNoPlaceForResult);
    return;
  }
  struct stat st;
  if (::stat(folderAbs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    w.text(404, kNoSuchPlaceText);
    return;
  }

  const std::string name = lastSegment(folderAbs) + "." + todayLocal();
  std::string resultDirRel;
  const std::string& location = req->buildLocation;
  if (location == "inside") {
    resultDirRel = folderRel;
  } else if (location == "parent") {
    if (folderRel == ".") {
      w.text(403, kNoPlaceForResult);
      return;
    }
    resultDirRel = parentRel(folderRel);
  } else if (location == "subfolder") {
    resultDirRel = joinRel(folderRel, kBuildSubfolder);
  } else {
    w.text(400, "Invalid build location");
    return;
  }
  const std::string resultRel = joinRel(resultDirRel, name);
  auto result = library::ResolveMutationPath(root, resultRel);
  if (!result) {
    w.text(403, kNoPlaceForResult);
    return;
  }

  // The result and its companion folder (its sidecar) are written under
  // their path locks, so a save, move or delete of the same path (or a
  // folder above it) never interleaves with them.
  auto held = PathLocks().LockManyCtx(r.ctx, {resultRel, docencoding::CompanionDir(resultRel)});
  if (!held) {
    w.text(503, kStorageBusy);
    return;
  }
  if (location == "subfolder") {
    std::error_code ec;
    std::filesystem::create_directories(folderAbs + "/" + kBuildSubfolder, ec);
    if (ec) {
      if (!writeKnownFileFailure(w, sysError(ec.value(), "mkdir"))) w.text(500, std::string("Не удалось создать папку «") + kBuildSubfolder + "».");
      return;
    }
  }

  std::vector<std::optional<docencoding::ManuscriptPart>> parts;
  std::size_t used = 0;
  for (const auto& name : req->files) {
    auto& part = parts.emplace_back();
    std::string entry = library::CleanPath(name);
    if (entry.find("..") != std::string::npos || entry.find('/') != std::string::npos ||
        entry.find('\\') != std::string::npos)
      continue;
    auto bytes = readEntry(root, joinRel(folderRel, entry));
    if (!bytes) continue;
    part = docencoding::ManuscriptPart{std::move(*bytes), docencoding::ReadSidecar(folderAbs + "/" + entry)};
    ++used;
  }
  // Nothing readable: a file of bare separators would look like a result.
  if (used == 0) {
    w.text(400, kNothingReadable);
    return;
  }
  auto joined = docencoding::JoinManuscript(parts, "\n\n");
  if (joined.undetermined) {
    w.text(422, "Не удалось определить кодировку файла «" + library::CleanPath(req->files[*joined.undetermined]) +
                    "», а остальные файлы в другой кодировке. Откройте его, выберите кодировку и соберите текст снова.");
    return;
  }
  if (auto written = library::WriteAtomic(*result, joined.bytes); !written) {
    writeFileFailure(w, written.error());
    return;
  }
  // A sidecar left by an earlier result of the same day would make this
  // one open in that result's encoding.
  const bool legacy = !joined.label.empty() && joined.label != "utf-8";
  bool resultOk = false;
  const std::string resultAbs = absolutePath(*result, &resultOk);
  auto remembered = legacy ? docencoding::WriteSidecar(resultAbs, {1, joined.label, "auto"})
                           : docencoding::RemoveSidecar(resultAbs);
  if (!remembered) {
    writeFileFailure(w, remembered.error());
    return;
  }
  OrderedJson j;
  j["path"] = resultRel;
  w.json(200, j);
}

}  // namespace quorvel::handlers
