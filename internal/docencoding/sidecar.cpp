// The companion directory of a document and the encoding sidecar inside it,
// "encoding.json", which remembers the code page a document is stored in and
// whether the user chose it ("user") or the system guessed it ("auto").
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/docencoding/docencoding.h"
#include "internal/library/atomic.h"
#include "internal/library/paths.h"

namespace quorvel::docencoding {
namespace sidecar_detail {

constexpr const char* kSidecarName = "encoding.json";

// An empty path gives "." and a path of nothing but slashes gives "/". Trailing slashes are cut
// before the search, so "/a/b/" gives "b" and not an empty name.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The cut keeps the slash, so "/a" is reduced to "/" and not to an empty string. A path with no
// slash lies in ".".
std::string dirName(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return library::CleanPath(p.substr(0, slash + 1));
}

Error badPath(std::string_view doc) {
  return Error(kBadDocumentPath).rewrap(std::string(kBadDocumentPath.text) + ": " + quote(doc));
}

// Accepts absolute paths that can name a file and rejects the rest before any caller touches the
// disk. For "/docs/a.txt" the sidecar lies in a directory named ".a.txt" beside the document.
Result<std::string> sidecarPath(std::string_view doc) {
  if (doc.empty() || doc.front() != '/' || doc.back() == '/' || doc.back() == '\\') return fail(badPath(doc));
  std::string clean = library::CleanPath(doc);
  std::string base = baseName(clean);
  // Checked again after cleaning, since "/." passes the first test yet names the root, which is
  // its own directory.
  if (base == "." || base == ".." || dirName(clean) == clean) return fail(badPath(doc));
  struct stat st{};
  // Only an existing directory is refused. When stat fails the path goes through, so a document
  // that does not exist yet can still have a sidecar path.
  if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(badPath(doc));
  return library::CleanPath(CompanionDir(clean) + "/" + kSidecarName);
}

// `want` must be given in lower case, because only the bytes of `key` are folded, and only A to Z.
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace sidecar_detail

std::string CompanionDir(std::string_view documentPath) {
  using namespace sidecar_detail;
  std::string dir = dirName(documentPath);
  return library::CleanPath(dir + "/." + baseName(documentPath));
}

// One field of the wrong type rejects the whole sidecar, while unknown keys are skipped. Missing
// fields keep their starting values, so an object without a version still holds 0 and fails the
// check after the loop.
std::optional<Sidecar> SidecarFromBytes(std::string_view bytes) {
  auto parsed = parseJSON(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::int64_t version = 0;
  std::string encoding, source;
  // Keys match in any letter case; a later key overrides an earlier one and
  // null leaves a field as it was, as a JSON decoder into a record does.
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_null()) continue;
    if (sidecar_detail::keyIs(key, "version")) {
      if (!value.is_number_integer()) return std::nullopt;
      version = value.get<std::int64_t>();
    } else if (sidecar_detail::keyIs(key, "encoding")) {
      if (!value.is_string()) return std::nullopt;
      encoding = value.get<std::string>();
    } else if (sidecar_detail::keyIs(key, "source")) {
      if (!value.is_string()) return std::nullopt;
      source = value.get<std::string>();
    }
  }
  if (version != 1 || (source != "auto" && source != "user")) return std::nullopt;
  auto canon = CanonicalLabel(encoding);
  if (!canon) return std::nullopt;
  // The label goes out in its canonical form, whichever accepted spelling the file holds.
  return Sidecar{1, *canon, source};
}

// A bad path, an unreadable file and invalid content all give nullopt, so callers such as
// TextForMatching treat them like a missing sidecar.
std::optional<Sidecar> ReadSidecar(const std::string& documentPath) {
  auto path = sidecar_detail::sidecarPath(documentPath);
  if (!path) return std::nullopt;
  auto bytes = readFile(*path);
  if (!bytes) return std::nullopt;
  return SidecarFromBytes(*bytes);
}

// Encoding and source are checked before the disk is touched, so a rejected call leaves an
// existing sidecar as it was.
Status WriteSidecar(const std::string& documentPath, const Sidecar& sidecar) {
  auto canon = CanonicalLabel(sidecar.encoding);
  if (!canon)
    return fail(Error(kUnknownLabel).rewrap(std::string(kUnknownLabel.text) + ": " + quote(sidecar.encoding)));
  if (sidecar.source != "auto" && sidecar.source != "user")
    return fail(Error(kInvalidSidecarSource)
                    .rewrap(std::string(kInvalidSidecarSource.text) + ": " + quote(sidecar.source)));
  auto path = sidecar_detail::sidecarPath(documentPath);
  if (!path) return fail(path.error());
  // Labels and sources are plain ASCII, so the JSON is written as text.
  std::string text = R"({"version":1,"encoding":")" + *canon + R"(","source":")" + sidecar.source + R"("})";
  // The companion directory may not exist yet and has to be there before the file is written into
  // it.
  if (auto s = mkdirAll(sidecar_detail::dirName(*path), 0755); !s) return s;
  return library::WriteAtomic(*path, text);
}

Status RemoveSidecar(const std::string& documentPath) {
  auto path = sidecar_detail::sidecarPath(documentPath);
  if (!path) return fail(path.error());
  // A sidecar that is already gone counts as removed, so the call can be repeated. The companion
  // directory itself stays.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(sysError(errno, "remove " + *path));
  return {};
}

}  // namespace quorvel::docencoding
