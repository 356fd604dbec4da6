// Synchronisation with servers: sync states, fetching and pushing, the
// divergence preview and its resolution, server-history previews, the
// server catalogue, bringing a book in and the folder copy's wipe question.
// Each route checks what this layer checks and calls one store operation.
#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-versions.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/versions_api.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"

namespace quorvel::handlers {

namespace versions_sync_detail {

// A shape gives only names and types. Whether a field may be empty is decided by each handler or
// left to the store.
const BodyShape kTransferShape = {{"remote", BodyType::String}, {"paths", BodyType::Strings}};
const BodyShape kRemotePathShape = {{"remote", BodyType::String}, {"path", BodyType::String}};
const BodyShape kResolveShape = {{"remote", BodyType::String},
                                 {"path", BodyType::String},
                                 {"choice", BodyType::String},
                                 {"token", BodyType::String},
                                 {"sibling", BodyType::String}};
// "kind" is handed to the store unchecked, while the handler itself refuses an empty server or
// path.
const BodyShape kPreviewShape = {{"remote", BodyType::String}, {"path", BodyType::String},
                                 {"kind", BodyType::String}};
const BodyShape kWipeShape = {{"remote", BodyType::String}, {"keep", BodyType::Bool}};

// Fetch and push share their request and their answer. A push runs in the
// foreground: its catalogue and folder copy are done before the reply.
void transfer(http::Request& r, http::Response& w, bool push) {
  // On a null store the handler returns without writing anything, so methodThenStore must already
  // have answered. The same holds for decodeBody below and for the other routes here.
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kTransferShape);
  if (!body) return;
  const std::string remote = stringField(*body, "remote");
  // Refused before the store is called, so a request without a server name starts no transfer.
  if (remote.empty()) return writeSyncError(w, Error(versions::kNoSuchServer));
  // The list is not checked here: an empty one goes to the store as it is.
  const auto paths = stringsField(*body, "paths");
  if (push) {
    // pushPaths gives a result and a status side by side, so the status has to be tested first; on
    // failure the result is dropped and only the error is sent.
    auto [result, st] = svc->pushPaths(r.ctx, remote, paths, false);
    if (!st) return writeSyncError(w, st.error());
    return writeJSON(w, versions::fetchResultToJSON(result));
  }
  // Unlike a push, a fetch returns one value that holds either the result or the error.
  auto result = svc->FetchPaths(r.ctx, remote, paths);
  if (!result) return writeSyncError(w, result.error());
  writeJSON(w, versions::fetchResultToJSON(*result));
}

}  // namespace versions_sync_detail

using namespace versions_sync_detail;  // NOLINT

void HandleVersionSync(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  // The rows of all servers are read first and narrowed afterwards. A name that matches no row
  // therefore gives an empty list, not an error; without "remote" the full list is sent.
  auto rows = svc->SyncStates();
  if (!rows) return writeSyncError(w, rows.error());
  // The page asks for one server's rows by its exact name.
  if (const std::string remote = r.query("remote"); !remote.empty())
    std::erase_if(*rows, [&](const versions::SyncState& s) { return s.Remote != remote; });
  writeJSON(w, listJSON(*rows, versions::syncStateToJSON));
}

void HandleVersionFetch(http::Request& r, http::Response& w) { transfer(r, w, false); }

void HandleVersionPush(http::Request& r, http::Response& w) { transfer(r, w, true); }

void HandleVersionDivergencePreview(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kRemotePathShape);
  if (!body) return;
  // Empty fields are not refused here, so the answer to a missing server or path is whatever error
  // the store returns.
  auto d = svc->PreviewDivergence(r.ctx, stringField(*body, "remote"), stringField(*body, "path"));
  if (!d) return writeSyncError(w, d.error());
  writeJSON(w, versions::divergenceToJSON(*d));
}

// Takes the same body as the divergence preview but calls another store operation and answers in
// another form.
void HandleVersionTakePreview(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kRemotePathShape);
  if (!body) return;
  auto p = svc->PreviewTakeRemote(r.ctx, stringField(*body, "remote"), stringField(*body, "path"));
  if (!p) return writeSyncError(w, p.error());
  writeJSON(w, versions::takePreviewToJSON(*p));
}

void HandleVersionDivergence(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kResolveShape);
  if (!body) return;
  // All five fields are strings, so two swapped arguments would still compile: keep the order
  // remote, path, choice, token, sibling. None is checked here; the store judges the choice and
  // the token.
  auto res = svc->ResolveDivergenceInto(r.ctx, stringField(*body, "remote"), stringField(*body, "path"),
                                        stringField(*body, "choice"), stringField(*body, "token"),
                                        stringField(*body, "sibling"));
  if (!res) return writeSyncError(w, res.error());
  // Answers in the same form as a fetch or a push, so the page can read all three alike.
  writeJSON(w, versions::fetchResultToJSON(*res));
}

