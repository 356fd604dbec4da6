/*
 * Converts object hashes to and from text and libgit2's ids, turns the library's last error into
 * an Error, and lends out native repository handles. A borrowed handle comes from the idle list,
 * or is opened when that is empty, and returns to the list when its Handle ends. A counter of
 * announced packs is stored with each handle; a handle that lags behind it has its object database
 * refreshed before it is lent again.
 */
#include "internal/versions/store/repo.h"

#include <git2.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/versions/errors.h"

namespace quorvel::versions {

std::string Hash::hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool Hash::isZero() const {
  for (unsigned char c : bytes)
    if (c != 0) return false;
  return true;
}

std::optional<Hash> Hash::fromHex(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Hash h;
  for (size_t i = 0; i < 20; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "4a" gives 4 << 4 | 10, which is 0x4a.
    h.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return h;
}

void gitInit() {
  // call_once makes concurrent first callers wait until the library is started and both options
  // are set.
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  });
}

Error gitError(int rc) {
  const git_error* e = git_error_last();
  if (!e || !e->message || !*e->message) return Error("git error " + std::to_string(rc));
  Error err(e->message);
  // An object the store should hold and does not: what explains it (a
  // damaged pack index) is looked for by whoever needed the object.
  if (rc == GIT_ENOTFOUND && e->klass == GIT_ERROR_ODB) err.addKind(kObjectMissing);
  // libgit2 keeps no error number: an operating-system failure's text ends
  // with the system's own text of it, which is all there is to classify a
  // full or read-only disk, or a folder it may not write in, by.
  if (e->klass == GIT_ERROR_OS) {
    std::string_view text = e->message;
    for (int no : {ENOSPC, EDQUOT, EROFS, EACCES, EPERM}) {
      if (text.ends_with(std::strerror(no))) {
        classifyErrno(err, no);
        break;
      }
    }
  }
  return err;
}

Result<std::shared_ptr<GitRepo>> GitRepo::open(const std::string& gitDir) {
  gitInit();
  git_repository* h = nullptr;
  int rc = git_repository_open_ext(&h, gitDir.c_str(),
                                   GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr);
  if (rc != 0) return fail(gitError(rc));
  return adopt(gitDir, h);
}

std::shared_ptr<GitRepo> GitRepo::adopt(const std::string& gitDir, git_repository* handle) {
  std::shared_ptr<GitRepo> r(new GitRepo(gitDir));
  // Generation 0 equals the counter of a new GitRepo, so the handle is not refreshed until a pack
  // is announced.
  if (handle) r->idle_.push_back({handle, 0});
  return r;
}

GitRepo::~GitRepo() {
  for (auto& i : idle_) git_repository_free(i.h);
}

Result<GitRepo::Handle> GitRepo::borrow() {
  Idle got{nullptr, 0};
  uint64_t packs = 0;
  {
    std::lock_guard lk(mu_);
    // The counter is read before a handle is opened or refreshed. A pack announced in the meantime
    // then leaves the handle marked as older, which at worst costs one more refresh; reading it
    // afterwards could mark a handle as knowing a pack it never saw.
    packs = packs_;
    if (!idle_.empty()) {
      got = idle_.back();
      idle_.pop_back();
    }
  }
  // Refreshing and opening touch the disk, so both happen after the lock is released; the handle
  // is already off the list and no other thread can get it.
  if (got.h) {
    if (got.packs != packs) {
      git_odb* odb = nullptr;
      if (git_repository_odb(&odb, got.h) == 0) {
        (void)git_odb_refresh(odb);
        git_odb_free(odb);
      }
    }
    // The Handle shares ownership of the GitRepo, so the list it returns to outlives it.
    return Handle(shared_from_this(), got.h, packs);
  }
  git_repository* h = nullptr;
  int rc = git_repository_open_ext(&h, dir_.c_str(),
                                   GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr);
  if (rc != 0) return fail(gitError(rc));
  return Handle(shared_from_this(), h, packs);
}

void GitRepo::packsAdded() {
  std::lock_guard lk(mu_);
  ++packs_;
}

GitRepo::Handle::~Handle() {
  // A Handle that was moved from holds null and has nothing to give back.
  if (!h_) return;
  if (owner_) {
    // The lock ends with this block, before the member owner_ is released; that release may
    // destroy the GitRepo together with its mutex.
    std::lock_guard lk(owner_->mu_);
    owner_->idle_.push_back({h_, packs_});
  } else {
    git_repository_free(h_);
  }
}

git_oid toOid(const Hash& h) {
  git_oid oid;
  std::memcpy(oid.id, h.bytes.data(), 20);
  return oid;
}

Hash fromOid(const git_oid& oid) {
  Hash h;
  std::memcpy(h.bytes.data(), oid.id, 20);
  return h;
}

}  // namespace quorvel::versions
