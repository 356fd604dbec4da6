/*
 * Turns a folder that holds a git store into a named server of the library and reads its book
 * histories across. AttachRemote drives the flow: attachLocked settles the name, takes a preview
 * from InspectAttached and saves the server, and then the chosen mode walks the previewed paths.
 * For a path it acts on, the fetch comes first, copying commits, trees and blobs into the library
 * and setting a tracking ref, and only then is the book taken over or materialised. When a path
 * fails, the result built so far is returned beside the error, so the caller can see which books
 * were finished.
 */
#include "internal/versions/sync/attach.h"

#include <git2.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <nlohmann/json.hpp>

#include "internal/library/paths.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/rules.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/trailers.h"

namespace quorvel::versions {


namespace {

Error withKind(const ErrorKind& kind, const std::string& tail) {
  return Error(kind).rewrap(std::string(kind.text) + ": " + tail);
}

// The clean-up is purely textual and does not touch the disk: "/a/b/../c/" normalises to "/a/c/",
// and the loop then drops the final slash. The size check keeps "/" from shrinking to an empty
// string.
std::string cleanFolder(const std::string& folder) {
  std::string s = std::filesystem::path(folder).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Follows symbolic refs to the commit id. A ref that is absent, or whose name git does not accept,
// gives an empty optional rather than an error, so a caller can move on to its next candidate;
// other failures are passed on.
Result<std::optional<Hash>> resolveFollowing(GitRepo& repo, const std::string& name) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_oid oid;
  int rc = git_reference_name_to_id(&oid, handle->get(), name.c_str());
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC) return std::optional<Hash>{};
  if (rc != 0) return fail(gitError(rc));
  return std::optional<Hash>{fromOid(oid)};
}

}  // namespace

// --- JSON forms ---------------------------------------------------------------

OrderedJson attachedPathToJSON(const AttachedPath& p) {
  OrderedJson j = OrderedJson::object();
  j["path"] = p.path;
  j["kind"] = p.kind;
  j["head"] = p.head;
  j["local"] = p.local;
  j["versions"] = p.versions;
  return j;
}

namespace {
OrderedJson attachedPathsToJSON(const std::vector<AttachedPath>& paths) {
  OrderedJson a = OrderedJson::array();
  for (const auto& p : paths) a.push_back(attachedPathToJSON(p));
  return a;
}
}  // namespace

OrderedJson attachedFolderToJSON(const AttachedFolder& f) {
  OrderedJson j = OrderedJson::object();
  j["folder"] = f.folder;
  j["name"] = f.name;
  // Written only when true, so a reader of this JSON has to take a missing key as false.
  if (f.empty) j["empty"] = true;
  j["paths"] = attachedPathsToJSON(f.paths);
  return j;
}

OrderedJson attachResultToJSON(const AttachResult& r) {
  OrderedJson j = OrderedJson::object();
  j["remote"] = remoteInfoToJSON(r.remote);
  j["paths"] = attachedPathsToJSON(r.paths);
  // Both lists are left out when nothing was done, which is the case after a verify.
  if (!r.filled.empty()) j["filled"] = r.filled;
  if (!r.replaced.empty()) j["replaced"] = r.replaced;
  return j;
}

// --- reading a folder's store -----------------------------------------------------

