/*
 * Serves the local version-store endpoints and builds the route table that also covers history,
 * servers and attaching. A request first passes the wrapper from VersionRoute, which compares the
 * library epoch and waits for the library to open. The handler then checks the method, takes the
 * store, decodes any body against a declared shape, calls the store and turns the result into JSON
 * or an error reply. The helpers that refuse a request write the answer themselves, so a handler
 * just returns when one of them yields nothing. Handlers keep nothing between requests; lasting
 * state belongs to the store.
 */
#include "cmd/handlers/handlers-versions.h"

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-system.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/versions_api.h"
#include "core/log.h"
#include "internal/versions/errors.h"
#include "internal/versions/service.h"

namespace quorvel::handlers {

namespace versions_routes_detail {


// A request body may be up to 1 MiB; one byte more reaches the decoder, which
// refuses it like any other unreadable body. Anything larger is refused by
// the server before the handler runs.
constexpr std::size_t kVersionsBodyLimit = (1u << 20) + 1;

// Success with nothing to show: used where the store operation returns only a status, as SetMark
// and Unwatch do.
void noContent(http::Response& w) { w.setStatus(204); }

// The shapes give decodeBody the field names and JSON types of each body. A field that is left out
// still passes decoding, so a handler that depends on one must test it with present or blank.
const BodyShape kPathShape = {{"path", BodyType::String}};
const BodyShape kMarkShape = {{"path", BodyType::String}, {"on", BodyType::Bool}};
const BodyShape kCreateShape = {{"path", BodyType::String}, {"title", BodyType::String}};
const BodyShape kPinShape = {{"hash", BodyType::String}, {"pinned", BodyType::Bool}};
const BodyShape kUploadStatusShape = {{"paths", BodyType::Strings}};
const BodyShape kExclusionsShape = {{"path", BodyType::String},
                                    {"exclude", BodyType::Strings},
                                    {"mediaImages", BodyType::Bool},
                                    {"mediaVideo", BodyType::Bool}};
const BodyShape kAutosaveShape = {{"enabled", BodyType::Bool},     {"intervalMinutes", BodyType::Int},
                                  {"thresholdKB", BodyType::Int},  {"books", BodyType::Strings},
                                  {"autoPush", BodyType::Bool},    {"pushServers", BodyType::Strings}};

// A blank path and a path that is not on the watch list get this same answer, so the page has one
// case to handle.
void refuseNotWatched(http::Response& w) { writeAPIError(w, Error(versions::kNotWatched)); }

}  // namespace versions_routes_detail

using namespace versions_routes_detail;  // NOLINT: the handlers below share these helpers

// The checks run from cheap to slow: a missing or outdated epoch is refused before the wait, so a
// stale page never waits for the library to open. The returned closure owns the wrapped handler,
// which therefore outlives the local table in RegisterVersionRoutes.
http::Handler VersionRoute(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& r, http::Response& w) {
    const std::string sent = r.header(kEpochHeader);
    if (sent.empty()) {
      w.text(403, "the library epoch header is required");
      return;
    }
    // LibraryEpoch is read on each request, not at registration, so a changed epoch counts from
    // the next request without registering the routes again.
    if (sent != LibraryEpoch()) {
      rejectStaleLibrary(w);
      return;
    }
    // The store's interrupted operations are completed before any route
    // acts on it.
    if (!waitLibraryOpened(r.ctx)) {
      // The wait ended without an opened library. The handler has not run, so nothing was changed
      // and the page may send the same request again.
      w.text(503, "Хранилище занято, повторите попытку");
      return;
    }
    handler(r, w);
  };
}

