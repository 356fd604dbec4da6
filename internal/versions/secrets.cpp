/*
 * Answers each credential lookup with one fixed error, without reading its arguments.
 */
#include "internal/versions/secrets.h"

#include "internal/versions/errors.h"

namespace quorvel::versions {

Result<std::string> keyringGet(const std::string&, const std::string&) { return fail(Error(kKeyringUnavailable)); }

}  // namespace quorvel::versions
