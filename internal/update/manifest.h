// The release manifest the update channel publishes: the newest version, its
// page and, per platform, the archive with its exact size and SHA-256 digest.
// A manifest is only parsed after its detached signature checked out
// (signature.h), so nothing here is trusted before that.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::update {

// The archive of one release for one platform.
struct FileRef {
  std::string URL;
  std::string SHA256;  // as written in the manifest, either letter case
  int64_t Size = 0;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Version;
  std::string Released;
  std::string Page;
  std::string Notes;
  std::string MovedTo;
  std::map<std::string, FileRef> Files;  // "windows_amd64" and the like
};

// The largest archive a manifest may announce (200 MiB).
inline constexpr int64_t kMaxArchiveSize = 209715200;

// Reads a manifest: keys match fields in any letter case, unknown keys are
// ignored, missing ones stay empty. Refuses a schema above 1
// (kUnsupportedSchema) and the first bad archive reference in key order.
Result<Manifest> ParseManifest(std::string_view bytes);

// The rules every archive reference keeps: an http(s) address with a host,
// 64 hexadecimal digits, a size from 1 byte to kMaxArchiveSize.
Status validateFileRef(std::string_view url, std::string_view sha256, int64_t size);

}  // namespace quorvel::update
