// The real program started by a test as the page's server of one library.
#pragma once

#include <string>

#include "tests/support/process.h"

namespace quorvel::testing {

// The program `exe` with no window and no dialogs serving `library` on
// `port`, with no automatic versions, AI check or update check.
inline ProcessSpec libraryProgramSpec(const std::string& exe, int port, const std::string& library) {
  ProcessSpec s;
  s.argv = {exe};
  s.env = {"QUORVEL_NO_WINDOW=1", "QUORVEL_NO_DIALOGS=1", "PORT=" + std::to_string(port),
           "DOCUMENTS_DIR=" + library, "UPDATE_CHECK=false"};
  s.unset = {"AUTO_SAVE", "USE_AI", "LOCALAPPDATA"};
  s.cwd = "/";
  return s;
}

}  // namespace quorvel::testing
