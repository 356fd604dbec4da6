// The installer: the store of installed application versions (versions/ in
// the install root), the switch of the install root from one version to
// another with its records, rollback points and settings snapshots, the boot
// handshake that finishes or repairs a switch across starts, and launching
// an installed version.
//
// One Service per process, built by start-up with the install root. Every
// operation that changes the store or the install root holds the install
// lock for its whole length: mu_ first (waited for), then the byte lock on
// versions/.lock (never waited for: another process holding it is kBusy at
// once). Locks of callers come before both (the endpoints' install operation
// lock, then the download manager's lock). noticeMu_ is a leaf.
//
// A version consists of two executables, the payload units, always handled
// in the order of kPayloadUnits; the second is the entry point started to
// run a version. Both lie in every version folder and in the install root.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/install/errors.h"
#include "internal/platform/process.h"

namespace quorvel::install {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::array<std::string_view, 2> kPayloadUnits = {"quorvel.editor",
                                                                   "quorvel.editor.gui"};
inline constexpr std::string_view kEntryPoint = "quorvel.editor.gui";
// What version.json records as the platform a version was built for.
inline constexpr std::string_view kPlatform = buildinfo::kPlatform;

inline constexpr std::string_view kStoreName = "versions";
inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::string_view kVersionJSON = "version.json";
inline constexpr std::string_view kVersionFile = "VERSION";
inline constexpr std::string_view kPendingName = "pending-root.json";
inline constexpr std::string_view kAnchorName = "switch-in-progress.json";
inline constexpr std::string_view kEnvName = ".env";
inline constexpr std::string_view kEnvSnapshotName = ".env.snapshot";
inline constexpr std::string_view kEnvExampleName = ".env-example";
inline constexpr std::string_view kRootMarkerName = ".install-root";
inline constexpr std::string_view kLaunchLogName = "app.log";

// One installed version as listed.
struct Version {
  std::string version;    // the folder name
  TimePoint installedAt;  // the zero time when version.json cannot be read
  int64_t sizeBytes = 0;  // bytes of its regular files
};

// version.json of a version folder.
struct VersionRecord {
  std::string version;
  TimePoint installedAt;
  std::string sourceURL;      // "" for a saved running version
  std::string archiveSHA256;  // "" for a saved running version
  std::string platform;
};

// The pending root record: the install root holds `version`.
struct PendingRoot {
  std::string version;
  std::string appliedAt;  // RFC 3339 text, rewritten unchanged on confirmation
  bool confirmed = false;
};

// The switch anchor: a switch to `to` is running or was interrupted.
struct SwitchAnchor {
  std::string to;
  std::vector<std::string> units;
};

// The waits and limits of the installer. Tests shrink them; start-up keeps
// the defaults.
struct Options {
  // The running build's version name ("dev" for a development build).
  std::string running;
  int renameAttempts = 3;
  std::chrono::milliseconds renameWait{100};
  int64_t maxEntries = 100000;          // entries of one archive, folders included
  int64_t maxBytes = 2147483648;        // bytes of regular files unpacked from one archive
  std::chrono::seconds scratchAge{24 * 3600};  // age at which leftovers are swept
  // Called before each step of a switch that copies or moves a payload unit
  // or writes a record ("copy", "backup", "place" (each attempt),
  // ".env-example", "pending-root.json"), with the path it writes; a failure
  // it returns is that step's failure. Empty in the program; tests inject
  // failures and crashes with it.
  std::function<Status(std::string_view step, const std::string& path)> beforeStep;
};

Options defaultOptions();  // the running build's version, the fixed waits and limits

class Service {
 public:
  explicit Service(std::string root, Options options = defaultOptions());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Root() const { return root_; }
  std::string StoreDir() const { return versionsDir(); }
  const Options& options() const { return opts_; }

