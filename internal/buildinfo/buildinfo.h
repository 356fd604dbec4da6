// The version name and build date fixed when the program was built.
#pragma once

namespace quorvel::buildinfo {

extern const char* const Version;    // "dev" for an unstamped build
extern const char* const BuildDate;  // year-month-day

}  // namespace quorvel::buildinfo
