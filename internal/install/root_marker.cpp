/*
 * Accepts an install root only if its marker is a regular file; an empty path, a failed lookup and
 * a wrong file type all give kNoMarker.
 */
#include <sys/stat.h>

#include "internal/install/detail.h"
#include "internal/install/install.h"
#include "internal/install/spawn.h"

namespace quorvel::install {

Status CheckInstallRoot(const std::string& installRoot) {
  if (installRoot.empty()) return fail(wrapKind(kNoMarker, "папка установки не определена"));
  struct stat st {};
  if (detail::examine(detail::join(installRoot, kRootMarkerName), st, true) != 0 ||
      !S_ISREG(st.st_mode))
    return fail(wrapKind(kNoMarker, installRoot));
  return {};
}

}  // namespace quorvel::install
