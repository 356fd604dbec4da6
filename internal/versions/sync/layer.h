// The sync layer of the version service: everything about servers. The
// server registry and passwords, fetch and push with their locks and time
// limits, sync states and upload status, the catalogue, rewrite
// propagation, folder servers and their readable copies, attaching a
// folder, autosave, server-history previews, taking a server's copy,
// bringing a book in and divergence. Built on HistoryLayer
// (history/layer.h); it also answers the hooks by which the lower layers
// keep its records up to date. service.h completes the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "internal/versions/history/layer.h"
#include "internal/versions/sync/attach.h"
#include "internal/versions/sync/autosave.h"
#include "internal/versions/sync/catalogue.h"
#include "internal/versions/sync/divergence.h"
#include "internal/versions/sync/foldercopy.h"
#include "internal/versions/sync/materialise.h"
#include "internal/versions/sync/preview.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/sync/secrets.h"
#include "internal/versions/sync/syncstate.h"
#include "internal/versions/sync/take.h"
#include "internal/versions/sync/transfer.h"
#include "internal/versions/sync/transport.h"
#include "internal/versions/sync/upload_refresh.h"
#include "internal/versions/sync/upload_status.h"

namespace quorvel::versions {

// The test step of a push right after the server took the books, before the
// tracking refs follow it.
inline constexpr std::string_view kPushStepSent = "push-sent";

class SyncLayer : public HistoryLayer {
 public:
  // --- previews and secrets ------------------------------------------------
  // Marks the preview table closed and removes every open preview.
  void closeAllPreviews();
  bool previewsClosed() const;
  // The store of server passwords; none means the system credential store.
  std::shared_ptr<SecretStore> secrets() const;
  void setSecrets(std::shared_ptr<SecretStore> s);

  // --- server-history previews (preview.cpp) ---------------------------------
  // Brings the server's history of the book at `path` into a temporary
  // repository (fetched within the transfer deadline under the server's
  // lock, or copied from a folder server) and gives its first page. `kind`
  // ("file" or "dir") counts when the server's head does not say.
  Result<RemotePreviewPage> OpenRemotePreview(const Context& ctx, std::string_view server, std::string_view path,
                                              std::string_view kind);
  Result<RemotePreviewPage> RemotePreviewHistory(std::string_view token, int page, int size);
  // Two sides, each a version hash or "disk"; at least one a server version.
  Result<RemoteDiffResult> RemotePreviewDiff(std::string_view token, std::string_view from, std::string_view to);
  // A token that is not open is no failure; an empty one is kPreviewGone.
  Status CloseRemotePreview(std::string_view token);
  // What every preview's idle timer does, for all of them now.
  void expireIdlePreviews();
  // For tests: the preview clock, the idle limit and the number of previews.
  void setPreviewClockForTest(std::function<TimePoint()> clock);
  void setPreviewLimitsForTest(std::chrono::steady_clock::duration idle, size_t limit);
  // A service over `repo` for one comparison: the library's root, files,
  // watch list and path locks, nothing else.
  static std::shared_ptr<SyncLayer> comparisonInstance(const std::string& root, std::shared_ptr<GitRepo> repo,
                                                       std::shared_ptr<library::Locks> locks);
  std::shared_ptr<PreviewSession> previewSession(std::string_view token);
  Status fetchIntoPreview(const Context& ctx, const std::string& server, const RemoteInfo& info,
                          const std::string& dir, const std::string& path, const std::string& branch);
  Status copyIntoPreview(const Context& ctx, const RemoteInfo& info, GitRepo& preview, const std::string& path,
                         const std::string& branch);
  Result<std::vector<RemoteVersion>> listPreviewVersions(GitRepo& preview, const Hash& head, const std::string& path,
                                                         const std::string& kind);
  // The preview's own mutex held by the caller.
  void armPreviewTimer(PreviewSession& s);
  void touchPreviewLocked(PreviewSession& s);
  void closePreviewLocked(PreviewSession& s);
  void expirePreview(const std::string& token);
  TimePoint previewNow();

