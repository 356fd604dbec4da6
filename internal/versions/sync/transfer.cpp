/*
 * Brings a server's branches into the store's tracking refs and judges how each local branch
 * stands to the copy fetched. Paths are widened to the watched entries below them, turned into ref
 * specs and handed to fetchListed, which runs fetchListedInto under the server's lock; the
 * server's listing decides there which specs are asked for. The specs that come back split the
 * answer into fetched and missing books. For the fetched ones recordFetched reads the tracking
 * refs again and saves a state for each, so it has to run after the transfer and the reopening of
 * the store.
 */
#include "internal/versions/sync/transfer.h"

#include <git2.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderfetch.h"
#include "internal/versions/store/history.h"
#include "internal/versions/sync/remote_conn.h"
#include "internal/versions/sync/transport.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/watch.h"
#include "internal/versions/store/wholeness.h"

namespace quorvel::versions {

OrderedJson fetchResultToJSON(const FetchResult& r) {
  OrderedJson j = OrderedJson::object();
  // Null and an empty list differ here: null says that no fetch was part of the answer, [] that
  // one ran and brought nothing.
  j["fetched"] = r.Fetched ? OrderedJson(*r.Fetched) : OrderedJson(nullptr);
  if (!r.Pushed.empty()) j["pushed"] = r.Pushed;
  if (!r.Sibling.empty()) j["sibling"] = r.Sibling;
  if (r.MirrorStale) j["mirrorStale"] = true;
  if (r.WipeAsk) {
    OrderedJson w = OrderedJson::object();
    w["pending"] = r.WipeAsk->pending;
    w["paths"] = r.WipeAsk->paths;
    j["wipeAsk"] = std::move(w);
  }
  if (!r.Missing.empty()) j["missing"] = r.Missing;
  if (!r.SetAside.empty()) j["setAside"] = movedAsideToJSON(r.SetAside);
  return j;
}

OrderedJson movedAsideToJSON(const std::vector<MovedAside>& moves) {
  OrderedJson list = OrderedJson::array();
  for (const auto& m : moves) {
    OrderedJson one = OrderedJson::object();
    one["from"] = m.From;
    one["to"] = m.To;
    list.push_back(std::move(one));
  }
  return list;
}

OrderedJson syncStateToJSON(const SyncState& s) {
  OrderedJson j = OrderedJson::object();
  j["path"] = s.Path;
  j["ref"] = s.Ref;
  j["remote"] = s.Remote;
  j["state"] = s.State;
  if (!s.Head.empty()) j["head"] = s.Head;
  j["fetchedAt"] = s.FetchedAt == zeroTime() ? std::string("0001-01-01T00:00:00Z") : formatTimeUTC(s.FetchedAt);
  return j;
}

std::string localBranch(const std::string& n) { return std::string(kBranchRefPrefix) + n; }
// The prefix is joined as it stands, so it must bring its own slash: "team/" and "a" give
// refs/heads/team/a, but "team" gives refs/heads/teama.
std::string serverBranch(const std::string& prefix, const std::string& n) { return "refs/heads/" + prefix + n; }
// The server's prefix takes no part in this name, so a changed prefix still leads to the same
// tracking ref.
std::string trackingRef(const std::string& server, const std::string& n) {
  return "refs/remotes/" + server + "/quorvel/" + n;
}

namespace {

bool textHas(const Error& err, std::string_view what) { return err.message().find(what) != std::string::npos; }

// The library answers 1 for yes, 0 for no and a negative code for an error; comparing with 1 keeps
// an error, such as a commit the store lacks, from passing as a yes.
bool historyHolds(git_repository* repo, const Hash& descendant, const Hash& ancestor) {
  git_oid d = toOid(descendant), a = toOid(ancestor);
  return git_graph_descendant_of(repo, &d, &a) == 1;
}

}  // namespace

// Both fragments must occur, in whatever order; "repositor" fits "repository" as well as
// "repositories".
bool isEmptyRemote(const Error& err) { return textHas(err, "empty") && textHas(err, "repositor"); }
bool isNoMatchingRef(const Error& err) {
  return textHas(err, "couldn't find remote ref") || textHas(err, "no such ref") ||
         textHas(err, "ErrReferenceNotFound");
}
// The error's kind is asked first; the text is for failures that carry only the transport's words.
bool isNonFastForward(const Error& err) {
  return is(err, kNewerElsewhere) || textHas(err, "non-fast-forward") || textHas(err, "force");
}

bool historyContains(GitRepo& repo, const Hash& descendant, const Hash& ancestor) {
  auto handle = repo.borrow();
  return handle && historyHolds(handle->get(), descendant, ancestor);
}

// Zero and equal heads are settled without the store, then ancestry is tested both ways, and the
// trees come last. In a chain A-B-C, local C against server A is ahead, and local A against server
// C is behind. Two commits where neither is below the other are rewritten_same_content if their
// trees match and diverged if not.
std::string classifyRef(GitRepo& repo, const Hash& local, const Hash& server) {
  // Two absent heads must be tested before either one alone, or a book that exists nowhere would
  // be called remote_only.
  if (local.isZero() && server.isZero()) return "up_to_date";
  if (local.isZero()) return "remote_only";
  if (server.isZero()) return "local_only";
  if (local == server) return "up_to_date";
  auto handle = repo.borrow();
  if (!handle) return "unrelated";
  git_commit* lc = nullptr;
  git_commit* sc = nullptr;
  git_oid lo = toOid(local), so = toOid(server);
  // Only lc can hold a commit when this fails: a failed first lookup skips the second, and a
  // failed second leaves sc null. Freeing a null lc does nothing.
  if (git_commit_lookup(&lc, handle->get(), &lo) != 0 || git_commit_lookup(&sc, handle->get(), &so) != 0) {
    git_commit_free(lc);
    return "unrelated";
  }
  // Ancestry goes before the trees because a commit that changes no file has the same tree as its
  // parent; with the tests swapped it would count as rewritten instead of ahead.
  std::string state;
  if (historyHolds(handle->get(), local, server))
    state = "ahead";
  else if (historyHolds(handle->get(), server, local))
    state = "behind";
  else if (git_oid_equal(git_commit_tree_id(lc), git_commit_tree_id(sc)))
    state = "rewritten_same_content";
  else
    state = "diverged";
  git_commit_free(lc);
  git_commit_free(sc);
  return state;
}

// --- one connection to a server ------------------------------------------------

namespace {

// An anonymous remote of the library's store connected to the server, with
// the server's listing read on that connection.
class ServerConnection {
 public:
  // Each early return destroys c, whose destructor disconnects and frees whatever was made up to
  // then. The callbacks keep a bare pointer to creds, so creds must outlive the connection.
  static Result<std::unique_ptr<ServerConnection>> open(git_repository* repo, const std::string& url,
                                                        git_direction dir, RemoteCredentials& creds) {
    std::unique_ptr<ServerConnection> c(new ServerConnection());
    creds.fill(c->callbacks);
    int rc = createAnonymousRemote(&c->remote, repo, url);
    if (rc != 0) return fail(transferError(rc));
    rc = git_remote_connect(c->remote, dir, &c->callbacks, nullptr, nullptr);
    if (rc != 0) return fail(transferError(rc));
    const git_remote_head** heads = nullptr;
    size_t n = 0;
    rc = git_remote_ls(&heads, &n, c->remote);
    if (rc != 0) return fail(transferError(rc));
    // The array belongs to the remote, so names and ids are copied into a map of our own.
    for (size_t i = 0; i < n; ++i) c->listed[heads[i]->name] = fromOid(heads[i]->oid);
    return c;
  }
  ~ServerConnection() {
    if (remote) {
      git_remote_disconnect(remote);
      git_remote_free(remote);
    }
  }
  // A ref the server does not list gives the zero hash, which classifyRef reads as absent.
  Hash headOf(const std::string& ref) const {
    auto it = listed.find(ref);
    return it == listed.end() ? Hash{} : it->second;
  }

