// Bringing a book from a server into the library.
#include "internal/versions/journal.h"

namespace quorvel::versions {

// Until bringing books in is built, its journal stays for a build that can
// recover it.
Status recoverMaterialise(const std::string&) { return {}; }

}  // namespace quorvel::versions