  // --- the records the lower layers' hooks keep (syncstate.cpp,
  // rewrite_intent.cpp, upload_status.cpp, autosave.cpp, folderstore.cpp) ----
  std::vector<SyncRecordView> syncRecordsForSave() override;
  Status reconcileSyncAfterSave(const SavePlan& plan, const Hash& newHead) override;
  Status dropRewriteIntents(const std::string& ref) override;
  Status dropSyncRecords(const std::string& ref) override;
  Status recordRewriteIntent(const std::string& path, const Hash& oldHead, const Hash& newHead) override;
  Status forgetRewriteIntent(const std::string& ref, const std::string& rewritten) override;
  Status moveRewriteIntents(const MovePlan& plan) override;
  void attachUploadStatus(GitRepo* repo, std::vector<Version>& versions) override;
  void attachFileUploadStatus(GitRepo* repo, std::vector<FileVersion>& rows) override;
  UploadLookup uploadLookup(GitRepo& repo) override;
  Status remapAutosavePaths(const std::map<std::string, std::string>& moved) override;
  void housekeepFolderStores(const Context& ctx, bool force, int64_t looseThreshold,
                             std::time_t graceSeconds) override;

  // --- version records: size estimate (syncstate.cpp) -----------------------
  // The bytes a save of `path` would have to read and store under `rules`.
  Result<int64_t> Estimate(std::string_view path, std::string_view kind, const Rules& rules);

  // --- version records: upload status (upload_status.cpp) -------------------
  // Names of the servers in the store's configuration, sorted; empty without
  // a repository.
  Result<std::vector<std::string>> remoteNames();
  // The same, empty on any failure.
  std::vector<std::string> serverNames();
  PendingUpload PendingUploadCount();

  // --- sibling copies (sibling.cpp) ------------------------------------------
  // Writes a version received from a server at `target` (a sibling path the
  // caller chose): every tree name is checked before the first write; a
  // "file" version's one entry goes to the target itself. The caller holds
  // the write lock and the target's path lock.
  Status applyReceivedTree(const std::string& target, std::string_view pathKind, const TreeMap& files);

  // --- servers: the registry (remote.cpp) ----------------------------------
  // Creates (update false) or updates a server; see remote.h for the
  // password rules. A folder server's folder is prepared before the write
  // lock; everything else runs under it.
  Result<RemoteInfo> saveRemote(bool update, const RemoteSpec& spec);
  // Every configured server, sorted by name; empty without a store.
  Result<std::vector<RemoteInfo>> ListRemotes();
  Status DeleteRemote(std::string_view name);
  Result<std::string> RemoteSecret(std::string_view name);
  // kNoSuchServer when the configuration has no remote of that name.
  Result<RemoteInfo> remoteInfo(const std::string& name, GitRepo& repo);
  Status writeRemoteMeta(const std::string& name, const std::string& username, const std::string& prefix, bool local,
                         bool managed);
  Status deleteRemoteMeta(const std::string& name);
  bool remoteIsManaged(const std::string& name);
  // Basic credentials for the server's transfers (user "token" when none is
  // stored), or none without a stored password.
  std::optional<BasicCredentials> remoteAuth(const std::string& name, const RemoteInfo& info);
  // The service's password store (the system credential store's unless
  // setSecrets gave another).
  SecretStore& passwordStore();

  // --- servers: renaming a folder server (remote_rename.cpp) ---------------
  // Gives a folder server another name, carrying its remote, options,
  // tracking refs, rewrite intents, sync records, autosave entry and
  // password; answers the server under the new name.
  Result<RemoteInfo> RenameRemote(std::string_view oldName, std::string_view newName);
  // Gives the old name's sync records to the new name (syncMu_ taken here).
  Status moveSyncRecords(const std::string& oldName, const std::string& newName);