void HandleVersionMaterialise(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kRemotePathShape);
  if (!body) return;
  // Server and path go to the store unchecked, and its error is passed on through writeSyncError.
  auto brought = svc->Materialise(r.ctx, stringField(*body, "remote"), stringField(*body, "path"));
  if (!brought) return writeSyncError(w, brought.error());
  writeJSON(w, versions::materialisedToJSON(*brought));
}

void HandleVersionRemoteIndex(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  const std::string remote = r.query("remote");
  // The name comes from the query, as this is a GET, and an empty one is refused before fetchIndex
  // is called.
  if (remote.empty()) return writeSyncError(w, Error(versions::kNoSuchServer));
  auto index = svc->fetchIndex(r.ctx, remote);
  if (!index) return writeSyncError(w, index.error());
  // fetchIndex returns a pair; only its first half is sent to the page.
  writeJSON(w, versions::remoteIndexToJSON(index->first));
}

// POST opens a preview and DELETE closes it by its token. The history and diff routes below take
// such a token too, so a caller opens first and closes last. Errors of these preview routes go
// through writeAPIError, not writeSyncError.
void HandleVersionRemotePreview(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST", "DELETE"});
  if (!svc) return;
  if (r.method == "DELETE") {
    // The token of a DELETE is read from the query, so this branch has to come before the body is
    // decoded.
    const std::string token = r.query("token");
    if (token.empty()) return writeAPIError(w, Error(versions::kPreviewTokenRequired));
    if (auto st = svc->CloseRemotePreview(token); !st) return writeAPIError(w, st.error());
    // Closing has nothing to report, so success is a 204 without a body.
    return w.setStatus(204);
  }
  auto body = decodeBody(w, r, kPreviewShape);
  if (!body) return;
  const std::string remote = stringField(*body, "remote"), path = stringField(*body, "path");
  // The server is checked before the path: a body with both empty is answered with the error about
  // the server.
  if (remote.empty()) return writeAPIError(w, Error(versions::kNoSuchServer));
  if (path.empty()) return writeAPIError(w, Error(versions::kNotOnServer));
  auto page = svc->OpenRemotePreview(r.ctx, remote, path, stringField(*body, "kind"));
  if (!page) return writeAPIError(w, page.error());
  writeJSON(w, versions::remotePreviewPageToJSON(*page));
}

void HandleVersionRemotePreviewHistory(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  const std::string token = r.query("token");
  if (token.empty()) return writeAPIError(w, Error(versions::kPreviewTokenRequired));
  // A page or size that is zero or negative falls back to the default: page=-2 with perPage=0 asks
  // the store for page 1 with 50 entries.
  int page = queryInt(r, "page"), perPage = queryInt(r, "perPage");
  auto got = svc->RemotePreviewHistory(token, page > 0 ? page : 1, perPage > 0 ? perPage : 50);
  if (!got) return writeAPIError(w, got.error());
  writeJSON(w, versions::remotePreviewPageToJSON(*got));
}

void HandleVersionRemotePreviewDiff(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  const std::string token = r.query("token"), from = r.query("from"), to = r.query("to");
  if (token.empty()) return writeAPIError(w, Error(versions::kPreviewTokenRequired));
  // A diff needs both ends; with only "from" or only "to" given, the request is refused before the
  // store is asked.
  if (from.empty() || to.empty()) return writeAPIError(w, Error(versions::kNotComparable));
  auto diff = svc->RemotePreviewDiff(token, from, to);
  if (!diff) return writeAPIError(w, diff.error());
  writeJSON(w, versions::remoteDiffResultToJSON(*diff));
}

void HandleVersionFolderWipe(http::Request& r, http::Response& w) {
  // Opens the store with requireVersions, which returns the service and a flag; the flag must be
  // tested before the service is used.
  if (!allowMethods(r, w, {"GET", "POST"})) return;
  auto [svc, ok] = requireVersions(w);
  if (!ok) return;
  // GET lists the states and returns here, so everything below handles only the POST that carries
  // an answer.
  if (r.method == "GET") return writeJSON(w, listJSON(svc->FolderWipeStates(), versions::folderWipeRowToJSON));
  auto body = decodeBody(w, r, kWipeShape);
  if (!body) return;
  const std::string remote = stringField(*body, "remote");
  if (remote.empty()) return writeAPIError(w, Error(versions::kNoSuchServer));
  // The server must be among the listed ones before an answer is passed on. A failure of the
  // listing itself is reported as a sync error, apart from the unknown name below.
  auto servers = svc->ListRemotes();
  if (!servers) return writeSyncError(w, servers.error());
  bool known = false;
  // Names are compared exactly, so a difference in case counts as an unknown server.
  for (const auto& s : *servers) known = known || s.name == remote;
  if (!known) return writeAPIError(w, Error(versions::kNoSuchServer));
  // Reached only with a listed server, and "keep" is passed on as the user's answer. The 204 is
  // set only after the store has accepted it.
  if (auto st = svc->answerFolderWipe(r.ctx, remote, boolField(*body, "keep")); !st)
    return writeAPIError(w, st.error());
  w.setStatus(204);
}

}  // namespace quorvel::handlers
