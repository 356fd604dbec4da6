/*
 * Hands the listed trees over while the process is still root, then switches the effective user
 * id; any failure on the way leaves the object inactive.
 */
#include "tests/support/as_nobody.h"

#include <unistd.h>

#include <filesystem>

namespace quorvel::testing {

namespace {
constexpr uid_t kNobody = 65534;
}

AsNobody::AsNobody(const std::vector<std::string>& owned) {
  if (::geteuid() != 0) return;
  namespace fs = std::filesystem;
  for (const auto& top : owned) {
    if (::lchown(top.c_str(), kNobody, kNobody) != 0) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return;
    if (ec) return;
  }
  // An argument of -1 leaves that id unchanged; the saved id, still root's, lets the destructor
  // switch back.
  active_ = ::setresuid(static_cast<uid_t>(-1), kNobody, static_cast<uid_t>(-1)) == 0;
}

AsNobody::~AsNobody() {
  if (active_) (void)::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
}

}  // namespace quorvel::testing
