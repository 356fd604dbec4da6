// The version name and build date fixed when the program was built.
#pragma once

namespace quorvel::buildinfo {

// "dev" for an unstamped build. Only the test build of the program
// (quorvel.editor-test-release) replaces it, first thing in main.
extern const char* Version;
extern const char* const BuildDate;  // year-month-day

// The platform this program is built for, as update manifests and the
// records of installed versions name it.
inline constexpr const char* kPlatform = "linux_amd64";

}  // namespace quorvel::buildinfo