  git_remote* remote = nullptr;
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  std::map<std::string, Hash> listed;

 private:
  ServerConnection() = default;
};

// The source ref of a ref spec "+src:dst".
std::string specSource(const std::string& spec) {
  std::string s = spec;
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  // "+refs/heads/a:refs/remotes/s/quorvel/a" gives refs/heads/a; a spec without a colon comes back
  // whole.
  return s.substr(0, s.find(':'));
}

}  // namespace

Result<std::vector<std::string>> fetchListedInto(git_repository* repo, const std::string& url,
                                                 RemoteCredentials& creds, const std::vector<std::string>& specs) {
  // A folder server's store is read directly: its packs are copied rather
  // than built anew.
  if (auto store = folderURLPath(url))
    if (auto got = fetchFromFolderStore(repo, *store, specs)) return std::move(*got);
  // Also reached when the direct read of a folder store gave no result: its failure is dropped,
  // and the folder is tried again over a connection.
  auto conn = ServerConnection::open(repo, url, GIT_DIRECTION_FETCH, creds);
  if (!conn) return fail(conn.error());
  std::vector<std::string> wanted;
  for (const auto& s : specs)
    if ((*conn)->listed.contains(specSource(s))) wanted.push_back(s);
  // This return is needed: the library takes an empty list of specs to mean the remote's
  // configured ones, not none.
  if (wanted.empty()) return wanted;
  std::vector<const char*> raw;
  // These are pointers into the strings of wanted, which must stay unchanged until the download
  // has returned.
  for (const auto& s : wanted) raw.push_back(s.c_str());
  git_strarray arr{const_cast<char**>(raw.data()), raw.size()};
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  opts.callbacks = (*conn)->callbacks;
  opts.prune = GIT_FETCH_NO_PRUNE;
  opts.update_fetchhead = 0;
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  int rc = git_remote_download((*conn)->remote, &arr, &opts);
  if (rc != 0) return fail(transferError(rc));
  // The download asks for nothing the library already holds, taking it
  // with everything below it; a version only a leftover object keeps may
  // lack its parents, and no tracking ref may name it then.
  std::vector<git_oid> tips;
  // The tips come from the listing read on this same connection, as the tracking refs have not
  // moved yet.
  for (const auto& s : wanted)
    if (Hash h = (*conn)->headOf(specSource(s)); !h.isZero()) tips.push_back(toOid(h));
  if (auto whole = historyWhole(repo, tips); !whole) return fail(whole.error());
  // On this route the tracking refs are written only here, so a failed download or an incomplete
  // history leaves them where they were.
  rc = git_remote_update_tips((*conn)->remote, &opts.callbacks, 0, GIT_REMOTE_DOWNLOAD_TAGS_NONE, nullptr);
  if (rc != 0) return fail(transferError(rc));
  return wanted;
}

// The operation run under the lock can return only a Status, so the fetched specs leave it through
// wanted, captured by reference.
Result<std::vector<std::string>> SyncLayer::fetchListed(const Context& ctx, const std::string& server,
                                                      const RemoteInfo& info, const std::vector<std::string>& specs) {
  std::vector<std::string> wanted;
  auto st = underServerLock(ctx, server, info, [&](GitRepo&, git_repository* handle, const std::string& url,
                                                   RemoteCredentials& creds) -> Status {
    // Held shared, so fetches from different servers can run side by side while an exclusive
    // holder keeps them all out. It is taken inside the server's lock; code that needs both must
    // keep this order.
    std::shared_lock incoming(incomingMu_);
    auto got = fetchListedInto(handle, url, creds, specs);
    if (!got) return fail(got.error());
    wanted = std::move(*got);
    return {};
  });
  if (!st) return fail(st.error());
  return wanted;
}

// Gathers what op needs and keeps it alive just for the call: the borrowed handle, the address,
// the credentials and the transfer scope are locals of the lambda, so op must not keep references
// to them. A failure in the preparation returns before op runs.
Status SyncLayer::underServerLock(const Context& ctx, const std::string& server, const RemoteInfo& info,
                                const ServerTransfer& op, std::optional<Context::Clock::duration> limit) {
  return withRemoteLock(server, [&]() -> Status {
    // The limit counts from taking the server's lock.
    Context limited = ctx.withTimeout(std::max<Context::Clock::duration>(
        limit.value_or(transferLimits().deadline), Context::Clock::duration::zero()));
    // Must come before op opens a connection, or the library would serve the address with its own
    // transports. Repeated calls do nothing.
    installTransports();
    auto url = transportURL(info);
    if (!url) return fail(url.error());
    auto repo = Repository();
    if (!repo) return fail(Error(kNoRepository));
    auto handle = repo->borrow();
    if (!handle) return fail(handle.error());
    // The scope binds the deadline to this thread, where the transport code finds it, so op must
    // do its transfer on this thread. The caller's own context goes along as the base, apart from
    // the shortened one.
    TransferScope scope(limited, ctx);
    RemoteCredentials creds(remoteAuth(server, info), info.username);
    return op(*repo, handle->get(), *url, creds);
  });
}

// Surrounding white space is trimmed before the name is checked and stored, so " home " counts as
// "home". A name that fails the check is ignored without a report.
void SyncLayer::UsedRemote(std::string_view nameIn) {
  std::string name(nameIn);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  if (!validateRemoteName(name)) return;
  std::unique_lock lk(mu_);
  remoteUsed_[name] = std::chrono::system_clock::now();
}

// The name is looked up as given, without the trimming UsedRemote does; a name not noted yet gives
// none.
std::optional<TimePoint> SyncLayer::remoteUsedAt(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = remoteUsed_.find(name);
  if (it == remoteUsed_.end()) return std::nullopt;
  return it->second;
}

// Gives each path followed by the watched entries below it, duplicates dropped and the first place
// kept. With books/a and books/b watched, "books" gives books, books/a, books/b, and a further
// "books/a" adds nothing. The given path is kept even if it is not watched itself. One path that
// cannot be cleaned fails the whole call.
Result<std::vector<std::string>> SyncLayer::expandPaths(const std::vector<std::string>& paths) {
  auto watched = Watched();
  if (!watched) return fail(watched.error());
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (seen.insert(p).second) out.push_back(p);
  };
  for (const auto& given : paths) {
    auto clean = cleanLibraryPath(given);
    if (!clean) return fail(clean.error());
    add(*clean);
    // The slash keeps siblings out: "notes/" matches notes/a but not notes-old/a.
    std::string below = *clean + "/";
    for (const auto& e : *watched)
      if (e.Path.rfind(below, 0) == 0) add(e.Path);
  }
  return out;
}