// The table holds bare handlers; wrapping happens in the loop below, so a new row is guarded
// without any step of its own.
void RegisterVersionRoutes(http::Router& mux) {
  const std::vector<std::pair<const char*, http::Handler>> table = {
      {"/api/versions/status/tree", HandleVersionStatusTree},
      {"/api/versions/status", HandleVersionStatus},
      {"/api/versions/tracking", HandleVersionTracking},
      {"/api/versions/marks", HandleVersionMarks},
      {"/api/versions/watch", HandleVersionWatch},
      {"/api/versions/all", HandleAllVersions},
      {"/api/versions/pending", HandleVersionPending},
      {"/api/versions/pin", HandleVersionPin},
      {"/api/versions/delete", HandleVersionDelete},
      {"/api/versions/upload-status", HandleVersionUploadStatus},
      {"/api/versions/autosave", HandleVersionAutosaveSettings},
      {"/api/versions/autosave/notes", HandleVersionAutosaveNotes},
      {"/api/versions/notices", HandleVersionNotices},
      {"/api/versions/diff", HandleVersionDiff},
      {"/api/versions/restore", HandleVersionRestore},
      {"/api/versions/discard", HandleVersionDiscard},
      {"/api/versions/prune/preview", HandleVersionPrunePreview},
      {"/api/versions/prune", HandleVersionPrune},
      {"/api/versions/backups", HandleVersionBackups},
      {"/api/versions/backup/restore", HandleVersionBackupRestore},
      {"/api/versions/backup", HandleVersionBackupContents},
      {"/api/versions/reclaim", HandleVersionReclaim},
      {"/api/versions/estimate", HandleVersionEstimate},
      {"/api/versions/exclusions", HandleVersionExclusions},
      {"/api/versions/sources", HandleVersionSources},
      {"/api/versions/file/diff", HandleVersionFileDiff},
      {"/api/versions/file/restore", HandleVersionFileRestore},
      {"/api/versions/file", HandleVersionFileHistory},
      {"/api/remotes/", HandleRemoteByName},
      {"/api/remotes", HandleRemotes},
      {"/api/versions/sync", HandleVersionSync},
      {"/api/versions/fetch", HandleVersionFetch},
      {"/api/versions/push", HandleVersionPush},
      {"/api/versions/divergence/preview", HandleVersionDivergencePreview},
      {"/api/versions/divergence", HandleVersionDivergence},
      {"/api/versions/take/preview", HandleVersionTakePreview},
      {"/api/versions/remote-index", HandleVersionRemoteIndex},
      {"/api/versions/remote-preview/history", HandleVersionRemotePreviewHistory},
      {"/api/versions/remote-preview/diff", HandleVersionRemotePreviewDiff},
      {"/api/versions/remote-preview", HandleVersionRemotePreview},
      {"/api/versions/folder-wipe", HandleVersionFolderWipe},
      {"/api/versions/materialise", HandleVersionMaterialise},
      {"/api/versions/attach/preview", HandleVersionAttachPreview},
      {"/api/versions/attach", HandleVersionAttach},
      {"/api/versions", HandleVersions},
  };
  // Every row gets the same body limit, 1,048,577 bytes, including the routes that read no body.
  for (const auto& [pattern, handler] : table) mux.handle(pattern, VersionRoute(handler), kVersionsBodyLimit);
  // The picker goes through LibraryRoute instead of VersionRoute, so it does not depend on the
  // epoch header; its handler makes its own cross-site check.
  mux.handle("/api/system/pick-folder", LibraryRoute(0, HandleSystemPickFolder));
}

// The pattern most read handlers here follow: the result holds either a value or an error, so it
// is tested before it is dereferenced.
void HandleVersionStatus(http::Request& r, http::Response& w) {
  // A null store means the refusal has already been written; writing a second reply here would
  // spoil it.
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  auto status = svc->ChangeStatus();
  if (!status) return writeAPIError(w, status.error());
  writeJSON(w, listJSON(*status, versions::pathStatusToJSON));
}

void HandleVersionStatusTree(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  auto nodes = svc->StatusTree();
  if (!nodes) return writeAPIError(w, nodes.error());
  writeJSON(w, listJSON(*nodes, versions::statusNodeToJSON));
}

