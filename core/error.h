// Errors are values. An Error carries the message a user or log sees and the
// set of sentinel kinds it was built from, so callers classify failures by
// identity (is(err, kPathBusy)) and never by parsing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel {

// A sentinel failure: one static instance per kind, compared by address.
struct ErrorKind {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel itself, its message being the kind's fixed text.
  Error(const ErrorKind& kind) : message_(kind.text), kinds_{&kind} {}  // NOLINT

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // The operating-system error number behind the failure, 0 when none.
  int sysErrno() const { return errno_; }
  Error& withErrno(int e) {
    errno_ = e;
    return *this;
  }
  Error& addKind(const ErrorKind& kind) {
    kinds_.push_back(&kind);
    return *this;
  }

  // Takes over every kind of `other` (for joined failures).
  Error& absorbKinds(const Error& other) {
    for (auto* k : other.kinds_)
      if (!is(*k)) kinds_.push_back(k);
    return *this;
  }

  bool is(const ErrorKind& kind) const {
    for (auto* k : kinds_)
      if (k == &kind) return true;
    return false;
  }

  // A new error whose message is `message` and which keeps every kind and the
  // errno of `cause` (the "%w" of a formatted message).
  Error rewrap(std::string message) const {
    Error e(std::move(message));
    e.kinds_ = kinds_;
    e.errno_ = errno_;
    return e;
  }

 private:
  std::string message_;
  std::vector<const ErrorKind*> kinds_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline bool is(const Error& err, const ErrorKind& kind) { return err.is(kind); }

// "context: cause"
inline Error wrap(const Error& cause, std::string_view context) {
  return cause.rewrap(std::string(context) + ": " + cause.message());
}

// A formatted message in which "{w}"-style placement is done by the caller:
// wrapf(cause, "the path {} is busy: {}", quote(p), cause.message()).
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.rewrap(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A failure from an errno value: "context: strerror" with the errno kept
// and the kinds of classifyErrno.
Error sysError(int err, std::string_view context);

// Adds the kinds that an operating-system error number stands for (kNotExist,
// kDiskFull, kReadOnly, kNameTooLong, kNotFolder, kNoPermission) and keeps the number. Every
// place that turns an errno value into an Error goes through it, so the
// answers of every module can tell a full disk from any other failure.
Error& classifyErrno(Error& e, int err);

// Joins several failures into one (message lines joined by "\n"), keeping
// every kind, like Go's errors.Join.
Error joinErrors(const std::vector<Error>& errs);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Generic sentinels shared by every module.
extern const ErrorKind kCanceled;          // "context canceled"
extern const ErrorKind kDeadlineExceeded;  // "context deadline exceeded"
extern const ErrorKind kNotExist;          // "file does not exist"
extern const ErrorKind kDiskFull;          // "no space left on the disk" (ENOSPC, EDQUOT)
extern const ErrorKind kReadOnly;          // "the file system is read-only" (EROFS)
extern const ErrorKind kNameTooLong;       // "a file name is too long" (ENAMETOOLONG)
extern const ErrorKind kNotFolder;         // "a path element is not a folder" (ENOTDIR)
extern const ErrorKind kNoPermission;      // "permission denied" (EACCES, EPERM)

}  // namespace quorvel