namespace {

// The server and its configuration, for an operation on an open store.
struct ServerTarget {
  std::shared_ptr<GitRepo> repo;
  RemoteInfo info;
};

}  // namespace

static Result<ServerTarget> openServerTarget(SyncLayer& svc, const std::string& server) {
  // One try at opening the store; its own error is dropped, since the check below reports a store
  // that is still absent.
  if (!svc.Repository()) (void)svc.refreshRepository();
  auto repo = svc.Repository();
  if (!repo) return fail(Error(kNoRepository));
  auto info = svc.remoteInfo(server, *repo);
  if (!info) return fail(info.error());
  return ServerTarget{repo, *info};
}

// Fetches all the books in one transfer. specs keeps the order of the expanded paths and
// pathOfSpec leads from a spec back to its book, so both lists of the answer follow the order
// asked for. Books the server lacks do not make it fail.
Result<FetchResult> SyncLayer::FetchPaths(const Context& ctx, const std::string& server,
                                        const std::vector<std::string>& paths) {
  SshConnectionScope sshConnection;
  auto target = openServerTarget(*this, server);
  if (!target) return fail(target.error());
  installLocalTransport();
  auto expanded = expandPaths(paths);
  if (!expanded) return fail(expanded.error());
  std::vector<std::string> specs;
  std::map<std::string, std::string> pathOfSpec;
  for (const auto& p : *expanded) {
    auto n = refName(p);
    if (!n) return fail(n.error());
    // With prefix "lib/", server "home" and name "a" this is
    // +refs/heads/lib/a:refs/remotes/home/quorvel/a. The plus lets the tracking ref move even when
    // the server's history was rewritten.
    std::string spec = "+" + serverBranch(target->info.prefix, *n) + ":" + trackingRef(server, *n);
    specs.push_back(spec);
    pathOfSpec[spec] = p;
  }
  FetchResult result;
  result.Fetched.emplace();
  if (specs.empty()) return result;
  auto got = fetchListed(ctx, server, target->info, specs);
  if (!got) {
    // An empty server is one that holds none of the books.
    if (isEmptyRemote(got.error())) {
      result.Missing = *expanded;
      return result;
    }
    return fail(got.error().rewrap("fetch from " + quote(server) + ": " + got.error().message()));
  }
  (void)reopenRepository();
  std::set<std::string> fetched(got->begin(), got->end());
  for (const auto& spec : specs) {
    if (fetched.contains(spec))
      result.Fetched->push_back(pathOfSpec[spec]);
    else
      result.Missing.push_back(pathOfSpec[spec]);
  }
  if (!result.Fetched->empty()) {
    // An answer with nothing but missing books does not count as use of the server. A failure to
    // save the states below is ignored, as the refs are already in place.
    UsedRemote(server);
    (void)recordFetched(server, *result.Fetched, target->info);
  }
  return result;
}

