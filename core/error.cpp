/*
 * Defines the shared failure kinds and attaches them to errors made from operating-system numbers.
 * sysError writes the text and passes the result through classifyErrno, so the number and its kind
 * travel together, and joinErrors merges the kinds of several failures.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace quorvel {

// Kinds are compared by address, so each needs exactly one definition; equal text would not make
// two kinds equal.
const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};
const ErrorKind kNotExist{"file does not exist"};
const ErrorKind kDiskFull{"no space left on the disk"};
const ErrorKind kReadOnly{"the file system is read-only"};
const ErrorKind kNameTooLong{"a file name is too long"};
const ErrorKind kNotFolder{"a path element is not a folder"};
const ErrorKind kNoPermission{"permission denied"};

Error& classifyErrno(Error& e, int err) {
  e.withErrno(err);
  const ErrorKind* kind = nullptr;
  switch (err) {
    case ENOENT: kind = &kNotExist; break;
    case ENOSPC:
    case EDQUOT: kind = &kDiskFull; break;
    case EROFS: kind = &kReadOnly; break;
    case ENAMETOOLONG: kind = &kNameTooLong; break;
    case ENOTDIR: kind = &kNotFolder; break;
    case EACCES:
    case EPERM: kind = &kNoPermission; break;
    default: break;
  }
  // Skips a kind already present. A number outside the table adds no kind but is still recorded.
  if (kind && !e.is(*kind)) e.addKind(*kind);
  return e;
}

Error sysError(int err, std::string_view context) {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  Error e(std::move(msg));
  classifyErrno(e, err);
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
  // Only kinds are merged; the joined error's errno stays 0.
  for (const auto& e : errs) out.absorbKinds(e);
  return out;
}

}  // namespace quorvel
