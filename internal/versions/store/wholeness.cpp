/*
 * Proves that a store holds the commits, trees and blobs below the given tips, going by presence
 * and not by content. The tips are pushed onto a revision walk, commits that refs vouch for are
 * hidden from it, and the commits left over give their root trees. A stack then takes those trees
 * down to their blobs. The first gap found ends the check with an error.
 */
#include "internal/versions/store/wholeness.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "internal/versions/errors.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

namespace {

// The id is formatted into a local buffer, then libgit2's pending error is cleared, since the
// returned Error alone now tells the failure.
Error missing(const char* what, const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  git_error_clear();
  return Error(kStoreDamaged).rewrap(std::string(kStoreDamaged.text) + ": " + what + " " + hex + " is missing");
}

}  // namespace

Status historyWhole(git_repository* repo, const std::vector<git_oid>& tips, Trust trust) {
  if (tips.empty()) return {};
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, repo); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_odb, void (*)(git_odb*)> odbGuard(odb, git_odb_free);
  git_revwalk* walk = nullptr;
  if (int rc = git_revwalk_new(&walk, repo); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> walkGuard(walk, git_revwalk_free);

  auto isTip = [&](const git_oid& id) {
    for (const auto& t : tips)
      if (git_oid_equal(&t, &id)) return true;
    return false;
  };
  for (const auto& t : tips) {
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    // Reading the header gives existence and type without loading the object. A tag is refused
    // below even if it leads to a commit.
    if (git_odb_read_header(&size, &type, odb, &t) != 0) return fail(missing("version", t));
    if (type != GIT_OBJECT_COMMIT) return fail(Error(kStoreDamaged).rewrap("not a version"));
    if (int rc = git_revwalk_push(walk, &t); rc != 0) return fail(missing("version", t));
  }

  int rc = 0;
  if (trust != Trust::kNothing) {
    git_reference_iterator* it = nullptr;
    if ((rc = git_reference_iterator_new(&it, repo)) != 0) return fail(gitError(rc));
    git_reference* ref = nullptr;
    while ((rc = git_reference_next(&ref, it)) == 0) {
      // A symbolic ref holds the name of another ref and no id of its own, so it has nothing to
      // hide.
      if (git_reference_type(ref) == GIT_REFERENCE_DIRECT) {
        const git_oid target = *git_reference_target(ref);
        size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        // A ref to something that is not a version here vouches for nothing.
        bool commit = git_odb_read_header(&size, &type, odb, &target) == 0 && type == GIT_OBJECT_COMMIT;
        // Hiding a commit hides its ancestors too. With history A, B, C, tip C and refs on B and
        // C, kRefs leaves nothing to walk, while kRefsBesideTips skips the ref on C, hides B and
        // still reads C.
        if (commit && (trust == Trust::kRefs || !isTip(target))) (void)git_revwalk_hide(walk, &target);
      }
      git_reference_free(ref);
    }
    git_reference_iterator_free(it);
    git_error_clear();
    if (rc != GIT_ITEROVER) return fail(gitError(rc));
  }

  // The versions no ref vouches for, each with its parents (the walk reads
  // them) and its whole tree.
  std::unordered_set<std::string> seenTrees;
  std::vector<git_oid> trees;
  git_oid c;
  while ((rc = git_revwalk_next(&c, walk)) == 0) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &c) != 0) return fail(missing("version", c));
    for (unsigned i = 0, n = git_commit_parentcount(commit); i < n; ++i)
      if (git_odb_exists(odb, git_commit_parent_id(commit, i)) != 1) {
        // The parent id points into the commit, so it is copied before the commit is freed.
        git_oid p = *git_commit_parent_id(commit, i);
        git_commit_free(commit);
        return fail(missing("version", p));
      }
    trees.push_back(*git_commit_tree_id(commit));
    git_commit_free(commit);
  }
  if (rc != GIT_ITEROVER) {
    // The walk stops at a version it cannot read.
    Error e = gitError(rc);
    return fail(Error(kStoreDamaged).rewrap(std::string(kStoreDamaged.text) + ": " + e.message()));
  }
  while (!trees.empty()) {
    git_oid id = trees.back();
    trees.pop_back();
    // Keyed by the raw id bytes, so a folder unchanged across many versions is read once. Blobs
    // have no such set and are looked up again for each distinct tree that lists them.
    if (!seenTrees.insert(std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ)).second) continue;
    git_tree* t = nullptr;
    if (git_tree_lookup(&t, repo, &id) != 0) return fail(missing("tree", id));
    std::unique_ptr<git_tree, void (*)(git_tree*)> guard(t, git_tree_free);
    for (size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      // Borrowed from the tree, which the guard keeps alive for the whole loop; pushing it copies
      // the id.
      const git_oid* eid = git_tree_entry_id(e);
      switch (git_tree_entry_type(e)) {
        case GIT_OBJECT_TREE:
          trees.push_back(*eid);
          break;
        case GIT_OBJECT_BLOB:
          if (git_odb_exists(odb, eid) != 1) return fail(missing("file", *eid));
          break;
        default:
          break;  // a submodule's version lives elsewhere
      }
    }
  }
  return {};
}

}  // namespace quorvel::versions