// Reads the store's own tracking nodes, which have a separate JSON form from the status nodes of
// HandleVersionStatusTree.
void HandleVersionTracking(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  auto nodes = svc->Tracking();
  if (!nodes) return writeAPIError(w, nodes.error());
  writeJSON(w, listJSON(*nodes, versions::trackingNodeToJSON));
}

// GET lists the marks, POST sets or clears one. The store is taken before the method is checked,
// so without an open store even a wrong method gets the store's refusal.
void HandleVersionMarks(http::Request& r, http::Response& w) {
  auto [svc, ok] = requireVersions(w);
  if (!ok || !allowMethods(r, w, {"GET", "POST"})) return;
  if (r.method == "GET") {
    auto marks = svc->Marks();
    if (!marks) return writeAPIError(w, marks.error());
    return writeJSON(w, listJSON(*marks, versions::markToJSON));
  }
  auto body = decodeBody(w, r, kMarkShape);
  if (!body) return;
  const std::string path = stringField(*body, "path");
  // A missing "on" is refused rather than read as true or false, since either guess could change a
  // mark the page never meant to change.
  if (!present(*body, "on") || blank(path)) return refuseNotWatched(w);
  if (auto st = svc->SetMark(path, boolField(*body, "on"), true); !st) return writeAPIErrorFor(w, st.error(), path);
  noContent(w);
}

// The three methods share one blank-path check, so the path is collected first, from the body for
// POST and from the query for DELETE.
void HandleVersionWatch(http::Request& r, http::Response& w) {
  auto [svc, ok] = requireVersions(w);
  if (!ok || !allowMethods(r, w, {"GET", "POST", "DELETE"})) return;
  if (r.method == "GET") {
    auto list = svc->Watched();
    if (!list) return writeAPIError(w, list.error());
    return writeJSON(w, listJSON(*list, versions::watchEntryToJSON));
  }
  std::string path;
  if (r.method == "POST") {
    auto body = decodeBody(w, r, kPathShape);
    if (!body) return;
    path = stringField(*body, "path");
  } else {
    path = r.query("path");
  }
  if (blank(path)) return refuseNotWatched(w);
  if (r.method == "POST") {
    // The reply is built from the entry the store returns, not from the path that was sent.
    auto entry = svc->Watch(path);
    if (!entry) return writeAPIErrorFor(w, entry.error(), path);
    return writeJSON(w, versions::watchEntryToJSON(*entry));
  }
  // A path that is not on the list is said to be so, not taken for done.
  if (!svc->WatchedKind(path).second) return refuseNotWatched(w);
  // The list may change between the check above and this call, so the status of Unwatch is still
  // examined.
  if (auto st = svc->Unwatch(path); !st) return writeAPIErrorFor(w, st.error(), path);
  noContent(w);
}

