/*
 * Creates a library's store, or decides whether the one already there belongs to the program. A
 * new bare repository is built inside a temporary folder, given its marker and first commit, and
 * only then renamed to its final name, so a half-built store does not appear there. An existing
 * store is only tested for the marker, and the same test settles the case where the name is taken
 * during the build.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <git2.h>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"

namespace quorvel::versions {

namespace {

// Moves `from` to `to` unless `to` exists; a taken target gives EEXIST.
int storeInitRenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks and moves in one step. ENOTEMPTY is folded into EEXIST so that the caller
  // has one value to test for a taken name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e == ENOTEMPTY ? EEXIST : e;
  // A file system without the flag: a check and a plain rename, which still
  // refuses a non-empty target.
  struct stat st {};
  // Links are not followed, so a dangling link at the target also counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  e = errno;
  return e == ENOTEMPTY ? EEXIST : e;
}

Status storeInitBuild(const std::string& storeDir) {
  git_repository_init_options opts;
  git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  // NO_REINIT makes an existing repository an error instead of reusing it; MKDIR is needed because
  // the caller creates only the parent folder.
  opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_NO_REINIT;
  opts.initial_head = "refs/heads/main";
  git_repository* handle = nullptr;
  int rc = git_repository_init_ext(&handle, storeDir.c_str(), &opts);
  if (rc != 0) return fail(gitError(rc));
  auto repo = GitRepo::adopt(storeDir, handle);
  // The marker first: a store that becomes visible as `.git` always has it.
  if (auto st = writeMarker(storeDir); !st) return st;
  if (auto main = writeMainCommit(*repo); !main) return fail(main.error());
  return {};
}

}  // namespace

Status checkOwnership(const std::string& storeDir) {
  std::string marker = storeDir + "/" + std::string(kMarkerName);
  struct stat st {};
  // Existence alone decides; the marker's content is not read.
  if (::stat(marker.c_str(), &st) == 0) return {};
  // ENOTDIR: `.git` is a file (a link to some other repository): not ours.
  if (errno == ENOENT || errno == ENOTDIR) return fail(Error(kForeignStore));
  // Other failures, such as EACCES, leave the ownership unknown, so they are not reported as a
  // foreign store.
  return fail(sysError(errno, "stat " + marker));
}

Status writeMarker(const std::string& storeDir) {
  return replaceFileAtomic(storeDir + "/" + std::string(kMarkerName), kMarkerContent, kTmpFilePrefix, 0644);
}

Result<Hash> writeMainCommit(GitRepo& repo) {
  // This attribute turns off line-ending conversion for every path, so git checks files out byte
  // for byte.
  auto blob = writeBlob(repo, "* -text\n");
  if (!blob) return fail(blob.error());
  auto tree = storeObject(repo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, ".gitattributes", *blob}})));
  if (!tree) return fail(tree.error());
  CommitFields c;
  c.tree = *tree;
  // Fixed zeros instead of the clock: with no varying input, repeated calls yield the same commit.
  c.author = Signature{std::string(kCommitName), std::string(kCommitEmail), 0, 0};
  c.committer = c.author;
  c.message = std::string(kMainMessage);
  auto commit = storeObject(repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
  if (!commit) return fail(commit.error());

  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid oid;
  std::memcpy(oid.id, commit->bytes.data(), 20);
  git_reference* ref = nullptr;
  // The 1 forces the update, so an existing branch is replaced; HEAD below needs it as well, since
  // init has already created it.
  int rc = git_reference_create(&ref, handle->get(), "refs/heads/main", &oid, 1, nullptr);
  if (rc != 0) return fail(gitError(rc));
  git_reference_free(ref);
  rc = git_reference_symbolic_create(&ref, handle->get(), "HEAD", "refs/heads/main", 1, nullptr);
  if (rc != 0) return fail(gitError(rc));
  git_reference_free(ref);
  return *commit;
}

Status EnsureRepository(const std::string& root) {
  gitInit();
  std::string storeDir = root + "/" + std::string(kStoreDirName);
  struct stat st {};
  // With lstat, a link named like the store is refused even if it leads to a folder.
  if (::lstat(storeDir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return checkOwnership(storeDir);
    return fail(Error(std::string(kStoreDirName) + " is not a directory"));
  }
  if (errno != ENOENT) return fail(sysError(errno, "stat " + storeDir));

  // Must run before mkdtemp: the sweep deletes folders with this prefix that are empty or hold
  // just a store, which would include the new one.
  if (auto sw = sweepTemporaryRepositories(root); !sw) return sw;
  // Placed in the root so that the later rename stays within one file system.
  std::string tmpl = root + "/" + std::string(kInitDirPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(sysError(errno, "create " + tmpl));
  const std::string tmp = tmpl;
  // Cleanup errors are dropped, so the caller sees the result that led here.
  auto discard = [&](Status result) -> Status {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return result;
  };
  std::string built = tmp + "/" + std::string(kStoreDirName);
  if (auto b = storeInitBuild(built); !b) return discard(b);
  int e = storeInitRenameNoReplace(built, storeDir);
  if (e == EEXIST) return discard(checkOwnership(storeDir));  // another store won the race
  if (e != 0) return discard(fail(sysError(e, "rename " + built + " " + storeDir)));
  (void)::rmdir(tmp.c_str());
  (void)syncDir(root);
  return {};
}

}  // namespace quorvel::versions