Result<std::vector<AttachedBranch>> attachedBranches(GitRepo& repo) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_reference_iterator* it = nullptr;
  int rc = git_reference_iterator_new(&it, handle->get());
  if (rc != 0) return fail(gitError(rc));
  // Two lists are kept so that local heads come before tracking refs whatever order the iterator
  // delivers them in.
  std::vector<AttachedBranch> heads, remotes;
  git_reference* ref = nullptr;
  while ((rc = git_reference_next(&ref, it)) == 0) {
    std::string name = git_reference_name(ref);
    bool head = name.rfind("refs/heads/quorvel/", 0) == 0;
    bool remote = name.rfind("refs/remotes/", 0) == 0 && name.find("/quorvel/") != std::string::npos;
    if (head || remote) {
      git_oid oid;
      // A ref that does not resolve is kept with a zero hash instead of being dropped;
      // InspectAttached skips such entries.
      Hash h{};
      if (git_reference_name_to_id(&oid, handle->get(), name.c_str()) == 0) h = fromOid(oid);
      (head ? heads : remotes).push_back({name, h});
    }
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  // The loop stops on any nonzero code, and only GIT_ITEROVER means that the refs were walked to
  // the end. Without this check a read error would pass for a shorter list.
  if (rc != GIT_ITEROVER) return fail(gitError(rc));
  heads.insert(heads.end(), remotes.begin(), remotes.end());
  return heads;
}

// Tries the possible places in order and returns the first that resolves, so a local head wins
// over a tracking ref. For "refs/heads/quorvel/a", n is "quorvel/a" and b is "a"; the candidates
// are refs/heads/quorvel/a and refs/remotes/origin/quorvel/a, and with a prefix of "x/" also
// refs/heads/x/a and refs/remotes/origin/x/a.
Result<Hash> attachedBranchHash(GitRepo& repo, const std::string& prefix, const std::string& ref) {
  std::string n = ref.rfind("refs/heads/", 0) == 0 ? ref.substr(11) : ref;
  std::string b = n.rfind("quorvel/", 0) == 0 ? n.substr(8) : n;
  std::vector<std::string> candidates = {"refs/heads/" + n, "refs/remotes/origin/" + n};
  if (prefix != kDefaultPrefix) {
    candidates.push_back("refs/heads/" + prefix + b);
    candidates.push_back("refs/remotes/origin/" + prefix + b);
  }
  for (const auto& c : candidates) {
    auto h = resolveFollowing(repo, c);
    if (!h) return fail(h.error());
    if (*h) return **h;
  }
  return fail(withKind(kNoVersionsYet, quote(ref) + " is not in the folder"));
}

// Lines are trimmed before the key is compared, so an indented key still matches, but its letter
// case must be exact. A key with nothing after it also gives "", which callers cannot tell from a
// message without the key.
std::string recordedPath(std::string_view message) {
  size_t pos = 0;
  while (pos <= message.size()) {
    size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    line = trim(line);
    constexpr std::string_view key = "Quorvel-Path:";
    if (line.substr(0, key.size()) == key) return std::string(trim(line.substr(key.size())));
    // The last line has no newline after it, so its end equals the message size; it has been
    // examined by now and the loop can stop.
    if (end == message.size()) break;
    pos = end + 1;
  }
  return "";
}

// Counts the commits reachable from the tip with an explicit stack, so a long history does not
// deepen the call stack. The seen set makes an ancestor shared by two sides of a merge count once.
Result<int64_t> countedVersions(GitRepo& repo, const Hash& tip) {
  std::unordered_set<Hash, HashHasher> seen;
  std::vector<Hash> stack{tip};
  int64_t n = 0;
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    if (!seen.insert(h).second) continue;
    auto c = loadCommit(repo, h);
    // An unreadable commit ends the count with what was reached so far: if the tip and its parent
    // load but the grandparent does not, the answer is 2. Only an unreadable tip is an error.
    if (!c) return n > 0 ? Result<int64_t>(n) : fail(c.error());
    ++n;
    for (const auto& p : c->parents) stack.push_back(p);
  }
  return n;
}

// --- names ---------------------------------------------------------------------

Result<std::string> attachedName(const std::string& folder) {
  std::string clean = cleanFolder(folder);
  auto cut = clean.find_last_of('/');
  std::string last = cut == std::string::npos ? clean : clean.substr(cut + 1);
  if (last.empty() || last == "." || last == "\\" || last == "/" || clean == "/")
    return fail(errorf("cannot name a server after {}", quote(folder)));
  std::string slug = slugify(lowerText(last));
  // When the slug comes out empty, a hash of the whole cleaned path stands in for it. Backslashes
  // are turned first so that both spellings of a path give the same hash.
  if (slug.empty()) slug = "folder-" + pathHash8(slashes(clean));
  return "attached-" + slug;
}

