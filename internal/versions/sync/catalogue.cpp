/*
 * Keeps the catalogue of a server: an index.json on its index branch listing books with their
 * heads and recent versions. Publishing runs from withCatalogue through pushIndex, which repeats
 * publishIndex after a lost race; readServerIndex supplies the stored catalogue and the hash its
 * branch stood at. New entries are merged over stored ones, books without a branch drop out, and
 * the result is pushed as a parentless commit, only over the hash that was read. fetchIndex shares
 * the read and writes no catalogue. Fetches and publishes both move the library's tracking ref, so
 * knownServerIndex relies on it only where a listing agrees.
 */
#include "internal/versions/sync/catalogue.h"

#include <git2.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/sync/pushref.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/trailers.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

// Given by encodeIndex once no book has more than one version left to drop and the text is still
// over the limit.
const ErrorKind kIndexTooLarge{"the index does not fit in bytes"};
const ErrorKind kIndexFormat{"the index has an unknown format"};

namespace {

// Stands in the text for an unset `updated`; decodeIndex turns it back into an unset value, so a
// catalogue without a stamp survives a round trip.
constexpr std::string_view kIndexZeroTime = "0001-01-01T00:00:00Z";
// Tries of one catalogue publish that lost to another device's.
constexpr int kIndexPublishAttempts = 4;

// Optional keys are left out when empty or false, and decodeIndex reads a missing key as exactly
// that, so both forms mean the same entry.
OrderedJson indexEntryJSON(const IndexEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["path"] = e.path;
  j["kind"] = e.kind;
  j["ref"] = e.ref;
  j["head"] = e.head;
  if (!e.exclude.empty()) j["exclude"] = e.exclude;
  if (!e.excludeMedia.empty()) j["excludeMedia"] = e.excludeMedia;
  OrderedJson vs = OrderedJson::array();
  for (const auto& v : e.versions) {
    OrderedJson jv = OrderedJson::object();
    jv["hash"] = v.hash;
    jv["title"] = v.title;
    jv["time"] = v.time;
    jv["kind"] = v.kind;
    vs.push_back(std::move(jv));
  }
  // A list that was never filled is written as null, as readers expect.
  j["versions"] = e.versions.empty() ? OrderedJson(nullptr) : vs;
  if (e.truncated) j["truncated"] = true;
  return j;
}

// The <, > and & of strings (the only places they can stand in JSON text)
// and the two line separators written as \u escapes.
std::string indexHtmlSafe(const std::string& in) {
  // Works on finished JSON text, so the escapes it adds are not escaped a second time. The text
  // can only grow here, which is why encodeIndex measures the size after this step.
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The two extra steps of `i`,
      // with the loop's own, pass over all three bytes.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

// One encoding with no size limit applied; encodeIndex repeats it after each round of trimming.
std::string encodeIndexOnce(const RemoteIndex& idx) { return indexHtmlSafe(dumpJSON(remoteIndexToJSON(idx), 2)); }

// The first version in the list counts as the book's newest. A book with no versions, or with a
// time that does not parse, gets the smallest time and so sorts behind the dated ones.
TimePoint indexSortTime(const IndexEntry& e) {
  if (e.versions.empty()) return TimePoint::min();
  return parseTime(e.versions.front().time).value_or(TimePoint::min());
}

// Lenient like indexStr: a missing key or a value that is not an array gives an empty list, and
// elements that are not strings are passed over.
std::vector<std::string> indexStringList(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key) && j[key].is_array())
    for (const auto& s : j[key])
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// The contains check has to come first: on a const nlohmann object, operator[] with a missing key
// is undefined behaviour. A value of another type reads as an empty string.
std::string indexStr(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

RemoteIndex emptyRemoteIndex() { return RemoteIndex{}; }

// The catalogue in `commit` of `repo`: empty when its tree lacks index.json.
Result<RemoteIndex> indexInCommit(GitRepo& repo, const Hash& commit) {
  // A commit or blob that cannot be read is an error, not an empty catalogue: publishIndex would
  // otherwise merge over nothing and lose the entries of the other books.
  auto c = loadCommit(repo, commit);
  if (!c) return fail(c.error());
  auto blob = blobInTree(repo, c->tree, "index.json");
  if (!blob) return emptyRemoteIndex();
  auto h = Hash::fromHex(*blob);
  if (!h) return emptyRemoteIndex();
  auto bytes = readBlob(repo, *h);
  if (!bytes) return fail(bytes.error());
  return decodeIndex(*bytes);
}

// Text for comparing two entry lists. The index built here has no `updated`, so the stamp, which
// MergeIndex renews on each call, cannot make equal lists look different. The order of entries
// does count.
std::string indexEntriesText(const std::vector<IndexEntry>& entries) {
  RemoteIndex idx;
  idx.paths = entries;
  return encodeIndexOnce(idx);
}

}  // namespace

OrderedJson remoteIndexToJSON(const RemoteIndex& idx) {
  OrderedJson j = OrderedJson::object();
  j["format"] = 1;
  // The format written is the constant 1, whatever idx.format holds; decodeIndex refuses anything
  // else.
  j["updated"] = idx.updated ? formatTimeUTC(*idx.updated) : std::string(kIndexZeroTime);
  OrderedJson paths = OrderedJson::array();
  for (const auto& e : idx.paths) paths.push_back(indexEntryJSON(e));
  j["paths"] = std::move(paths);
  return j;
}

// A fresh entry replaces the stored one of the same path as a whole; version lists are not joined.
// With fresh {a} and existing {a, b}, the result holds the fresh a and the existing b.
RemoteIndex MergeIndex(const RemoteIndex& fresh, const RemoteIndex& existing) {
  RemoteIndex out;
  out.format = 1;
  out.updated = std::chrono::system_clock::now();
  std::map<std::string, bool> seen;
  for (const auto& e : fresh.paths) {
    out.paths.push_back(e);
    seen[e.path] = true;
  }
  for (const auto& e : existing.paths)
    if (!seen.contains(e.path)) out.paths.push_back(e);
  // Newest book first, equal times by path, so the same entries come out in the same order on
  // every device and publishIndex can compare them as text.
  std::stable_sort(out.paths.begin(), out.paths.end(), [](const IndexEntry& a, const IndexEntry& b) {
    auto ta = indexSortTime(a), tb = indexSortTime(b);
    if (ta != tb) return ta > tb;
    return a.path < b.path;
  });
  return out;
}

// Works on its own copy of the index, so the caller's version lists stay whole. Trimming goes in
// rounds: estimate how many versions to drop, cut, encode again. Each round shortens at least one
// list or fails, so the loop ends.
Result<std::string> encodeIndex(RemoteIndex index) {
  index.format = 1;
  std::string text = encodeIndexOnce(index);
  while (text.size() > kIndexSizeLimit) {
    size_t L = text.size();
    size_t E = L - kIndexSizeLimit;
    bool cut = false;
    for (auto& e : index.paths) {
      size_t n = e.versions.size();
      if (n <= 1) continue;
      // Counted anew for each book, after the cuts made to the books before it, while L stays the
      // size from the start of the round. The estimated bytes per version therefore rise and later
      // books lose fewer versions.
      size_t V = 0;
      for (const auto& x : index.paths) V += x.versions.size();
      V = std::max<size_t>(V, 1);
      size_t A = L / V;
      // Suppose the limit were 1000 and the text 1200 bytes, with two books of 6 versions. First
      // book: V 12, A 100, D 200/100+1 = 3, so 3 stay. Second: V 9, A 133, D 200/133+1 = 2, so 4
      // stay.
      size_t D = A > 0 ? E / A + 1 : 1;
      D = std::max<size_t>(D, 1);
      size_t keep = n > D ? n - D : 1;
      keep = std::max<size_t>(keep, 1);
      // Cuts from the end, so the front version that indexSortTime reads survives. At least one
      // version always stays.
      e.versions.resize(keep);
      e.truncated = true;
      cut = true;
    }
    if (!cut)
      return fail(Error(kIndexTooLarge).rewrap(fmt::format("the index does not fit in {} bytes", kIndexSizeLimit)));
    text = encodeIndexOnce(index);
  }
  return text;
}

Result<RemoteIndex> decodeIndex(std::string_view bytes) {
  auto j = parseJSON(bytes);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(Error("the index is not a JSON object"));
  // A missing or non-integer format stays 0 and is refused below, so unrelated JSON is not taken
  // for an empty catalogue.
  int format = 0;
  if (j->contains("format") && (*j)["format"].is_number_integer()) format = (*j)["format"].get<int>();
  if (format != 1)
    return fail(Error(kIndexFormat).rewrap(fmt::format("the index is format {}, this build reads {}", format, 1)));
  RemoteIndex idx;
  if (auto t = indexStr(*j, "updated"); !t.empty() && t != kIndexZeroTime) idx.updated = parseTime(t);
  if (j->contains("paths") && (*j)["paths"].is_array()) {
    // Past the format check, reading is tolerant: entries that are not objects are skipped, and
    // fields of the wrong type become empty or false instead of failing the whole catalogue.
    for (const auto& je : (*j)["paths"]) {
      if (!je.is_object()) continue;
      IndexEntry e;
      e.path = indexStr(je, "path");
      e.kind = indexStr(je, "kind");
      e.ref = indexStr(je, "ref");
      e.head = indexStr(je, "head");
      e.exclude = indexStringList(je, "exclude");
      e.excludeMedia = indexStringList(je, "excludeMedia");
      if (je.contains("versions") && je["versions"].is_array())
        for (const auto& jv : je["versions"])
          if (jv.is_object()) e.versions.push_back({indexStr(jv, "hash"), indexStr(jv, "title"), indexStr(jv, "time"), indexStr(jv, "kind")});
      e.truncated = je.contains("truncated") && je["truncated"].is_boolean() && je["truncated"].get<bool>();
      idx.paths.push_back(std::move(e));
    }
  }
  return idx;
}

namespace {
// A ref without the branch prefix is returned unchanged and taken as the bare name.
std::string indexBookName(const std::string& ref) {
  return ref.starts_with(kBranchRefPrefix) ? ref.substr(kBranchRefPrefix.size()) : ref;
}
}  // namespace

// The server's own prefix goes between refs/heads/ and the book's name. For an attached store, a
// branch known only through its origin also counts; attachedStoreRefs collects those refs, while a
// network listing keeps refs/heads/ alone.
bool branchOnServer(const std::string& ref, const BranchMap& branches, const RemoteInfo& info) {
  std::string n = indexBookName(ref);
  if (branches.contains("refs/heads/" + info.prefix + n)) return true;
  return info.local && branches.contains("refs/remotes/origin/" + info.prefix + n);
}

std::vector<IndexEntry> filterIndexPaths(const BranchMap& branches, const std::vector<IndexEntry>& entries,
                                         const RemoteInfo& info) {
  std::vector<IndexEntry> out;
  for (const auto& e : entries)
    if (branchOnServer(e.ref, branches, info)) out.push_back(e);
  return out;
}

// Gives the version list and whether history goes on beyond it. A failed walk gives an empty list
// marked as not truncated, never a partial one.
std::pair<std::vector<IndexVersion>, bool> indexVersions(GitRepo& repo, const Hash& head) {
  std::vector<IndexVersion> out;
  bool truncated = false;
  auto st = walkHistory(repo, head, [&](const CommitInfo& c) {
    // Checked before adding, so the flag is set only when a further commit turns up: a history of
    // exactly kIndexVersionLimit commits is listed whole and not marked truncated.
    if (static_cast<int>(out.size()) >= kIndexVersionLimit) {
      truncated = true;
      return false;
    }
    IndexVersion v;
    v.hash = c.hash.hex();
    v.time = formatTimeOffset(TimePoint(std::chrono::seconds(c.time)), c.offsetMinutes);
    // A commit without this program's metadata is still listed, as an external version with a
    // title taken from its message.
    if (auto m = commitMetadata(c.message)) {
      v.title = m->Title;
      v.kind = m->Kind;
    } else {
      v.title = ExternalTitle(c.message);
      v.kind = std::string(kKindExternal);
    }
    out.push_back(std::move(v));
    return true;
  });
  if (!st) return {{}, false};
  return {std::move(out), truncated};
}

// Needs the head commit in this library's store. Gives nothing when the path has no ref name, the
// commit does not load or it carries no metadata; publishIndex then leaves the stored entry in
// place.
std::optional<IndexEntry> indexEntryAt(GitRepo& repo, const std::string& path, const Hash& head) {
  auto name = refName(path);
  if (!name) return std::nullopt;
  auto c = loadCommit(repo, head);
  if (!c) return std::nullopt;
  auto m = commitMetadata(c->message);
  if (!m) return std::nullopt;
  IndexEntry e;
  e.path = path;
  e.kind = m->PathKind;
  e.ref = std::string(kBranchRefPrefix) + *name;
  e.head = head.hex();
  e.exclude = m->Exclude;
  e.excludeMedia = m->ExcludeMedia;
  // indexVersions returns its pair in the order list, flag; both fields are filled at once.
  std::tie(e.versions, e.truncated) = indexVersions(repo, head);
  return e;
}

Result<BranchMap> attachedStoreRefs(GitRepo& store) {
  auto handle = store.borrow();
  if (!handle) return fail(handle.error());
  git_reference_iterator* it = nullptr;
  if (int rc = git_reference_iterator_new(&it, handle->get()); rc != 0) return fail(gitError(rc));
  BranchMap out;
  git_reference* ref = nullptr;
  int rc;
  while ((rc = git_reference_next(&ref, it)) == 0) {
    // Each reference handed out by the iterator is owned here and freed at the end of the round.
    // Symbolic refs are skipped because git_reference_target gives null for them.
    std::string name = git_reference_name(ref);
    if (git_reference_type(ref) == GIT_REFERENCE_DIRECT &&
        (name.starts_with("refs/heads/") || name.starts_with("refs/remotes/origin/")))
      out[name] = fromOid(*git_reference_target(ref));
    git_reference_free(ref);
  }
  // The loop ends on any non-zero code, so the iterator is freed first and only then is the normal
  // end told apart from an error.
  git_reference_iterator_free(it);
  if (rc != GIT_ITEROVER) return fail(gitError(rc));
  return out;
}

Result<RemoteIndex> readAttachedIndex(GitRepo& store, const RemoteInfo& info) {
  std::optional<Hash> at;
  // The store's own index branch wins over the one it knows from its origin. A missing ref leads
  // on to the next name, any other failure ends the read, and finding neither means an empty
  // catalogue.
  for (const auto& name : {"refs/heads/" + info.prefix + "index", "refs/remotes/origin/" + info.prefix + "index"}) {
    auto r = readRef(store, name);
    if (!r) {
      if (isNoMatchingRef(r.error())) continue;
      return fail(r.error());
    }
    if (*r) {
      at = **r;
      break;
    }
  }
  if (!at) return emptyRemoteIndex();
  return indexInCommit(store, *at);
}

// Makes HEAD of an attached store name the index branch. Best effort: the catalogue has already
// been pushed when this runs, so failures are passed over silently.
void pointLocalHeadAtIndex(const RemoteInfo& info) {
  auto store = openAttached(info.url);
  if (!store) return;
  auto handle = (*store)->borrow();
  if (!handle) return;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, handle->get(), "HEAD") == 0) {
    // The lookup does not resolve HEAD, so a direct reference means a detached HEAD, which is left
    // as it stands. A missing HEAD falls through and is created.
    bool detached = git_reference_type(head) == GIT_REFERENCE_DIRECT;
    git_reference_free(head);
    if (detached) return;
  }
  git_reference* out = nullptr;
  std::string target = "refs/heads/" + info.prefix + "index";
  if (git_reference_symbolic_create(&out, handle->get(), "HEAD", target.c_str(), 1, "catalogue") == 0)
    git_reference_free(out);
}

