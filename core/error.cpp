#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace quorvel {

const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};
const ErrorKind kNotExist{"file does not exist"};

Error sysError(int err, std::string_view context) {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  Error e(std::move(msg));
  e.withErrno(err);
  if (err == ENOENT) e.addKind(kNotExist);
  return e;
}

Error joinErrors(const std::vector<Error>& errs) {
  std::string msg;
  Error out;
  for (const auto& e : errs) {
    if (!msg.empty()) msg += "\n";
    msg += e.message();
  }
  out = Error(msg);
  for (const auto& e : errs) out.absorbKinds(e);
  return out;
}

}  // namespace quorvel