  // --- servers: the catalogue (catalogue.cpp) ------------------------------
  // One read of a server's catalogue: as stored, the server's branches (none
  // when listing failed) and where its catalogue branch stood (zero: none).
  struct IndexRead {
    RemoteInfo info;
    RemoteIndex stored;
    std::optional<BranchMap> branches;
    Hash serverHead;
  };
  // `branches`: the server's branches as they are now, when the caller has
  // them (a push knows them from its own listing and the server's answer);
  // else they are listed here.
  Result<IndexRead> readServerIndex(const Context& ctx, const std::string& server,
                                    const std::optional<BranchMap>& branches = std::nullopt);
  // Where the server's catalogue `branch` stands by `branches` (zero: it has
  // none), when that needs no fetch: none is listed, or this library's
  // tracking ref of it is already there. Nothing otherwise.
  std::optional<Hash> knownServerIndex(const std::string& server, const std::string& branch,
                                       const std::optional<BranchMap>& branches);
  // The catalogue filtered to the books still on the server, and the
  // server's branches.
  Result<std::pair<RemoteIndex, std::optional<BranchMap>>> fetchIndex(const Context& ctx, const std::string& server);
  Result<BranchMap> listServerBranches(const Context& ctx, const std::string& server, const RemoteInfo& info);
  Result<RemoteIndex> readIndexAt(const std::string& ref);
  // Publishes the catalogue after a push; one retry when another publish
  // got there first. withCatalogue wraps its failure for the push's caller.
  Status pushIndex(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                   const std::optional<BranchMap>& advertised);
  // `listed`: `advertised` is the server's listing of this very moment, so
  // the catalogue read lists nothing again (not on a retry).
  Status publishIndex(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                      const std::optional<BranchMap>& advertised, bool listed = false);
  Status withCatalogue(const Context& ctx, const std::string& server, const PushedHeads& pushed,
                       const std::optional<BranchMap>& advertised);

  // --- servers: the upload-status refresh (upload_refresh.cpp) -------------
  // One row per configured server, in name order; never fails as a whole.
  std::vector<RemoteStatus> RefreshUploadStatus(const Context& ctx, const std::vector<std::string>& paths);
  Result<std::vector<std::string>> refreshTargets(const std::vector<std::string>& paths);
  RemoteStatus refreshOneServer(const Context& ctx, const std::string& server, const std::vector<std::string>& paths);
  Status refreshTrackingRefBounded(const Context& ctx, const std::string& server, const std::string& path,
                                   std::chrono::milliseconds limit);

  // --- servers: rewrite propagation (rewrite_propagation.cpp) --------------
  // Carries pending rewrites of `paths` to the server before a push; gives
  // the paths forced. kNewerElsewhere: nothing at all may be pushed.
  std::pair<std::vector<std::string>, Status> mirrorRewrites(const Context& ctx, const std::string& server,
                                                             const std::vector<std::string>& paths);
  // The server's head of a book, refreshed into its tracking ref (zero: none).
  Result<Hash> readServerHead(const Context& ctx, const std::string& server, const std::string& path,
                              const std::string& ref);
  Status clearRewriteIntent(const std::string& path);

  // --- servers: the server test (remote_conn.cpp) --------------------------
  // Lists the server's refs with its stored credentials. The error is set
  // only for a bad or unknown name; an unreachable server is a result.
  Result<TestResult> TestRemote(const Context& ctx, std::string_view name);
  // Fetches `refspecs` (forced ones begin with "+") from the server into the
  // store, under the server's lock and within the transfer deadline counted
  // from taking it (or `limit`, what is left of an operation's budget).
  // Nothing new to fetch is success. Callers reopen the repository
  // afterwards to see the new refs.
  Status withRemoteFetch(const Context& ctx, const std::string& server, const std::vector<std::string>& refspecs,
                         const RemoteInfo& info, std::optional<Context::Clock::duration> limit = std::nullopt);