// --- the service's side ---------------------------------------------------

Result<BranchMap> SyncLayer::listServerBranches(const Context& ctx, const std::string& server, const RemoteInfo& info) {
  if (info.local) {
    auto store = openAttached(info.url);
    if (!store) return fail(store.error());
    return attachedStoreRefs(**store);
  }
  auto heads = listRemoteRefs(ctx, info, remoteAuth(server, info));
  if (!heads) return fail(heads.error());
  BranchMap out;
  for (const auto& h : *heads)
    if (h.name.starts_with("refs/heads/")) out[h.name] = h.hash;
  return out;
}

Result<RemoteIndex> SyncLayer::readIndexAt(const std::string& ref) {
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto h = readRef(*repo, ref);
  if (!h) return fail(h.error());
  if (!*h) return emptyRemoteIndex();
  return indexInCommit(*repo, **h);
}

// Three answers: nothing means the state is unknown and a fetch is needed; a zero hash means the
// listing shows no catalogue; any other hash is the listed one, already held here. The tracking
// ref alone is not enough, since publishIndex moves it before its push.
std::optional<Hash> SyncLayer::knownServerIndex(const std::string& server, const std::string& branch,
                                                const std::optional<BranchMap>& branches) {
  if (!branches) return std::nullopt;
  auto it = branches->find(branch);
  if (it == branches->end() || it->second.isZero()) return Hash{};
  auto repo = Repository();
  if (!repo) return std::nullopt;
  auto tracked = readRef(*repo, "refs/remotes/" + server + "/index");
  if (!tracked || !*tracked || **tracked != it->second) return std::nullopt;
  if (!loadCommit(*repo, it->second)) return std::nullopt;
  return it->second;
}

