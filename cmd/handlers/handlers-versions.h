// The HTTP face of the version store, its servers and the attach dialog:
// every route under /api/versions and /api/remotes. Each handler checks the
// method, takes the open store, reads its parameters, calls one store
// operation and answers its result as JSON or its failure as an error
// record (versions_api.h).
#pragma once

#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"

namespace quorvel::handlers {

// Registers every version, server and attach route, each behind the strict
// library-epoch guard, and the folder picker without it.
void RegisterVersionRoutes(http::Router& mux);

// Wraps a handler so that it runs only for a request that carries the
// current library epoch: a request without the header is refused 403, one
// with another epoch 409 as a stale page. A page of another site cannot set
// the header without a refused preflight, so it cannot reach these routes.
http::Handler VersionRoute(http::Handler handler);

// Local version state.
void HandleVersionStatus(http::Request& r, http::Response& w);
void HandleVersionStatusTree(http::Request& r, http::Response& w);
void HandleVersionTracking(http::Request& r, http::Response& w);
void HandleVersionMarks(http::Request& r, http::Response& w);
void HandleVersionWatch(http::Request& r, http::Response& w);
void HandleVersions(http::Request& r, http::Response& w);
void HandleAllVersions(http::Request& r, http::Response& w);
void HandleVersionPending(http::Request& r, http::Response& w);
void HandleVersionPin(http::Request& r, http::Response& w);
void HandleVersionUploadStatus(http::Request& r, http::Response& w);
void HandleVersionEstimate(http::Request& r, http::Response& w);
void HandleVersionExclusions(http::Request& r, http::Response& w);
void HandleVersionSources(http::Request& r, http::Response& w);
void HandleVersionAutosaveSettings(http::Request& r, http::Response& w);
void HandleVersionAutosaveNotes(http::Request& r, http::Response& w);
void HandleVersionNotices(http::Request& r, http::Response& w);

// History: comparisons, restores, pruning, backups, single files.
void HandleVersionDiff(http::Request& r, http::Response& w);
void HandleVersionRestore(http::Request& r, http::Response& w);
void HandleVersionDiscard(http::Request& r, http::Response& w);
void HandleVersionPrunePreview(http::Request& r, http::Response& w);
void HandleVersionPrune(http::Request& r, http::Response& w);
void HandleVersionDelete(http::Request& r, http::Response& w);
void HandleVersionBackups(http::Request& r, http::Response& w);
void HandleVersionBackupContents(http::Request& r, http::Response& w);
void HandleVersionBackupRestore(http::Request& r, http::Response& w);
void HandleVersionReclaim(http::Request& r, http::Response& w);
void HandleVersionFileHistory(http::Request& r, http::Response& w);
void HandleVersionFileDiff(http::Request& r, http::Response& w);
void HandleVersionFileRestore(http::Request& r, http::Response& w);

// Synchronisation with servers.
void HandleVersionSync(http::Request& r, http::Response& w);
void HandleVersionFetch(http::Request& r, http::Response& w);
void HandleVersionPush(http::Request& r, http::Response& w);
void HandleVersionDivergencePreview(http::Request& r, http::Response& w);
// POST {remote, path}: what taking the server's copy would replace and move
// aside, before the page asks the writer.
void HandleVersionTakePreview(http::Request& r, http::Response& w);
void HandleVersionDivergence(http::Request& r, http::Response& w);
void HandleVersionRemoteIndex(http::Request& r, http::Response& w);
void HandleVersionRemotePreview(http::Request& r, http::Response& w);
void HandleVersionRemotePreviewHistory(http::Request& r, http::Response& w);
void HandleVersionRemotePreviewDiff(http::Request& r, http::Response& w);
void HandleVersionFolderWipe(http::Request& r, http::Response& w);
void HandleVersionMaterialise(http::Request& r, http::Response& w);

// The server registry and attaching a folder.
void HandleRemotes(http::Request& r, http::Response& w);
void HandleRemoteByName(http::Request& r, http::Response& w);
void HandleVersionAttachPreview(http::Request& r, http::Response& w);
void HandleVersionAttach(http::Request& r, http::Response& w);

}  // namespace quorvel::handlers