  // --- the store --------------------------------------------------------
  // Makes versions/ (0755) when missing. "каталог версий: %w", or
  // "каталог версий %s: это не каталог" when something else has the name.
  Status EnsureStore() const;
  // The version named by a valid pending root record, else `running`.
  std::string RootVersion(const std::string& running) const;
  // The installed versions, newest first. No lock: a snapshot of the folder.
  Result<std::vector<Version>> List() const;
  // `v` is a version name and versions/<v> is a folder. No lock.
  bool Installed(std::string_view v) const;
  // Runs `fn` under the whole install lock; a lock failure (kBusy when
  // another process holds it) is returned without running it.
  Status TryLock(const std::function<Status()>& fn);

  // --- unpacking --------------------------------------------------------
  // Extracts a release archive (tar.gz or zip) into versions/<v>, checks its
  // payload and VERSION, records version.json and deletes the archive when it
  // lies in the store.
  Status Unpack(const std::string& archive, const std::string& v, const std::string& sourceURL,
                const std::string& archiveSHA256);

  // --- switch records ---------------------------------------------------
  std::optional<PendingRoot> pending() const;
  Status writePending(const std::string& v) const;
  Status markPendingConfirmed(const PendingRoot& record) const;
  void clearPending() const;
  Status writeSwitchAnchor(const std::string& to) const;
  std::optional<SwitchAnchor> switchAnchor() const;
  void clearSwitchAnchor() const;
  // Records `v` as the root version unless a pending root record exists.
  // "dev" writes nothing.
  Status RecordRoot(const std::string& v);

  // --- rollback points --------------------------------------------------
  // Replaces the saved copy of the root version by a fresh one; the old one
  // is set aside as versions/<v>.conflict-<stamp>.
  Status Resave(const std::string& v);

  // --- switching --------------------------------------------------------
  struct Applied {
    std::string version;
    bool restart = false;  // the process must restart to run it
  };
  // Makes the installed version `v` the one in the install root.
  Result<Applied> Apply(const std::string& v);
  // Takes back a pending switch to `v`: true when units were put back and the
  // record removed; false without error when no switch to `v` is pending.
  Result<bool> RollbackPending(const std::string& v);
  // Deletes versions/<v>; refuses the running version and the one waiting in
  // the install root.
  Status Remove(const std::string& v, const std::string& running);

  // --- settings ---------------------------------------------------------
  // Puts a rollback point's .env.snapshot back as .env, keeping PORT and
  // DOCUMENTS_DIR of the current file and a backup .env.bak-<stamp>.
  Status RestoreConfig(const std::string& v);

  // --- start-up ---------------------------------------------------------
  // Confirms or finishes a switch, rolls back an interrupted one, repairs a
  // damaged install root. True when the install root holds another version
  // than `running`, so the root's version should be started.
  bool BootHandshake(const std::string& running);
  std::string HandshakeNotice() const;
  // Sweeps scratch entries older than scratchAge (skipped when busy).
  void CleanupOld();

  // --- launching --------------------------------------------------------
  // Starts versions/<v>/quorvel.editor.gui detached (see spawn.h).
  Result<platform::Process> SpawnVersion(const std::string& v) const;

  // Internal steps, public for their tests.
  std::string versionsDir() const;
  std::string versionDir(std::string_view v) const;
  std::string rootPath(std::string_view name) const;
  // The file half of the install lock: a release step, always safe to call
  // once. A file system without byte locks gives a release step that does
  // nothing (the in-process mutex alone protects the store then).
  Result<std::function<void()>> acquireLock() const;
  // Runs `step` under the install lock; false without running it when the
  // file lock cannot be had, else whether the step succeeded.
  bool tryWithLock(const std::function<Status()>& step);
  Status ensureSavedLocked(const std::string& v) const;
  Status saveRunningLocked(const std::string& running) const;
  // Replaces the install root's units by those of versions/<target>; the
  // undo step puts the old ones back. On failure it has undone itself.
  Result<std::function<Status()>> swapRootLocked(const std::string& target,
                                                 const std::string& running) const;
  Status installEnvExample(const std::string& v) const;
  // Up to renameAttempts renames, renameWait apart. `stepName`, when given,
  // is offered to beforeStep before each attempt.
  Status renameWithRetry(const std::string& from, const std::string& to,
                         std::string_view stepName = {}) const;
  // Puts a backup in the place of `target`, replacing what lies there in
  // one rename when it is a file.
  Status putBack(const std::string& backup, const std::string& target) const;
  void setNotice(std::string text);
  void recoverInterruptedSwitch(const SwitchAnchor& anchor);
  void restoreIncompleteRoot() const;
  void removeOldBackups() const;
  std::string newestOldBackup(std::string_view unit) const;
  void sweepScratch(std::chrono::seconds age) const;
  void sweepRootScratch(std::chrono::seconds age) const;