// Fills in the stored catalogue, the listing if there is one, and serverHead, the hash the later
// push expects to replace. A zero serverHead means no index branch was found to replace.
Result<SyncLayer::IndexRead> SyncLayer::readServerIndex(const Context& ctx, const std::string& server,
                                                    const std::optional<BranchMap>& branches) {
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto info = remoteInfo(server, *repo);
  if (!info) return fail(info.error());
  installLocalTransport();
  IndexRead out;
  out.info = *info;
  // One budget for the whole read: the listing and the catalogue's fetch
  // share it, so a server that trickles its answers costs the limit once.
  // Waiting for the server's lock is not spent from it.
  const auto budget = transferLimits().deadline;
  const auto started = Context::Clock::now();
  const Context listing = ctx.withTimeout(budget);
  if (branches) {
    // The caller has just listed the server (a push): no second listing.
    out.branches = branches;
  } else if (auto b = listServerBranches(listing, server, *info)) {
    out.branches = std::move(*b);
  } else if (listing.done() || is(b.error(), kTransferTimeout)) {
    // A listing that ran out of time leaves nothing for the fetch; only a
    // listing the server refused is passed over.
    return fail(b.error());
  }
  // With a budget of 60 seconds and a listing that took 45, the fetch below gets 15.
  const auto left = budget - (Context::Clock::now() - started);
  const std::string branch = "refs/heads/" + info->prefix + "index";
  if (info->local) {
    auto store = openAttached(info->url);
    if (!store) return fail(store.error());
    auto idx = readAttachedIndex(**store, *info);
    if (!idx) return fail(idx.error());
    out.stored = std::move(*idx);
    // Only the branch the push will write counts here. A catalogue found through origin alone
    // leaves serverHead zero, although `stored` is filled.
    if (auto h = readRef(**store, branch); h && *h) out.serverHead = **h;
  } else if (auto known = knownServerIndex(server, branch, branches)) {
    // The push's listing tells where the catalogue stands, and this library
    // already holds it there (or there is none): nothing to fetch.
    if (!known->isZero()) {
      auto idx = readIndexAt("refs/remotes/" + server + "/index");
      if (!idx) return fail(idx.error());
      out.stored = std::move(*idx);
    }
    out.serverHead = *known;
  } else {
    const std::string tracking = "refs/remotes/" + server + "/index";
    // The leading + is needed because each catalogue commit has no parent: a new one never
    // descends from the one tracked here, and an unforced update would be refused.
    auto st = withRemoteFetch(ctx, server, {"+" + branch + ":" + tracking}, *info, left);
    if (!st) {
      // A missing index branch or an empty server just means no catalogue yet: `stored` stays
      // empty and serverHead zero.
      if (!isNoMatchingRef(st.error()) && !isEmptyRemote(st.error())) return fail(st.error());
    } else {
      if (auto r = reopenRepository(); !r) return fail(r.error());
      auto idx = readIndexAt(tracking);
      if (!idx) return fail(idx.error());
      out.stored = std::move(*idx);
      if (auto again = Repository())
        if (auto h = readRef(*again, tracking); h && *h) out.serverHead = **h;
    }
  }
  return out;
}