std::string withAttachedSuffix(const std::string& name, const std::string& suffix) { return name + "-" + suffix; }

// Tries the base name, then the suffixes -2 to -9, then a hash of the absolute path. A candidate
// is taken if no server has it or if the server that has it already points at this folder. With
// "attached-books" held by another folder and nothing else taken, the result is
// "attached-books-2".
Result<std::string> freeAttachedName(const std::string& folder, const std::vector<RemoteInfo>& servers) {
  auto base = attachedName(folder);
  if (!base) return fail(base.error());
  std::vector<std::string> candidates{*base};
  for (int i = 2; i <= 9; ++i) candidates.push_back(withAttachedSuffix(*base, std::to_string(i)));
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  // The hash is made from the absolute path so that it does not depend on how the folder was
  // spelled relative to the working directory; if that path cannot be had, the given one is used.
  std::string absText = ec ? cleanFolder(folder) : cleanFolder(abs.string());
  candidates.push_back(withAttachedSuffix(*base, pathHash8(slashes(absText))));
  for (const auto& c : candidates) {
    auto it = std::find_if(servers.begin(), servers.end(), [&](const RemoteInfo& s) { return s.name == c; });
    if (it == servers.end()) return c;
    if (sameFolder(it->url, folder)) return c;
  }
  return fail(withKind(kServerNameTaken, quote(*base)));
}

// --- object copy ---------------------------------------------------------------

Status copyObject(GitRepo& dst, GitRepo& src, int type, const Hash& hash) {
  auto dh = dst.borrow();
  if (!dh) return fail(dh.error());
  git_odb* dodb = nullptr;
  int rc = git_repository_odb(&dodb, dh->get());
  if (rc != 0) return fail(gitError(rc));
  git_oid oid = toOid(hash);
  // Checked before the source is even borrowed, so an object the destination already holds costs
  // one lookup and no read.
  if (git_odb_exists(dodb, &oid)) {
    git_odb_free(dodb);
    return {};
  }
  auto sh = src.borrow();
  if (!sh) {
    git_odb_free(dodb);
    return fail(sh.error());
  }
  git_odb* sodb = nullptr;
  rc = git_repository_odb(&sodb, sh->get());
  if (rc != 0) {
    git_odb_free(dodb);
    return fail(gitError(rc));
  }
  git_odb_object* obj = nullptr;
  rc = git_odb_read(&obj, sodb, &oid);
  // From here on the outcome is gathered in one Status instead of returning early, so that the
  // object and both database handles are released on each path.
  Status out;
  if (rc != 0) {
    out = fail(wrap(gitError(rc), "object " + hash.hex()));
  } else if (git_odb_object_type(obj) != static_cast<git_object_t>(type)) {
    out = fail(Error("object " + hash.hex() + " is not of the expected type"));
  } else {
    git_oid written;
    rc = git_odb_write(&written, dodb, git_odb_object_data(obj), git_odb_object_size(obj), git_odb_object_type(obj));
    if (rc != 0) out = fail(gitError(rc));
  }
  if (obj) git_odb_object_free(obj);
  git_odb_free(sodb);
  git_odb_free(dodb);
  return out;
}

