// The version name and build date fixed when the program was built.
#pragma once

namespace quorvel::buildinfo {

// "dev" for an unstamped build. Only the test build of the program
// (quorvel.editor-test-release) replaces it, first thing in main.
extern const char* Version;
extern const char* const BuildDate;  // year-month-day

}  // namespace quorvel::buildinfo
