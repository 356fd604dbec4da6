// What a killed push or copy leaves in a folder server, and its removal.
//
// A kill while a ref of the server's store is written leaves the git
// library's lock file beside it (`refs/...lock`, `packed-refs.lock`,
// `config.lock`, `HEAD.lock`), and every later push that sets that ref is
// refused as locked. A kill while a pack is written leaves its temporary files
// (`objects/pack/tmp_quorvel_*`), or a `.pack` whose `.idx` never came; a
// kill during the readable copy leaves `.quorvel-tmp-*` files beside the
// copies. Nothing else ever removes them.
//
// The folder is shared with other machines, whose pushes and copies may be
// running right now: a file is taken for a leftover only when it has not
// changed for longer than a push may last (the transfer deadline), and
// only while the caller holds the lock that keeps our own writers of that
// place out (the store's push lock, the copy's lock). Each removal is
// logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvel::versions {

// How long a file must have been left unchanged to count as a leftover:
// the transfer deadline in force.
std::chrono::milliseconds folderLeftoverAge();

// In the store at `storePath`, with its push lock held: removes what a
// killed writer left there (store/leftovers.h) when older than `age`.
// Gives how many were removed.
size_t clearStoreLeftovers(const std::string& storePath, std::chrono::milliseconds age);

// In the copy at `copyRoot`, with the copy's lock held: removes the
// `.quorvel-tmp-*` files older than `age`, below the copy root (links are
// not followed; the store folder, `.git` folders and `.quorvel-*` folders
// are not entered) and directly in the store folder (the ledger's). Gives
// how many were removed.
size_t clearCopyLeftovers(const std::string& copyRoot, const std::string& storePath, std::chrono::milliseconds age);

}  // namespace quorvel::versions