  // --- servers: fetch and sync states (transfer.cpp) -----------------------
  // Fetches the server's copies of `paths` (folders expanded to the books
  // below them) into their tracking refs and records their sync states.
  // Books the server does not list are left out and named in Missing.
  Result<FetchResult> FetchPaths(const Context& ctx, const std::string& server, const std::vector<std::string>& paths);
  // The cleaned paths, each followed by the watched paths below it, without
  // repeats.
  Result<std::vector<std::string>> expandPaths(const std::vector<std::string>& paths);
  // Records the states of `paths` from their tracking refs; gives the paths
  // now behind or diverged.
  std::vector<std::string> recordFetched(const std::string& server, const std::vector<std::string>& paths,
                                         const RemoteInfo& info);
  // One book's copy into its tracking ref (kNoVersionsYet when the server
  // lacks it); the Locked form is for callers holding the write lock.
  Status refreshTrackingRef(const Context& ctx, const std::string& server, const std::string& path);
  Status refreshTrackingRefLocked(const Context& ctx, const std::string& server, const std::string& path);
  // Fetches the listed sources of `specs` ("+src:dst") under the server's
  // lock and deadline, on one connection; gives the specs fetched.
  Result<std::vector<std::string>> fetchListed(const Context& ctx, const std::string& server, const RemoteInfo& info,
                                               const std::vector<std::string>& specs);
  // Runs `op` under the server's lock, within the transfer deadline (or
  // `limit`) counted from taking it, with the store's handle, the address
  // and credentials.
  using ServerTransfer = std::function<Status(GitRepo&, git_repository*, const std::string& url, RemoteCredentials&)>;
  Status underServerLock(const Context& ctx, const std::string& server, const RemoteInfo& info,
                         const ServerTransfer& op, std::optional<Context::Clock::duration> limit = std::nullopt);
  // Notes the time of the server's last successful transfer.
  void UsedRemote(std::string_view name);
  std::optional<TimePoint> remoteUsedAt(const std::string& name) const;

  // --- servers: sync states and pushing (sync.cpp) -------------------------
  // Every recorded state, then an "ahead" row per pending rewrite without a
  // record. Reads files and refs only.
  Result<std::vector<SyncState>> SyncStates();
  std::optional<SyncState> pendingRewriteState(GitRepo& repo, const RewriteIntent& intent);
  bool rewritePendingFor(const std::string& ref, const std::string& server);
  // Pushes the books' branches to the server (never forced). A server copy
  // holding versions the library lacks refuses the whole push with
  // kNewerElsewhere; the books are then fetched so their divergence can be
  // shown (Fetched).
  std::pair<FetchResult, Status> pushPaths(const Context& ctx, const std::string& server,
                                           const std::vector<std::string>& paths, bool background);
  // `after`: the server's refs as the push left them, when the push could
  // tell (else they are listed here).
  std::pair<FetchResult, Status> finishPush(const Context& ctx, const std::string& server, const RemoteInfo& info,
                                            const std::vector<std::string>& pushed,
                                            const std::map<std::string, Hash>& sent, bool background,
                                            const std::optional<BranchMap>& after = std::nullopt);
  // Pushes `refs` under the server's lock and deadline after checking each
  // against the server's listing on the same connection. Gives whether
  // anything was sent (false: all already there). With `after`, a push to a
  // network server also gives the server's refs as it left them: the
  // listing it checked against with the updates the server took, so that
  // nothing has to list them again.
  Result<bool> pushChecked(const Context& ctx, const std::string& server, const RemoteInfo& info,
                           const std::vector<PushRef>& refs, std::optional<BranchMap>* after = nullptr);
  void markPushedAt(const std::string& server, const std::map<std::string, Hash>& heads, const RemoteInfo& info);
  void markPushed(const std::string& server, const std::vector<std::string>& paths, const RemoteInfo& info);
  void pushMainIfAbsent(const Context& ctx, const std::string& server, const RemoteInfo& info);
  // Publishing the server catalogue: the call point of the remote pusher,
  // which does not publish anything yet; builds the answer from its
  // arguments.
  std::pair<FetchResult, Status> withCatalogue(const Context& ctx, const std::string& server,
                                               const std::map<std::string, Hash>& sent,
                                               const std::optional<std::map<std::string, Hash>>& advertised,
                                               FetchResult result);

