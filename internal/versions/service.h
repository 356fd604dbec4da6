// The version service of one library, complete: opening and closing it.
// Its operations are declared by layer (base.h holds the state and the lock
// order; store/layer.h, history/layer.h and sync/layer.h the operations);
// this class is the only one that can be made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/sync/layer.h"

namespace quorvel::versions {

class Service final : public SyncLayer {
 public:
  ~Service() override;

  // Opens the library at `root`: takes the library lock, sweeps leftovers of
  // interrupted work and opens the store (its stat cache is read on first
  // use). A library without a store, or with a foreign one, opens too. Fails with kAlreadyOpen while another open
  // holds the lock; a failed Open never keeps the lock.
  static Result<std::shared_ptr<Service>> Open(const std::string& root);

  // A service for a recovery hook: the library holding `storeDir`, no
  // library lock, no repository opened yet (refreshRepository opens it).
  static std::shared_ptr<Service> recoveryInstance(const std::string& storeDir);

  // Saves a dirty stat cache, closes previews, drops the repository and
  // releases the library lock (the lock file stays). A second Close fails
  // with kServiceClosed.
  Status Close();

  // Runs every recovery hook for this library (recoveryHooks()), then
  // reloads the service's view of the store. The first hook failure is
  // returned; later hooks and the reload still run.
  Status RecoverPending();

 private:
  friend class ServiceBase;
  explicit Service(std::string root) : SyncLayer(std::move(root)) {}
};

// The process-wide recovery hook list, in the order recovery runs them:
// prune, restore (then restore-file), move, take-remote, materialise.
const std::vector<RecoveryHook>& recoveryHooks();

// Start-up sweeps of leftovers of interrupted work.
Status sweepTemporaryRepositories(const std::string& root);
Status sweepTemporaryFiles(const std::string& root);
// In a store of ours: the lock files the repository library leaves when a
// writer is killed (refs, packed refs, config, index), and object files an
// hour old that a killed save or fetch was writing (temporary objects and
// packs, a pack without its index). Each removal is logged; never fails.
void sweepStoreLeftovers(const std::string& root);
// Removes this library's leftover server-history preview folders from the
// system temporary folder, and those of libraries no program has open;
// never fails.
void sweepPreviewDirectories(const std::string& root);

}  // namespace quorvel::versions