Result<std::pair<RemoteIndex, std::optional<BranchMap>>> SyncLayer::fetchIndex(const Context& ctx,
                                                                            const std::string& server) {
  auto read = readServerIndex(ctx, server);
  if (!read) return fail(read.error());
  RemoteIndex idx = read->stored;
  // If the server refused the listing there is nothing to filter by, and the entries are returned
  // as stored, with no branch map.
  if (read->branches) idx.paths = filterIndexPaths(*read->branches, idx.paths, read->info);
  return std::pair{std::move(idx), std::move(read->branches)};
}

Status SyncLayer::publishIndex(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                             const std::optional<BranchMap>& advertised, bool listed) {
  // On a retry the listing is withheld, so readServerIndex lists and fetches anew instead of
  // finding the same outdated hash again. `advertised` still supplies the branch heads further
  // down.
  auto read = readServerIndex(ctx, server, listed ? advertised : std::nullopt);
  if (!read) return fail(read.error());
  const RemoteInfo& info = read->info;
  RemoteIndex existing = read->stored;
  if (read->branches) existing.paths = filterIndexPaths(*read->branches, existing.paths, info);
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  std::optional<BranchMap> branches = advertised ? advertised : read->branches;

  RemoteIndex fresh;
  for (const auto& [path, hash] : pushed) {
    auto name = refName(path);
    if (!name) continue;
    Hash head = hash;
    // Where the listing has the book's branch, its hash replaces the one in `pushed`. If that
    // commit is not in this store, indexEntryAt gives nothing and the existing entry stays.
    if (branches)
      if (auto it = branches->find("refs/heads/" + info.prefix + *name); it != branches->end()) head = it->second;
    if (auto e = indexEntryAt(*repo, path, head)) fresh.paths.push_back(std::move(*e));
  }
  RemoteIndex merged = MergeIndex(fresh, existing);

  if (!branches) {
    // Reached only when neither the caller nor the read produced a listing. Here a refusal is
    // final, except from an empty server, because the filter below cannot tell living books from
    // removed ones without it.
    auto heads = listRemoteRefs(ctx, info, remoteAuth(server, info));
    if (!heads && !isEmptyRemote(heads.error())) return fail(heads.error());
    branches.emplace();
    if (heads)
      for (const auto& h : *heads)
        if (h.name.starts_with("refs/heads/")) (*branches)[h.name] = h.hash;
  }
  // Books just pushed are kept even if the listing does not show their branch yet; the others need
  // a branch under refs/heads/.
  std::vector<IndexEntry> kept;
  for (const auto& e : merged.paths)
    if (pushed.contains(e.path) || branches->contains("refs/heads/" + info.prefix + indexBookName(e.ref)))
      kept.push_back(e);
  merged.paths = std::move(kept);

  // The same entries as the server's catalogue already lists: nothing new
  // to tell, and a new commit would only churn the server branch.
  if (!read->serverHead.isZero() && indexEntriesText(merged.paths) == indexEntriesText(read->stored.paths)) return {};

  // May shorten version lists to fit the size limit; `merged` itself is passed by value and keeps
  // them.
  auto bytes = encodeIndex(merged);
  if (!bytes) return fail(bytes.error());
  const std::string source = "refs/quorvel/index/" + server;
  {
    // Written outside the write lock: an object the store already holds is
    // not written again, and until the refs below name it nothing else may
    // (an earlier catalogue). Housekeeping, which deletes every older pack,
    // waits until then, as for a fetch.
    std::shared_lock incoming(incomingMu_);
    auto blob = writeBlob(*repo, *bytes);
    if (!blob) return fail(blob.error());
    auto tree = storeObject(*repo, ObjectType::Tree, bytesEncoder(encodeTree({{0100644, "index.json", *blob}})));
    if (!tree) return fail(tree.error());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    Signature sig{std::string(kCommitName), std::string(kCommitEmail), now.count(), 0};
    // The empty parent list makes each catalogue a commit of its own, so the index branch never
    // grows a history and its push has to be forced.
    CommitFields cf{*tree, {}, sig, sig, std::string(kIndexMessage)};
    auto commit = storeObject(*repo, ObjectType::Commit, bytesEncoder(encodeCommit(cf)));
    if (!commit) return fail(commit.error());
    if (auto st = setRef(*repo, source, *commit); !st) return fail(st.error());
    // Moved before the push, so after a failed push it names a catalogue the server does not have.
    // knownServerIndex compares it with the listing for that reason, and the next fetch overwrites
    // it.
    if (auto st = setRef(*repo, "refs/remotes/" + server + "/index", *commit); !st) return fail(st.error());
  }

  crashPoint("catalogue-publish");
  // Forced, but only over the catalogue this publish read.
  PushSpec spec{"+" + source + ":refs/heads/" + info.prefix + "index", read->serverHead};
  if (auto st = pushRefs(ctx, *repo, info, remoteAuth(server, info), {spec}); !st) return fail(st.error());
  if (info.local) pointLocalHeadAtIndex(info);
  return {};
}