// Returns the paths whose state is behind or diverged, where the server has versions the local
// branch lacks; the other states are saved but not returned. A path without a usable name or
// tracking ref is skipped, and its earlier record stays.
std::vector<std::string> SyncLayer::recordFetched(const std::string& server, const std::vector<std::string>& paths,
                                                const RemoteInfo& info) {
  (void)info;
  std::vector<std::string> newer;
  auto repo = Repository();
  if (!repo) return newer;
  // Held from load to save: another writer in between would have its changes overwritten by this
  // one's older copy.
  std::lock_guard lk(syncMu_);
  SyncStore store = loadSync(storeDir());
  auto now = std::chrono::system_clock::now();
  for (const auto& p : paths) {
    auto n = refName(p);
    if (!n) continue;
    auto remoteHead = resolveRef(*repo, trackingRef(server, *n));
    if (!remoteHead || remoteHead->isZero()) continue;
    auto localHead = resolveRef(*repo, localBranch(*n));
    // A book without a local branch gets the zero hash here and so ends up as remote_only.
    Hash local = localHead ? *localHead : Hash{};
    std::string state = classifyRef(*repo, local, *remoteHead);
    if (state == "behind" || state == "diverged") newer.push_back(p);
    store.set(p, localBranch(*n), server, remoteHead->hex(), state, now);
  }
  (void)store.save();
  return newer;
}

