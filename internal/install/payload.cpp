// The payload units of a version folder and rollback points: the install
// root's units saved as versions/<v> before a switch replaces them, checked
// byte for byte against the root, and saved again on request.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <openssl/evp.h>

#include "core/files.h"
#include "internal/install/detail.h"
#include "internal/install/install.h"
#include "internal/update/version.h"

namespace quorvel::install {

using detail::join;

namespace {

// Works on the text alone: "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", so the result
// can always be passed on as a folder.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// All or nothing: the first unit that is missing or not a regular file ends the search with
// kCorrupt. A returned list therefore holds the complete set, in the order of kPayloadUnits, which
// samePayload relies on when it compares two lists by index.
Result<std::vector<std::string>> payloadFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (auto unit : kPayloadUnits) {
    struct stat st {};
    if (detail::examine(join(folder, unit), st, true) != 0 || !S_ISREG(st.st_mode))
      return fail(wrapKind(kCorrupt, "нет файла " + std::string(unit)));
    out.emplace_back(unit);
  }
  return out;
}

// Unlike payloadFiles, this skips a missing unit, so success does not mean that the folder is
// complete. A chmod that fails stops the loop, with the earlier units already changed.
Status forceExecutable(const std::string& folder) {
  for (auto unit : kPayloadUnits) {
    const std::string path = join(folder, unit);
    struct stat st {};
    if (detail::examine(path, st, true) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::chmod(path.c_str(), 0755) < 0) {
      Error e = sysError(errno, "chmod " + path);
      return fail(wrapf(e, "права {}: {}", unit, e.message()));
    }
  }
  return {};
}

// Reads the file in 64 KiB pieces, so memory use does not grow with its size, and returns the
// digest as 64 lowercase hex digits. An empty file is valid input and gives the digest of no data.
Result<std::string> fileSHA256(const std::string& path) {
  auto readFailure = [&](int e) {
    Error err = sysError(e, "open " + path);
    return fail(wrapf(err, "чтение {}: {}", path, err.message()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readFailure(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was hashed, so reading
      // again is correct.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return readFailure(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first: 0xAF becomes "af".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Copies, syncs, sets the mode and only then hashes both files by path. Once the destination has
// been opened, each failure unlinks it, so a caller finds either a verified copy or no file. An
// existing regular file at dst is truncated first, so its old content is lost even when the copy
// fails.
Status copyFileVerified(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  auto readFailure = [&](int e) {
    Error err = sysError(e, "open " + src);
    return fail(wrapf(err, "чтение {}: {}", src, err.message()));
  };
  if (in < 0) return readFailure(errno);
  struct stat st {};
  // Asking the open descriptor rather than the path makes sure that the file examined is the one
  // being read.
  if (::fstat(in, &st) < 0) {
    int e = errno;
    ::close(in);
    return readFailure(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(errorf("{} не является обычным файлом", src));
  }
  // Only the permission bits are carried over, so 0755 stays 0755 while set-user-ID and similar
  // bits are dropped. A source with no permission bits gets 0644.
  const mode_t perm = (st.st_mode & 0777) ? (st.st_mode & 0777) : 0644;
  auto writeFailure = [&](const Error& e) { return fail(wrapf(e, "запись {}: {}", dst, e.message())); };
  // Never through a link someone left at the destination's name.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return writeFailure(sysError(e, "open " + dst));
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) break;
      int e = errno;
      ::close(in);
      ::close(out);
      ::unlink(dst.c_str());
      return writeFailure(sysError(e, "read " + src));
    }
    // A write may take less than it was given. If 40000 of 65536 bytes go out, the next round
    // starts at offset 40000 with 25536 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(in);
        ::close(out);
        ::unlink(dst.c_str());
        return writeFailure(sysError(e, "write " + dst));
      }
      off += w;
    }
  }
  ::close(in);
  // On disk before anyone relies on it: a switch moves this copy over a unit.
  if (::fsync(out) < 0) {
    int e = errno;
    ::close(out);
    ::unlink(dst.c_str());
    return writeFailure(sysError(e, "sync " + dst));
  }
  // Some file systems report a delayed write error only at close, so its result counts too. The
  // descriptor is not closed a second time after a failure.
  if (::close(out) < 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return writeFailure(sysError(e, "close " + dst));
  }
  // The mode given to open is narrowed by the umask and ignored for a file that already existed;
  // chmod sets it exactly.
  if (::chmod(dst.c_str(), perm) < 0) {
    Error e = sysError(errno, "chmod " + dst);
    ::unlink(dst.c_str());
    return fail(wrapf(e, "права {}: {}", dst, e.message()));
  }
  (void)syncDir(folderOf(dst));
  // The source is read again instead of being hashed during the copy, so a source that changed in
  // between shows up as a mismatch.
  auto want = fileSHA256(src);
  if (!want) {
    ::unlink(dst.c_str());
    return fail(want.error());
  }
  auto got = fileSHA256(dst);
  if (!got) {
    ::unlink(dst.c_str());
    return fail(got.error());
  }
  if (*got != *want) {
    ::unlink(dst.c_str());
    return fail(errorf("копия {} повреждена: sha256 {}, ожидался {}", dst, *got, *want));
  }
  return {};
}

// The arguments are not interchangeable. A problem with the first folder is an error, while a
// missing or unreadable unit in the second just means "not the same". Callers pass the install
// root first, so a damaged saved copy is reported as differing and a damaged root as a failure.
Result<bool> samePayload(const std::string& first, const std::string& second) {
  auto a = payloadFiles(first);
  if (!a) return fail(a.error());
  auto b = payloadFiles(second);
  if (!b || a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i] != (*b)[i]) return false;
    auto x = fileSHA256(join(first, (*a)[i]));
    if (!x) return fail(x.error());
    auto y = fileSHA256(join(second, (*b)[i]));
    if (!y || *x != *y) return false;
  }
  return true;
}

