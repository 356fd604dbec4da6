/*
 * Finds a version's program in the store and starts it as a separate process that writes to a log.
 * SpawnVersion runs the whole chain: entryPoint checks the version and the file, SpawnVersioned
 * checks the root marker, and spawnDetached opens the log and starts the process. The first
 * failure ends the chain, so the log is not touched until the earlier checks pass.
 */
#include "internal/install/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/install/detail.h"
#include "internal/install/install.h"
#include "internal/update/version.h"

namespace quorvel::install {

using detail::join;

Result<std::string> entryPoint(const std::string& installRoot, const std::string& v) {
  // Validated before it becomes part of a path, so text that is not a version cannot choose the
  // folder.
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  const std::string path = join(join(join(installRoot, kStoreName), v), kEntryPoint);
  struct stat st {};
  if (int e = detail::examine(path, st, true); e != 0) {
    Error err = sysError(e, "stat " + path);
    return fail(wrapf(err, "версия {} не установлена: {}", v, err.message()));
  }
  if (!S_ISREG(st.st_mode))
    return fail(errorf("точка входа версии {} не является файлом: {}", v, kEntryPoint));
  return path;
}

Result<platform::Process> spawnDetached(const std::string& installRoot, const std::string& program,
                                        const std::vector<std::string>& args) {
  const std::string logPath = join(installRoot, kLaunchLogName);
  // Append mode keeps the output of earlier launches and places each write at the current end of
  // the file.
  int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) {
    Error err = sysError(errno, "open " + logPath);
    return fail(wrapf(err, "лог перезапуска {}: {}", kLaunchLogName, err.message()));
  }
  // The install root is passed as the third field, and the log descriptor must stay open until the
  // spawn call returns.
  platform::DetachedSpec spec{program, args, installRoot, log};
  auto started = platform::spawnDetachedLogged(spec);
  ::close(log);
  if (!started)
    return fail(wrapf(started.error(), "запуск {}: {}", program, started.error().message()));
  return started;
}

Result<platform::Process> SpawnVersioned(const std::string& installRoot, const std::string& program,
                                         const std::vector<std::string>& args) {
  if (auto st = CheckInstallRoot(installRoot); !st) return fail(st.error());
  return spawnDetached(installRoot, program, args);
}

Result<platform::Process> Service::SpawnVersion(const std::string& v) const {
  auto program = entryPoint(root_, v);
  if (!program) return fail(program.error());
  return SpawnVersioned(root_, *program, {});
}

bool AliveWithin(const platform::Process& process, std::chrono::milliseconds wait) {
  return platform::aliveWithin(process, wait);
}

}  // namespace quorvel::install