// For callers that do not hold writeMu_; one that does must call refreshTrackingRefLocked.
Status SyncLayer::refreshTrackingRef(const Context& ctx, const std::string& server, const std::string& path) {
  std::lock_guard lk(writeMu_);
  return refreshTrackingRefLocked(ctx, server, path);
}

Status SyncLayer::refreshTrackingRefLocked(const Context& ctx, const std::string& server, const std::string& path) {
  auto target = openServerTarget(*this, server);
  if (!target) return fail(target.error());
  auto n = refName(path);
  if (!n) return fail(n.error());
  installLocalTransport();
  std::string spec = "+" + serverBranch(target->info.prefix, *n) + ":" + trackingRef(server, *n);
  auto got = fetchListed(ctx, server, target->info, {spec});
  // A book can be missing in two ways: the server answers without listing its ref, or it holds
  // nothing and the transfer fails as an empty remote. Both become kNoVersionsYet, where
  // FetchPaths would only list the book as missing.
  bool missing = got ? got->empty() : isEmptyRemote(got.error());
  if (missing) {
    std::string where = target->info.local ? " is not in the folder" : " is not on " + quote(server);
    return fail(Error(kNoVersionsYet).rewrap(std::string(kNoVersionsYet.text) + ": " + quote(path) + where));
  }
  if (!got) return fail(got.error());
  // A failed reopening is returned here, because the caller wants to read the ref just moved.
  return reopenRepository();
}

}  // namespace quorvel::versions
