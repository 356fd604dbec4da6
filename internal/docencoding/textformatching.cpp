// Stored bytes to the text other subsystems show or search: version
// comparisons display it, the library search matches against it.
#include "internal/docencoding/codecs.h"
#include "internal/docencoding/docencoding.h"

namespace quorvel::docencoding {

std::string DecodeForDisplay(const std::optional<Sidecar>& sidecar, std::string_view bytes) {
  if (sidecar) {
    if (sidecar->encoding == "utf-8") return std::string(bytes);
    auto decoded = Decode(sidecar->encoding, bytes);
    return decoded ? std::move(*decoded) : std::string(bytes);
  }
  if (IsBinaryPreview(bytes) || validUTF8(bytes)) return std::string(bytes);
  auto guess = Detect(bytes);
  if (!guess) return std::string(bytes);
  auto decoded = Decode(*guess, bytes);
  if (!decoded) return std::string(bytes);
  if ((*guess == "utf-16le" || *guess == "utf-16be") && !UTF16BodySane(*decoded)) return std::string(bytes);
  return std::move(*decoded);
}

std::string TextForMatching(const std::string& documentPath, std::string_view bytes) {
  auto sidecar = ReadSidecar(documentPath);
  if (!sidecar && IsBinaryPreview(bytes)) return {};
  return DecodeForDisplay(sidecar, bytes);
}

}  // namespace quorvel::docencoding