  // --- servers: divergence preview and resolution (divergence.cpp) --------
  // Fetches the book's server copy and shows how it relates to the
  // library's branch; proposes a sibling name for a parted book. Takes no
  // write lock and records no sync state.
  Result<Divergence> PreviewDivergence(const Context& ctx, const std::string& server, const std::string& path);
  // Carries out `choice` ("keep-both", "keep-mine", "take-server"). A
  // non-empty `token` must still match the heads (kNewerElsewhere
  // otherwise); `sibling` is the keep-both copy's path, empty: the one the
  // preview proposed.
  Result<FetchResult> ResolveDivergenceInto(const Context& ctx, const std::string& server, const std::string& path,
                                            const std::string& choice, const std::string& token,
                                            const std::string& sibling);
  Result<FetchResult> keepBoth(const Context& ctx, const std::string& server, const std::string& path,
                               const Hash& serverHead, const std::string& token, const std::string& sibling);
  // Forces the server's branch to `localHead` only while it is still at
  // `serverHead`, after both heads are kept as backups.
  Result<FetchResult> keepMine(const Context& ctx, const std::string& server, const std::string& path,
                               const Hash& localHead, const Hash& serverHead);
  // After keep mine, outside the write lock: the tracking ref, the sync
  // record, the catalogue and a folder server's readable copy, as a push
  // leaves them.
  Result<FetchResult> afterKeepMine(const Context& ctx, const std::string& server, const std::string& path,
                                    const Hash& localHead);

  // --- servers: taking a server's copy (take.cpp) ----------------------------
  // Makes `path` the server's version from its tracking ref and moves the
  // branch to it; local files that would be lost are moved aside, the old
  // head is kept as a backup. Pushed holds the path.
  Result<FetchResult> TakeRemote(const Context& ctx, const std::string& server, const std::string& path);
  // The same, where a preview showed what would be moved aside: the run
  // moves exactly that, under the names shown, or is refused
  // (kNewerElsewhere) before anything changes. `expected` may be none.
  Result<FetchResult> takeRemotePlanned(const Context& ctx, const std::string& server, const std::string& path,
                                        const TakePlanned* expected);
  // What TakeRemote would do now: the files replaced and added and the
  // local files moved aside with their new names. Reads the tracking ref an
  // earlier fetch filled; writes nothing and remembers the plan for the
  // resolution that carries its token.
  Result<TakePreview> PreviewTakeRemote(const Context& ctx, const std::string& server, const std::string& path);

  // --- autosave settings and notes (autosave.cpp) -----------------------------
  AutosaveSettings GetAutosaveSettings();
  Result<AutosaveSettings> SetAutosaveSettings(bool enabled, int64_t intervalMinutes, int64_t thresholdKB,
                                               std::vector<std::string> books, bool autoPush,
                                               std::vector<std::string> pushServers);
  // List maintenance: nothing without a settings file; saved only when
  // something changed.
  Status removeAutosaveServer(const std::string& server);
  Status renameRemoteInSettings(const std::string& oldName, const std::string& newName);
  void appendNote(const std::string& kind, const std::string& path, const std::string& remote,
                  const std::string& message);
  std::vector<AutosaveNote> DrainAutosaveNotes();
  std::optional<TimePoint> autosaveMutedAt(const std::string& key);
  void muteAutosave(const std::string& key);
  void clearAutosaveMute(const std::string& key);
  // A note once per autosave interval per book (kind "save_failed") or per
  // mute key; the second answers whether the note was made.
  void suppressAndTell(const Context& ctx, const std::string& book, const std::string& message);
  bool suppressAndTellKind(const Context& ctx, const std::string& kind, const std::string& key,
                           const std::string& server, const std::string& message);
  void setAutosaveClockForTest(std::function<TimePoint()> clock);

  // --- the autosave pass (autosave_pass.cpp) -----------------------------------
  // One pass over the chosen books: an automatic version of each book changed
  // for a whole interval by enough bytes, pushed to the chosen servers when
  // asked for. Fails only when the store is closed or foreign; everything
  // else becomes a note or a book left for a later pass. A pass already
  // running or a library switch begun makes it return at once.
  Status AutosaveTick(const Context& ctx);
  // The book's eligibility time, recorded now when it has none.
  TimePoint markEligible(const std::string& book);
  void forgetEligible(const std::string& book);
  // Forgets every eligibility time but those of `seen`.
  void pruneEligible(const std::set<std::string>& seen);
  bool bookStillWatched(const std::string& book);