 private:
  Status step(std::string_view name, const std::string& path) const;

  // The whole install lock while it lives: releases the file lock, then mu_.
  class LockGuard {
   public:
    LockGuard(std::unique_lock<std::mutex> mu, std::function<void()> release)
        : mu_(std::move(mu)), release_(std::move(release)) {}
    LockGuard(LockGuard&& o) noexcept
        : mu_(std::move(o.mu_)), release_(std::exchange(o.release_, nullptr)) {}
    LockGuard& operator=(LockGuard&&) = delete;
    ~LockGuard() {
      if (release_) release_();
    }

   private:
    std::unique_lock<std::mutex> mu_;
    std::function<void()> release_;
  };
  // mu_ (waited for), then the file lock; a file-lock failure releases mu_.
  Result<LockGuard> lockStore();

  std::string root_;
  Options opts_;
  std::mutex mu_;
  mutable std::mutex noticeMu_;
  std::string notice_;
};

// --- functions shared by the steps ------------------------------------------

bool isBookkeeping(std::string_view name);
// Bytes of the regular files under `dir`; links are not followed, unreadable
// entries are skipped.
int64_t directorySize(const std::string& dir);
Result<VersionRecord> readVersionJSON(const std::string& dir);
Status writeVersionJSON(const std::string& dir, const VersionRecord& record);
// Replaces `path` whole through a temporary ".<name>.tmp-<digits>" beside it,
// flushed (file, then folder) before it returns.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perm);
// A date-stamped path `folder`/`prefix`YYYYMMDD-HHMMSS that does not exist
// yet ("-2", "-3"... appended when taken).
std::string uniqueStamped(const std::string& folder, std::string_view prefix);
// Both payload units are regular files in `folder` (links followed), else
// kCorrupt "нет файла <unit>".
Result<std::vector<std::string>> payloadFiles(const std::string& folder);
// Mode 0755 for the payload units present in `folder`.
Status forceExecutable(const std::string& folder);
// Whether two folders hold byte-identical payload units; a failure of the
// first folder's check is an error, of the second's an inequality.
Result<bool> samePayload(const std::string& first, const std::string& second);
// Copies a regular file, flushes it and its folder, and checks the copy's
// SHA-256 against the source's; a bad copy is deleted.
Status copyFileVerified(const std::string& src, const std::string& dst);
Result<std::string> fileSHA256(const std::string& path);
// Removes a file or a whole folder; an absent path is no failure.
Status removeAll(const std::string& path);
// Renames without ever replacing what lies at `to`.
Status renameNoReplace(const std::string& from, const std::string& to);

// Copies `root`/.env to `dir`/.env.snapshot (0600); no .env, no snapshot.
Status copyEnvSnapshot(const std::string& root, const std::string& dir);
// The .env merge of a settings restore: the snapshot's lines without PORT and
// DOCUMENTS_DIR, then those two lines from the current file.
std::string mergeProtectedEnv(std::string_view snapshot, std::string_view current);
// The key a line sets ("export " and blanks aside), "" when it sets none.
std::string envKeyName(std::string_view line);

}  // namespace quorvel::install