namespace {
struct TreeEntryRef {
  Hash id;
  bool folder;
};
Result<std::vector<TreeEntryRef>> treeEntries(GitRepo& repo, const Hash& tree) {
  auto h = repo.borrow();
  if (!h) return fail(h.error());
  git_oid oid = toOid(tree);
  git_tree* t = nullptr;
  int rc = git_tree_lookup(&t, h->get(), &oid);
  if (rc != 0) return fail(gitError(rc));
  std::vector<TreeEntryRef> out;
  size_t n = git_tree_entrycount(t);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    git_object_t type = git_tree_entry_type(e);
    if (type == GIT_OBJECT_COMMIT) continue;  // submodules hold no objects here
    // The id is copied out here because the entry belongs to the tree and is gone once the tree is
    // freed below.
    out.push_back({fromOid(*git_tree_entry_id(e)), type == GIT_OBJECT_TREE});
  }
  git_tree_free(t);
  return out;
}
}  // namespace

Status copyTreeObjects(const Context& ctx, GitRepo& dst, GitRepo& src, const Hash& tree,
                       std::unordered_set<Hash, HashHasher>& seen) {
  if (ctx.done()) return fail(ctx.err());
  // The set is shared by trees and blobs and, through copyCommitTree, by the whole history. A
  // subtree that stays the same over 100 commits is therefore walked once, not 100 times.
  if (!seen.insert(tree).second) return {};
  if (auto st = copyObject(dst, src, GIT_OBJECT_TREE, tree); !st) return st;
  // The entries are read even if copyObject found the tree already present. A tree is written
  // before its contents, so an earlier copy that stopped half-way can have left a tree without its
  // blobs, and going in again fills the gaps.
  auto entries = treeEntries(src, tree);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    if (ctx.done()) return fail(ctx.err());
    if (e.folder) {
      if (auto st = copyTreeObjects(ctx, dst, src, e.id, seen); !st) return st;
    } else if (seen.insert(e.id).second) {
      if (auto st = copyObject(dst, src, GIT_OBJECT_BLOB, e.id); !st) return st;
    }
  }
  return {};
}

// Copies the commit and its whole ancestry, children before parents. A copy that is cancelled or
// fails can leave commits in the destination whose parents are absent, so a ref should name the
// tip only after this has succeeded, as fetchFromAttached does.
Status copyCommitTree(const Context& ctx, GitRepo& dst, GitRepo& src, const Hash& commit) {
  std::unordered_set<Hash, HashHasher> commits, seen;
  std::vector<Hash> stack{commit};
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    if (!commits.insert(h).second) continue;
    if (ctx.done()) return fail(ctx.err());
    if (auto st = copyObject(dst, src, GIT_OBJECT_COMMIT, h); !st) return st;
    auto c = loadCommit(src, h);
    if (!c) return fail(c.error());
    if (auto st = copyTreeObjects(ctx, dst, src, c->tree, seen); !st) return st;
    // Parents are pushed in reverse so that the first one is popped next: for parents A and B, B
    // goes on the stack before A, and A's line is followed first.
    for (auto it = c->parents.rbegin(); it != c->parents.rend(); ++it) stack.push_back(*it);
  }
  return {};
}

// --- the service's operations ------------------------------------------------------

std::string SyncLayer::compareAttachedPath(GitRepo* lib, GitRepo& folder, const std::string& path, const Hash& tip) {
  // With no library repository there is nothing to compare against, so each path counts as
  // missing.
  if (!lib) return "missing";
  auto n = refName(path);
  if (!n) return "missing";
  auto local = resolveFollowing(*lib, std::string(kBranchRefPrefix) + *n);
  if (local && *local) {
    auto mine = loadCommit(*lib, **local);
    if (!mine) return "missing";
    auto theirs = loadCommit(folder, tip);
    if (!theirs) return "different";
    // Trees are compared, not commit ids, so two separate histories that end in identical content
    // are "same".
    return mine->tree == theirs->tree ? "same" : "different";
  }
  // Reached with a value only when the lookup worked but found no branch. If watchedKind still
  // accepts the cleaned path it is "unwatched", which keeps fill_missing away from it; a failed
  // lookup falls through to "missing".
  if (local) {
    auto cleaned = library::SanitizeRelative(path);
    if (cleaned && watchedKind(*cleaned).second) return "unwatched";
  }
  return "missing";
}