  // --- folder copies and the wipe question (foldercopy.cpp) --------------------
  // 0: not a managed folder server here; 1: its store is found and marked;
  // 2: its store cannot be found although this application made it.
  int folderOwnership(const std::string& name);
  // Writes the readable copies of the pushed books into a folder server's
  // folder and removes (or asks about) the copies of vanished books. Does
  // nothing for other servers.
  Result<FolderCopyResult> mirrorFolderCopy(const Context& ctx, const FolderCopyInput& in);
  Status mirrorFolderPath(const Context& ctx, GitRepo& repo, const std::string& copyRoot, const std::string& book,
                          FolderManifest& m, const std::string& head, const std::vector<std::string>& known);
  // The folder copy at the end of a push (the push calls this after its
  // catalogue is published): inline, its failure comes back as `stale` and
  // a standing wipe ask as `wipeAsk`; in the background (`async`) it runs on
  // a task of its own and tells its outcome through the autosave notes.
  struct FolderCopyOutcome {
    bool stale = false;
    std::optional<std::vector<std::string>> wipeAsk;
  };
  FolderCopyOutcome folderCopyAfterPush(const Context& ctx, FolderCopyInput in);
  // Waits for the background folder copies started so far.
  void waitForFolderCopies();
  Result<FolderCopyResult> folderWipeState(const std::string& name);
  Status answerFolderWipe(const Context& ctx, const std::string& name, bool keep);
  std::vector<FolderWipeRow> FolderWipeStates();
  // --- attaching a folder (attach.cpp) -----------------------------------------
  // The books a folder holds and how each compares with the library; changes
  // nothing.
  Result<AttachedFolder> InspectAttached(const std::string& folder);
  // Saves the folder as a server and applies `mode` ("verify", "replace",
  // "fill_missing"); an empty name asks for a generated one. Books handled
  // before a failure stay handled.
  std::pair<AttachResult, Status> AttachRemote(const Context& ctx, const std::string& folder, const std::string& name,
                                               const std::string& mode);
  Result<std::pair<RemoteInfo, AttachedFolder>> attachLocked(const std::string& folder, const std::string& name);
  Status attachFetch(const Context& ctx, const std::string& server, const std::string& path);
  // Copies a book's history from a folder server's store into the library's
  // store and points `refs/remotes/<server>/…` at it.
  Status fetchFromAttached(const Context& ctx, const std::string& server, const std::string& ref);
  std::string compareAttachedPath(GitRepo* lib, GitRepo& folder, const std::string& path, const Hash& tip);
  // What "replace" and "fill_missing" do with each fetched book: take the
  // server's copy, or bring a missing book in. They call the synchronisation's
  // TakeRemote and Materialise (attach_modes.cpp).
  Status attachTakeRemote(const Context& ctx, const std::string& server, const std::string& path);
  Status attachMaterialise(const Context& ctx, const std::string& server, const std::string& path);

  // --- servers: bringing a book in (materialise.cpp) -------------------------
  // Writes the server's version of `path` (from its tracking ref) into the
  // library, at the path or, when that is taken by something without
  // versions here, at a "с сервера" sibling; gives the target and the head.
  Result<Materialised> Materialise(const Context& ctx, const std::string& server, const std::string& path);
  // Watches a top-level folder with the rules a version carried (anything
  // else: nothing happens). The write lock held by the caller.
  Result<WatchEntry> watchWithRules(const std::string& path, std::string_view pathKind, const Rules& rules);
  // Drops the watch entry of exactly `path`, if there is one. The write lock
  // held by the caller.
  Status removeWatchEntry(const std::string& path);


 protected:
  using HistoryLayer::HistoryLayer;

 private:
  Status editAutosave(const std::function<bool(AutosaveSettings&)>& change);
  bool mutedNow(const std::string& key);
  AutosaveState autosave_;  // its mutex is the autosave lock
  bool previewClosed_ = false;  // guarded by previewMu_
  std::shared_ptr<SecretStore> secrets_;  // guarded by secretsMu_
  // Open previews; their timer thread is joined before the rest of the
  // service goes (hence next to last).
  PreviewTable previews_{[this](const std::string& token) { expirePreview(token); }};
  // Background folder copies, joined before anything else of the service
  // goes away (hence the last member of the last layer with members).
  struct CopyTasks {
    std::mutex mu;
    std::vector<std::thread> threads;
    ~CopyTasks();
  } copyTasks_;
};

}  // namespace quorvel::versions
