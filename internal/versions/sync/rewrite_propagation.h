// Carrying a rewritten history (after a prune) to each server exactly once:
// before a push of books, the server's head of each book with a pending
// rewrite intent is read and the rewrite is found carried, forced onto the
// server through the remote pusher, or the whole push is stopped because
// the server holds versions this library never saw.
#pragma once

#include "internal/versions/store/repo.h"
#include "internal/versions/sync/rewrite_intent.h"

namespace quorvel::versions {

enum class MirrorDecision { stop = 0, force = 1, carried = 2 };

// S the server's head, L the local head, the intent's expected server head E.
MirrorDecision mirrorDecision(GitRepo& repo, const Hash& server, const Hash& local, const RewriteIntent& intent);
// Whether `a` is `b` or one of its ancestors; false for zero hashes and
// commits the local store lacks.
bool isAncestorOf(GitRepo& repo, const Hash& a, const Hash& b);

}  // namespace quorvel::versions