Result<AttachedFolder> SyncLayer::InspectAttached(const std::string& folder) {
  if (auto st = refuseLibraryOverlap(root(), folder); !st) return fail(st.error());
  std::vector<RemoteInfo> servers;
  // A failure to list the servers is treated as having none; the preview still goes ahead, with a
  // name chosen as if nothing were taken.
  if (auto list = ListRemotes()) servers = *list;
  auto name = freeAttachedName(folder, servers);
  if (!name) return fail(name.error());
  AttachedFolder out{folder, *name, false, {}};
  // An empty folder has no store to open, so it is answered here with a name and no paths.
  if (auto empty = folderEmptiness(folder); empty && *empty) {
    out.empty = true;
    return out;
  }
  auto repo = openAttached(folder);
  if (!repo) return fail(repo.error());
  auto branches = attachedBranches(**repo);
  if (!branches) return fail(branches.error());
  auto lib = Repository();
  for (const auto& b : *branches) {
    if (b.hash.isZero()) continue;
    auto c = loadCommit(**repo, b.hash);
    if (!c) continue;
    auto meta = commitMetadata(c->message);
    if (!meta) {
      // Without usable metadata the commit is skipped as not being a book, unless its message
      // still records a path. In that case the whole preview is refused rather than leaving the
      // book out unnoticed.
      std::string recorded = recordedPath(c->message);
      if (!recorded.empty()) return fail(withKind(kFolderPathOutside, quote(recorded)));
      continue;
    }
    // Paths from the folder are outside input: they must be plain library
    // paths before anything compares or writes them.
    auto clean = library::SanitizeRelative(meta->Path);
    // A path that cleaning would alter is refused, not corrected, and a single one fails the
    // preview for the whole folder.
    if (!clean || *clean != meta->Path)
      return fail(withKind(kFolderPathOutside, quote(meta->Path)));
    AttachedPath p{meta->Path, meta->PathKind, b.hash.hex(), compareAttachedPath(lib.get(), **repo, meta->Path, b.hash),
                   0};
    auto count = countedVersions(**repo, b.hash);
    // A failed count shows as 0 and does not keep the book out of the preview.
    p.versions = count ? *count : 0;
    out.paths.push_back(std::move(p));
  }
  // Deeper paths come first: "a/b/c" with two slashes, then "a/b" with one, then "x" with none,
  // and ties go by name. AttachRemote works through this order, so a nested book is handled before
  // the one that contains it. The sort is stable, so for equal paths the local head stays ahead of
  // the tracking ref.
  std::stable_sort(out.paths.begin(), out.paths.end(), [](const AttachedPath& a, const AttachedPath& b) {
    auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
    if (depth(a.path) != depth(b.path)) return depth(a.path) > depth(b.path);
    return a.path < b.path;
  });
  return out;
}

Result<std::pair<RemoteInfo, AttachedFolder>> SyncLayer::attachLocked(const std::string& folder, const std::string& nameIn) {
  // Held from choosing the name to saving the server, so two attaches running at once cannot both
  // settle on the same free name.
  std::lock_guard lk(attachMu_);
  if (auto st = refuseLibraryOverlap(root(), folder); !st) return fail(st.error());
  std::vector<RemoteInfo> servers;
  if (auto list = ListRemotes()) servers = *list;
  std::string name = nameIn;
  if (!name.empty()) {
    if (!validateRemoteName(name)) return fail(withKind(kBadServerName, quote(name)));
    // A name given by the caller may already exist as long as it points at this same folder;
    // attaching that folder again then goes through.
    for (const auto& s : servers)
      if (s.name == name && !sameFolder(s.url, folder))
        return fail(withKind(kServerNameTaken, quote(name) + " already points at " + quote(s.url)));
  } else {
    auto free = freeAttachedName(folder, servers);
    if (!free) return fail(free.error());
    name = *free;
  }
  if (auto st = ensureEmptyServerFolder(folder); !st) return fail(st.error());
  // The preview runs before saveRemote, so a folder with a refused path fails without leaving a
  // server behind. It works out a name of its own, which can differ from the one given by the
  // caller; AttachRemote goes on with the saved one.
  auto preview = InspectAttached(folder);
  if (!preview) return fail(preview.error());
  RemoteSpec spec;
  spec.name = name;
  spec.url = folder;
  auto saved = saveRemote(false, spec);
  if (!saved) return fail(saved.error());
  return std::pair{*saved, *preview};
}