// Makes up to kIndexPublishAttempts tries, each a complete read, merge and push, so a retry also
// carries the entries the winning device wrote. The last error is returned when all of them lose.
Status SyncLayer::pushIndex(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                          const std::optional<BranchMap>& advertised) {
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto info = remoteInfo(server, *repo);
  if (!info) return fail(info.error());
  installLocalTransport();
  Status last;
  for (int attempt = 0; attempt < kIndexPublishAttempts; ++attempt) {
    // The push listed the server's branches just before: the first read
    // takes that listing; a retry lists afresh.
    last = publishIndex(ctx, server, pushed, advertised, attempt == 0);
    if (last) return {};
    // Another device's publish got there first, or held the catalogue's
    // ref while this one came: another try from a fresh read, after a
    // pause when the ref was held, since its holder is still writing.
    const bool busy = last.error().is(kRefBusy);
    // Only a held ref or a catalogue that moved in between is worth another try; any other error
    // goes straight back to the caller.
    if (!busy && !isNonFastForward(last.error()) && !last.error().is(kNewerElsewhere)) return last;
    if (busy) {
      // The pause grows with the attempt, 100 ms after the first and 200 ms after the second. It
      // is not cut short by ctx, which is looked at once it is over.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
      if (ctx.done()) return last;
    }
  }
  return last;
}

// Runs after the versions themselves have been pushed. The added kind lets a caller tell a stale
// catalogue from a failed push of the versions, while the message keeps the underlying cause.
Status SyncLayer::withCatalogue(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                              const std::optional<BranchMap>& advertised) {
  auto st = pushIndex(ctx, server, pushed, advertised);
  if (st) return {};
  Error e = st.error().rewrap(std::string(kCatalogueNotUpdated.text) + ": the versions reached " + quote(server) +
                              ", but its catalogue did not update: " + st.error().message());
  e.addKind(kCatalogueNotUpdated);
  return fail(e);
}

}  // namespace quorvel::versions
