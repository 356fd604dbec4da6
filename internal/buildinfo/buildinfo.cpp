/*
 * Defines the version and date strings from macros in the stamp header.
 */
#include "internal/buildinfo/buildinfo.h"

#include "buildinfo_stamp.h"

namespace quorvel::buildinfo {

const char* Version = QUORVEL_STAMP_VERSION;
const char* const BuildDate = QUORVEL_STAMP_BUILD_DATE;

}  // namespace quorvel::buildinfo
