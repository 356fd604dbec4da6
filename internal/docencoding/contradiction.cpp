// Whether stored bytes contradict the encoding a sidecar names: a reading
// with more than 2 % replacement or stray control characters is not
// believable.
#include "internal/docencoding/docencoding.h"
#include "internal/docencoding/internal.h"

namespace quorvel::docencoding {

bool DecodeContradictsLabel(std::string_view label, std::string_view bytes) {
  if (bytes.empty()) return false;
  auto decoded = Decode(label, bytes);
  if (!decoded) return true;
  auto c = internal::countPenalized(*decoded);
  if (c.chars == 0) return false;
  return static_cast<double>(c.penalized) / static_cast<double>(c.chars) > 0.02;
}

}  // namespace quorvel::docencoding