// The caller must hold the store lock. A saved folder that matches the root is accepted as it is,
// one that differs gives kSavedMismatch and is left untouched, and a missing one is built in a
// staging folder and renamed into place.
Status Service::ensureSavedLocked(const std::string& v) const {
  if (v == "dev") return {};
  const std::string saved = versionDir(v);
  struct stat st {};
  int e = detail::examine(saved, st, true);
  if (e == 0) {
    if (!S_ISDIR(st.st_mode))
      return fail(wrapKind(kSavedMismatch, v + " занят не каталогом"));
    auto same = samePayload(root_, saved);
    if (!same) return fail(same.error());
    if (*same) return {};
    return fail(wrapKind(kSavedMismatch,
                         "сохранённая версия " + v + " расходится с корнем, пересоздайте её (resave)"));
  }
  // Only ENOENT proves that the name is free; after another error the folder may exist, so nothing
  // is built.
  if (e != ENOENT) {
    Error err = sysError(e, "stat " + saved);
    return fail(wrapf(err, "сохранение версии {}: {}", v, err.message()));
  }
  auto units = payloadFiles(root_);
  if (!units)
    return fail(wrapf(units.error(), "текущая установка неполна, сохранить её как точку отката нельзя: {}",
                      units.error().message()));
  auto staging = detail::makeStaging(versionsDir());
  if (!staging)
    return fail(wrapf(staging.error(), "временный каталог для сохранения версии {}: {}", v,
                      staging.error().message()));
  // Every failure after this point goes through here, so no half-filled staging folder is left
  // behind on purpose. The result of the removal is ignored to keep the original error.
  auto failed = [&](const Error& err) {
    (void)removeAll(*staging);
    return fail(err);
  };
  auto saveFailure = [&](const Error& err) {
    return failed(wrapf(err, "сохранение версии {}: {}", v, err.message()));
  };
  for (const auto& unit : *units) {
    const std::string dst = join(*staging, unit);
    if (auto st2 = mkdirAll(folderOf(dst), 0755); !st2) return saveFailure(st2.error());
    if (auto st2 = copyFileVerified(join(root_, unit), dst); !st2) return saveFailure(st2.error());
  }
  // The copies carry the modes they had in the root, so the executable bit is set here whatever
  // the root had.
  if (auto st2 = forceExecutable(*staging); !st2) return failed(st2.error());
  VersionRecord rec{v, std::chrono::system_clock::now(), "", "", std::string(kPlatform)};
  if (auto st2 = writeVersionJSON(*staging, rec); !st2) return failed(st2.error());
  if (auto st2 = copyEnvSnapshot(root_, *staging); !st2) return failed(st2.error());
  (void)syncDir(*staging);
  // Never over a folder that appeared meanwhile: a rollback point is made
  // whole or not at all.
  if (auto st2 = renameNoReplace(*staging, saved); !st2) return saveFailure(st2.error());
  (void)syncDir(versionsDir());
  return {};
}

