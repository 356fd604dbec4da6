/*
 * Reads commits and refs from the repository through libgit2 and copies them into plain values, so
 * no library object outlives a call. Each function borrows a handle from GitRepo for its own
 * duration. headOf joins the pieces: path to branch name, branch to hash, hash to CommitInfo.
 */
#include "internal/versions/store/heads.h"

#include <cstring>

#include <git2.h>

#include "core/json.h"
#include "internal/versions/store/branch.h"

namespace quorvel::versions {

Result<CommitInfo> loadCommit(GitRepo& repo, const Hash& commit) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid oid = toOid(commit);
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, handle->get(), &oid);
  if (rc != 0) return fail(gitError(rc));
  CommitInfo info;
  info.hash = commit;
  // Everything needed is copied before git_commit_free, because the pointers libgit2 returns here
  // belong to the commit.
  info.tree = fromOid(*git_commit_tree_id(c));
  for (unsigned i = 0; i < git_commit_parentcount(c); ++i) info.parents.push_back(fromOid(*git_commit_parent_id(c, i)));
  const char* raw = git_commit_message_raw(c);
  info.message = raw ? raw : "";
  const git_signature* who = git_commit_committer(c);
  info.time = who ? who->when.time : git_commit_time(c);
  info.offsetMinutes = who ? who->when.offset : git_commit_time_offset(c);
  git_commit_free(c);
  return info;
}

Result<std::optional<Hash>> readRef(GitRepo& repo, const std::string& name) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_reference* ref = nullptr;
  int rc = git_reference_lookup(&ref, handle->get(), name.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<Hash>{};
  if (rc != 0) return fail(gitError(rc));
  std::optional<Hash> out;
  // A symbolic ref leaves `out` empty; the reference is freed first and the failure returned
  // after.
  if (git_reference_type(ref) == GIT_REFERENCE_DIRECT) out = fromOid(*git_reference_target(ref));
  git_reference_free(ref);
  if (!out) return fail(Error(name + " is a symbolic reference"));
  return out;
}

Status setRef(GitRepo& repo, const std::string& name, const Hash& target) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid oid = toOid(target);
  git_reference* ref = nullptr;
  // The 1 is the force flag: without it an existing branch would make the call fail.
  int rc = git_reference_create(&ref, handle->get(), name.c_str(), &oid, 1, nullptr);
  if (rc != 0) return fail(gitError(rc));
  git_reference_free(ref);
  return {};
}

Result<std::optional<CommitInfo>> headOf(GitRepo& repo, std::string_view path) {
  auto branch = refName(path);
  if (!branch) return fail(branch.error());
  auto cannot = [&](const Error& cause) {
    return cause.rewrap("cannot read the versions of " + quote(path) + ": " + cause.message());
  };
  auto head = readRef(repo, std::string(kBranchRefPrefix) + *branch);
  if (!head) return fail(cannot(head.error()));
  // No branch yet is an ordinary answer, not a failure.
  if (!*head) return std::optional<CommitInfo>{};
  auto commit = loadCommit(repo, **head);
  if (!commit) return fail(cannot(commit.error()));
  return std::optional<CommitInfo>{std::move(*commit)};
}

Result<bool> descendantOf(GitRepo& repo, const Hash& commit, const Hash& ancestor) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid a = toOid(commit), b = toOid(ancestor);
  // libgit2 answers 1 for yes, 0 for no and a negative code for failure, so the sign is tested
  // before the answer is used.
  int rc = git_graph_descendant_of(handle->get(), &a, &b);
  if (rc < 0) return fail(gitError(rc));
  return rc == 1;
}

}  // namespace quorvel::versions