// GET lists versions, for one path or for the whole store; POST saves a new version and has to
// tell a full save, a partial save, nothing new and a plain failure apart.
void HandleVersions(http::Request& r, http::Response& w) {
  auto [svc, ok] = requireVersions(w);
  if (!ok || !allowMethods(r, w, {"GET", "POST"})) return;
  if (r.method == "GET") {
    const std::string path = r.query("path");
    const int page = queryInt(r, "page"), perPage = queryInt(r, "perPage");
    if (blank(path)) {
      // Empty filters ask for versions of every path. Only the list is sent, so both kinds of GET
      // answer with a bare array; HandleAllVersions is the route that adds the total.
      auto all = svc->AllVersions("", "", false, page, perPage);
      if (!all) return writeAPIError(w, all.error());
      return writeJSON(w, listJSON(all->versions, versions::versionToJSON));
    }
    auto list = svc->ListVersions(path, page, perPage);
    if (!list) return writeAPIError(w, list.error());
    return writeJSON(w, listJSON(*list, versions::versionToJSON));
  }
  auto body = decodeBody(w, r, kCreateShape);
  if (!body) return;
  const std::string path = stringField(*body, "path");
  if (blank(path)) return refuseNotWatched(w);
  // Result and status come back together because a failed status can still carry a useful result;
  // the branches below read both.
  auto [result, st] = svc->CreateVersion(path, stringField(*body, "title"), r.ctx);
  if (st) return writeJSON(w, versions::createResultToJSON(result));
  // Both conditions are needed: with an empty version list there is nothing saved to report, and
  // the error goes on to the plain reply at the end.
  if (is(st.error(), versions::kSavedButState) && !result.Versions.empty()) {
    // The version is in the store: the page must not take the answer for a
    // version that failed, nor for a conflict, and learns what is missing.
    log::printf("versions api: {}", withoutCredentials(st.error().message()));
    // The general wording stands unless a more specific kind matches. With kSyncStateNotSaved the
    // sentence becomes "Версия сохранена, но сведения об отправке на серверы записать не удалось."
    std::string_view what = "сведения о ней";
    if (is(st.error(), versions::kWatchListNotSaved))
      what = "список книг под версиями";
    else if (is(st.error(), versions::kSyncStateNotSaved))
      what = "сведения об отправке на серверы";
    OrderedJson reply;
    reply["code"] = "saved_partly";
    reply["message"] = withDiskCause("Версия сохранена, но " + std::string(what) + " записать не удалось.", st.error());
    reply["result"] = versions::createResultToJSON(result);
    // The status is still a failure, so the page must read "saved_partly" and the result to learn
    // that the version exists.
    return w.json(500, reply);
  }
  // Without the Watched flag the same error takes the ordinary path below, because the page must
  // not be told that the path is watched.
  if (is(st.error(), versions::kNothingNew) && result.Watched) {
    // The page learns that the path is watched even though nothing was saved.
    OrderedJson reply;
    reply["code"] = "no_changes";
    reply["message"] = messageOf("no_changes");
    reply["result"] = OrderedJson{{"watched", true}, {"versions", nullptr}};
    return w.json(409, reply);
  }
  // Also reached by the two kinds above when their extra condition on the result does not hold.
  writeAPIError(w, st.error());
}

void HandleAllVersions(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  // Only the exact text "true" turns localOnly on; "1", "TRUE" or a missing parameter all mean
  // false.
  auto all = svc->AllVersions(r.query("path"), r.query("title"), r.query("localOnly") == "true",
                              queryInt(r, "page"), queryInt(r, "perPage"));
  if (!all) return writeAPIError(w, all.error());
  OrderedJson reply;
  reply["versions"] = listJSON(all->versions, versions::versionToJSON);
  reply["total"] = all->total;
  writeJSON(w, reply);
}

void HandleVersionPending(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  // The count comes back as a plain value, not a result, so there is no error branch.
  writeJSON(w, versions::pendingUploadToJSON(svc->PendingUploadCount()));
}

void HandleVersionPin(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kPinShape);
  if (!body) return;
  const bool pinned = boolField(*body, "pinned");
  if (auto st = svc->SetPinned(stringField(*body, "hash"), pinned); !st) return writeAPIError(w, st.error());
  // Echoes the requested value, sent only after SetPinned has succeeded; the store is not read
  // again.
  writeJSON(w, OrderedJson{{"pinned", pinned}});
}

void HandleVersionUploadStatus(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kUploadStatusShape);
  if (!body) return;
  // Each server's failure is told in its own row; the refresh stops when
  // the page goes away.
  writeJSON(w, listJSON(svc->RefreshUploadStatus(r.ctx, stringsField(*body, "paths")), versions::remoteStatusToJSON));
}