std::pair<AttachResult, Status> SyncLayer::AttachRemote(const Context& ctx, const std::string& folder,
                                                      const std::string& name, const std::string& mode) {
  auto done = attachLocked(folder, name);
  if (!done) return {AttachResult{}, fail(done.error())};
  // The paths keep the comparison made before any book was touched; their local field is not
  // updated as the modes below change the library.
  AttachResult r{done->first, done->second.paths, {}, {}};
  if (mode == "verify") return {r, {}};
  if (mode == "replace") {
    for (const auto& p : r.paths) {
      if (auto st = attachFetch(ctx, r.remote.name, p.path); !st) return {r, st};
      if (auto st = attachTakeRemote(ctx, r.remote.name, p.path); !st) return {r, st};
      // Added only after both steps succeeded, so on an error the list names just the books that
      // were really replaced.
      r.replaced.push_back(p.path);
    }
    return {r, {}};
  }
  if (mode == "fill_missing") {
    for (const auto& p : r.paths) {
      // Books that are "same", "different" or "unwatched" are left alone; this mode adds and does
      // not overwrite.
      if (p.local != "missing") continue;
      if (auto st = attachFetch(ctx, r.remote.name, p.path); !st) return {r, st};
      if (auto st = attachMaterialise(ctx, r.remote.name, p.path); !st) return {r, st};
      r.filled.push_back(p.path);
    }
    return {r, {}};
  }
  return {AttachResult{}, fail(errorf("unknown attach mode {}", quote(mode)))};
}

Status SyncLayer::attachFetch(const Context& ctx, const std::string& server, const std::string& path) {
  if (!Repository()) return fail(Error(kNoRepository));
  auto n = refName(path);
  if (!n) return fail(n.error());
  return fetchFromAttached(ctx, server, std::string(kBranchRefPrefix) + *n);
}

Status SyncLayer::fetchFromAttached(const Context& ctx, const std::string& server, const std::string& ref) {
  auto lib = Repository();
  if (!lib) return fail(Error(kNoRepository));
  auto info = remoteInfo(server, *lib);
  if (!info) return fail(info.error());
  auto folder = openAttached(info->url);
  if (!folder) return fail(folder.error());
  auto tip = attachedBranchHash(**folder, info->prefix, ref);
  if (!tip) return fail(tip.error());
  // Loading the tip first makes an unreadable one fail before anything is written to the library.
  if (auto c = loadCommit(**folder, *tip); !c) return fail(c.error());
  {
    // A fetch: objects the store already holds are not copied, and until
    // the ref below names them nothing else does. Housekeeping, which
    // deletes every older pack, waits until then.
    std::shared_lock incoming(incomingMu_);
    if (auto st = copyCommitTree(ctx, *lib, **folder, *tip); !st) return st;
    crashPoint("attach-fetch.copied");
    // For the server "attached-books", "refs/heads/quorvel/a" becomes
    // "refs/remotes/attached-books/quorvel/a".
    std::string tail = ref.rfind("refs/heads/", 0) == 0 ? ref.substr(11) : ref;
    if (auto st = setRef(*lib, "refs/remotes/" + server + "/" + tail, *tip); !st) return st;
  }
  // Stands outside the block so that incomingMu_ is already released when the repository is
  // reopened.
  return reopenRepository();
}

}  // namespace quorvel::versions