Status Service::saveRunningLocked(const std::string& running) const {
  if (!update::ValidVersion(running)) return {};
  // A pending record for another version means that the root no longer holds the running one.
  // Saving now would store the wrong files under the running version's name.
  if (auto p = pending(); p && p->version != running) return {};
  const std::string saved = versionDir(running);
  // This fails both for a folder that is absent and for one that lacks a unit. The lookup below
  // tells them apart: the first is saved now, the second is reported and left alone.
  if (!payloadFiles(saved)) {
    struct stat st {};
    int e = detail::examine(saved, st, true);
    if (e == ENOENT) return ensureSavedLocked(running);
    if (e != 0) {
      Error err = sysError(e, "stat " + saved);
      return fail(wrapf(err, "проверка сохранённой версии {}: {}", running, err.message()));
    }
    return fail(wrapKind(kSavedMismatch,
                         "сохранённая версия " + running + " неполна, пересоздайте её (resave)"));
  }
  auto same = samePayload(root_, saved);
  if (!same) return fail(same.error());
  if (*same) return {};
  return fail(wrapKind(kSavedMismatch, "сохранённая версия " + running +
                                           " расходится с корнем, пересоздайте её (resave)"));
}

// Replaces the saved copy of the version in the root. The old copy is moved aside rather than
// deleted, and moved back if the new save fails. After a success it stays in the store under its
// ".conflict-" name.
Status Service::Resave(const std::string& v) {
  if (!update::ValidVersion(v)) return fail(invalidVersion(v));
  if (auto st = EnsureStore(); !st) return st;
  auto guard = lockStore();
  if (!guard) return fail(guard.error());
  const std::string root = RootVersion(opts_.running);
  if (v != root)
    return fail(wrapKind(kRootOther, root + "; пересоздание сохранённой копии возможно только для "
                                            "версии, которая лежит в корне"));
  // Checked before the old copy is moved, so an incomplete root leaves the store as it was.
  if (auto units = payloadFiles(root_); !units)
    return fail(wrapf(units.error(), "текущая установка неполна, пересоздать сохранённую копию нельзя: {}",
                      units.error().message()));
  const std::string saved = versionDir(v);
  std::string conflict;
  struct stat st {};
  int e = detail::examine(saved, st, true);
  if (e == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(wrapKind(kSavedMismatch, v + " занят не каталогом"));
    conflict = uniqueStamped(versionsDir(), v + ".conflict-");
    if (auto mv = renameWithRetry(saved, conflict); !mv)
      return fail(wrapf(mv.error(), "пересоздание версии {}: {}", v, mv.error().message()));
  } else if (e != ENOENT) {
    Error err = sysError(e, "stat " + saved);
    return fail(wrapf(err, "пересоздание версии {}: {}", v, err.message()));
  }
  // The name is free by now, so this builds a new copy instead of comparing with the old one.
  auto saveResult = ensureSavedLocked(v);
  if (saveResult || conflict.empty()) return saveResult;
  (void)removeAll(saved);
  // If the old copy cannot be put back, both errors are returned, since it then remains under the
  // conflict name.
  if (auto back = renameWithRetry(conflict, saved); !back) {
    Error err = wrapf(back.error(), "вернуть сохранённую версию {}: {}", v, back.error().message());
    return fail(joinErrors({saveResult.error(), err}));
  }
  // Putting the old copy back does not turn the call into a success: the caller still gets the
  // save error.
  return saveResult;
}

}  // namespace quorvel::install