// The estimate needs the kind of the watched path, so a path that is not on the list is refused
// before any measuring.
void HandleVersionEstimate(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  const std::string path = r.query("path");
  if (blank(path)) return refuseNotWatched(w);
  auto [kind, watched] = svc->WatchedKind(path);
  if (!watched) return refuseNotWatched(w);
  auto rules = svc->Exclusions(path);
  versions::Rules used;
  // Failing to read the exclusions does not fail the estimate: it goes on with default rules that
  // carry just the path.
  if (rules)
    used = *rules;
  else
    used.Path = path;
  auto bytes = svc->Estimate(path, kind, used);
  if (!bytes) return writeAPIError(w, bytes.error());
  writeJSON(w, OrderedJson{{"bytes", *bytes}});
}

// GET returns the stored rules. PUT builds a new Rules from the body alone, so a field left out is
// not filled in from what was stored before.
void HandleVersionExclusions(http::Request& r, http::Response& w) {
  auto [svc, ok] = requireVersions(w);
  if (!ok || !allowMethods(r, w, {"GET", "PUT"})) return;
  if (r.method == "GET") {
    auto rules = svc->Exclusions(r.query("path"));
    if (!rules) return writeAPIError(w, rules.error());
    return writeJSON(w, versions::rulesToJSON(*rules));
  }
  auto body = decodeBody(w, r, kExclusionsShape);
  if (!body) return;
  versions::Rules rules;
  rules.Exclude = stringsField(*body, "exclude");
  rules.MediaImages = boolField(*body, "mediaImages");
  rules.MediaVideo = boolField(*body, "mediaVideo");
  if (auto st = svc->SetExclusions(stringField(*body, "path"), rules); !st) return writeAPIError(w, st.error());
  OrderedJson reply;
  // Keeps "not sent" apart from "sent empty": a body without "exclude" is answered with null, one
  // with an empty list with [].
  if (present(*body, "exclude"))
    reply["exclude"] = rules.Exclude;
  else
    reply["exclude"] = nullptr;
  reply["mediaImages"] = rules.MediaImages;
  reply["mediaVideo"] = rules.MediaVideo;
  writeJSON(w, reply);
}

void HandleVersionSources(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  // The path is not checked for blanks here; the store judges it, and its error becomes the reply.
  auto sources = svc->Sources(r.query("path"));
  if (!sources) return writeAPIError(w, sources.error());
  writeJSON(w, listJSON(*sources, versions::sourceToJSON));
}

void HandleVersionAutosaveSettings(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET", "POST"});
  // The order matters: the guard dereferences the store, and the short circuit keeps it from
  // running on a null one.
  if (!svc || !autosaveGuard(w, *svc)) return;
  if (r.method == "GET") return writeJSON(w, versions::autosaveSettingsToJSON(svc->GetAutosaveSettings()));
  auto body = decodeBody(w, r, kAutosaveShape);
  if (!body) return;
  auto saved = svc->SetAutosaveSettings(boolField(*body, "enabled"), intField(*body, "intervalMinutes"),
                                        intField(*body, "thresholdKB"), stringsField(*body, "books"),
                                        boolField(*body, "autoPush"), stringsField(*body, "pushServers"));
  if (!saved) return writeAPIError(w, saved.error());
  // Answers with the settings the store returned, not the submitted ones, so the page shows what
  // was accepted.
  writeJSON(w, versions::autosaveSettingsToJSON(*saved));
}

void HandleVersionAutosaveNotes(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc || !autosaveGuard(w, *svc)) return;
  writeJSON(w, listJSON(svc->DrainAutosaveNotes(), versions::autosaveNoteToJSON));
}

// What the store repaired without recovering it whole (a watch list rebuilt
// from the histories alone): a list of texts, kept while the store is open,
// so that a page opened at any time can say so.
void HandleVersionNotices(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  // Created as an array because a default JSON value is null; with no notices the page still
  // receives [].
  OrderedJson out = OrderedJson::array();
  for (auto& text : svc->Notices()) out.push_back(std::move(text));
  writeJSON(w, out);
}

}  // namespace quorvel::handlers
