// Launching an installed version: its entry point in the store (never the
// copy in the install root) is started as a process of its own that outlives
// this one, its output appended to the install root's app.log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "internal/platform/process.h"

namespace quorvel::install {

// An install root must carry the marker file that start-up writes: without
// it the started program could not find its install root.
Status CheckInstallRoot(const std::string& installRoot);

// versions/<v>/quorvel.editor.gui under the install root, which must be a
// regular file (links followed).
Result<std::string> entryPoint(const std::string& installRoot, const std::string& v);

// CheckInstallRoot, then spawnDetached.
Result<platform::Process> SpawnVersioned(const std::string& installRoot, const std::string& program,
                                         const std::vector<std::string>& args);

// Starts `program` with `args` in the install root, standard input from
// /dev/null, output appended to app.log (created 0644), no option of this
// process passed on, and the environment this process started with.
Result<platform::Process> spawnDetached(const std::string& installRoot, const std::string& program,
                                        const std::vector<std::string>& args);

// True when the started process still runs after `wait`.
bool AliveWithin(const platform::Process& process, std::chrono::milliseconds wait);

}  // namespace quorvel::install
