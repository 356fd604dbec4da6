// Comparing versions, putting a book or one file back, discarding changes,
// pruning into backups, deleting one version, browsing and restoring
// backups, reclaiming space and the timeline of one file.
#include <climits>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-versions.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/versions_api.h"
#include "core/log.h"
#include "internal/versions/history/compare.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/filecompare.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/service.h"

namespace quorvel::handlers {

namespace versions_history_detail {

// The nested policy object of a prune request. policyOf copies mode, months, keep and hashes out
// of it; serverBackup and remotes are named here although nothing below reads them.
const BodyShape kPolicyShape = {{"mode", BodyType::String},        {"months", BodyType::Int},
                                {"keep", BodyType::Int},           {"hashes", BodyType::Strings},
                                {"serverBackup", BodyType::Bool},  {"remotes", BodyType::Strings}};
// The policy entry holds the address of kPolicyShape, so that shape has to be defined first and
// stay alive as long as this one.
const BodyShape kPruneShape = {{"path", BodyType::String},
                               {"policy", BodyType::Object, &kPolicyShape},
                               {"remotes", BodyType::Strings}};
// Serves two endpoints, restoring a version and deleting one, so a change made for either alters
// the body of both.
const BodyShape kRestoreShape = {{"path", BodyType::String}, {"hash", BodyType::String}};
const BodyShape kDiscardShape = {{"path", BodyType::String}};
const BodyShape kBackupRestoreShape = {{"path", BodyType::String}, {"ref", BodyType::String},
                                       {"hash", BodyType::String}};
const BodyShape kReclaimShape = {{"path", BodyType::String}, {"backups", BodyType::Strings}};
const BodyShape kFileRestoreShape = {{"path", BodyType::String}, {"file", BodyType::String},
                                     {"hash", BodyType::String}};

// Saturates instead of narrowing: 3000000000 becomes 2147483647, where a plain cast could turn a
// huge count into a negative or small one.
int clampInt(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

// The request's server backup and server list are read and not used: these
// endpoints always keep pinned versions.
versions::PrunePolicy policyOf(const Json& body) {
  // Without a policy in the body the default-constructed one is returned, whatever its defaults
  // are. ignorePins is not set on either path; only HandleVersionDelete turns it on.
  versions::PrunePolicy p;
  if (!present(body, "policy")) return p;
  const Json& policy = body.at("policy");
  p.mode = stringField(policy, "mode");
  p.months = clampInt(intField(policy, "months"));
  p.keep = clampInt(intField(policy, "keep"));
  p.hashes = stringsField(policy, "hashes");
  return p;
}

// Common ending of the three restore handlers. On failure both strings are dropped and only the
// error is answered; on success they are moved into the result, which is why they are taken by
// value.
void writeRestore(http::Response& w, std::string preRestore, std::string version, const Status& st) {
  if (!st) return writeAPIError(w, st.error());
  writeJSON(w, versions::restoreResultToJSON({std::move(preRestore), std::move(version)}));
}

}  // namespace versions_history_detail

using namespace versions_history_detail;  // NOLINT

// Shows the pattern the handlers here share: check the method and get the store, make one store
// call, then answer with its error or its JSON. When methodThenStore yields nothing, the handler
// returns without writing anything itself.
void HandleVersionDiff(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  auto diff = svc->Diff(r.query("path"), r.query("from"), r.query("to"), r.ctx);
  if (!diff) return writeAPIError(w, diff.error());
  writeJSON(w, versions::diffResultToJSON(*diff));
}

// The hash is checked before the store is touched, so a request without one changes nothing. Order
// matters: the body must be decoded first, since the check reads from it.
void HandleVersionRestore(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kRestoreShape);
  if (!body) return;
  // Without a version the store would put back the newest one: a discard
  // the writer did not ask for.
  if (blank(stringField(*body, "hash")))
    return writeCoded(w, "bad_version", 400, "Не указано, какую версию восстановить.");
  auto [result, st] = svc->Restore(stringField(*body, "path"), stringField(*body, "hash"));
  writeRestore(w, result.preRestore, result.version, st);
}

// Unlike a restore, the body names no version: only the path reaches the store.
void HandleVersionDiscard(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kDiscardShape);
  if (!body) return;
  auto [result, st] = svc->Discard(stringField(*body, "path"));
  if (!st) return writeAPIError(w, st.error());
  writeJSON(w, versions::discardResultToJSON(result));
}

// Takes the same body and builds the policy through the same policyOf as HandleVersionPrune, so
// sending one body first here and then there applies identical settings. Keep the two handlers in
// step.
void HandleVersionPrunePreview(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kPruneShape);
  if (!body) return;
  auto result = svc->PrunePreview(r.ctx, stringField(*body, "path"), policyOf(*body));
  if (!result) return writeAPIError(w, result.error());
  writeJSON(w, versions::pruneResultToJSON(*result));
}

// The store hands back a result together with a status. The status decides: when it failed, the
// result is not sent, even if it holds something.
void HandleVersionPrune(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kPruneShape);
  if (!body) return;
  auto [result, st] = svc->Prune(r.ctx, stringField(*body, "path"), policyOf(*body));
  if (!st) return writeAPIError(w, st.error());
  writeJSON(w, versions::pruneResultToJSON(result));
}

// Deleting is a prune narrowed to a single hash, so it goes through the same store call as
// HandleVersionPrune and answers with the same JSON.
void HandleVersionDelete(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kRestoreShape);
  if (!body) return;
  // One version, pinned or not.
  versions::PrunePolicy policy;
  // This policy is built by hand rather than by policyOf, because the client must not be able to
  // widen it: the body supplies the hash and nothing else.
  policy.mode = "hashes";
  policy.hashes = {stringField(*body, "hash")};
  policy.ignorePins = true;
  auto [result, st] = svc->Prune(r.ctx, stringField(*body, "path"), policy);
  if (!st) return writeAPIError(w, st.error());
  // A prune that removes nothing still counts as a success for the store. For one named version
  // that would tell the writer it was deleted, so it is turned into an error.
  if (result.removed.empty()) return writeAPIError(w, Error(versions::kNotDeletable));
  writeJSON(w, versions::pruneResultToJSON(result));
}

void HandleVersionBackups(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  auto backups = svc->ListBackups(r.query("path"));
  if (!backups) return writeAPIError(w, backups.error());
  writeJSON(w, listJSON(*backups, versions::backupToJSON));
}

void HandleVersionBackupContents(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  const std::string ref = r.query("ref");
  // An empty ref is answered here and never reaches ListBackupVersions.
  if (ref.empty()) return writeAPIError(w, Error(versions::kNoVersionsYet));
  auto list = svc->ListBackupVersions(r.query("path"), ref);
  if (!list) return writeAPIError(w, list.error());
  writeJSON(w, listJSON(*list, versions::versionToJSON));
}

void HandleVersionBackupRestore(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kBackupRestoreShape);
  if (!body) return;
  auto [pre, version, st] =
      svc->RestoreFromBackup(stringField(*body, "path"), stringField(*body, "ref"), stringField(*body, "hash"));
  writeRestore(w, pre, version, st);
}

void HandleVersionReclaim(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kReclaimShape);
  if (!body) return;
  auto [result, st] = svc->Reclaim(stringField(*body, "path"), stringsField(*body, "backups"));
  // Must stand before the general error check below, which would otherwise answer with the bare
  // error and hide that the backups are already gone.
  if (!st && result.compactionLeft) {
    // What was done stays said: the backups are gone, the space is not
    // back yet, and the same request finishes the work.
    auto [code, status] = classifyError(st.error());
    // The log gets the store's own message, passed through withoutCredentials; the client gets the
    // text built below, with the code and status classifyError chose for the same error.
    log::printf("versions api: {}", withoutCredentials(st.error().message()));
    std::string text = "Выбранные резервные копии удалены, но сжать хранилище не удалось";
    text += st.error().is(kDiskFull) ? ": на диске нет места. Освободите место и повторите «Освободить место» с теми же "
                                       "копиями — останется только сжатие."
                                     : ". Повторите «Освободить место» с теми же копиями — останется только сжатие.";
    return writeCoded(w, code, status, text);
  }
  if (!st) return writeAPIError(w, st.error());
  writeJSON(w, versions::reclaimResultToJSON(result));
}

void HandleVersionFileHistory(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  // Only the exact values "true" and "1" switch the filter on; "TRUE", "yes" or a missing
  // parameter leave it off.
  const std::string only = r.query("onlyChanged");
  auto page = svc->FileTimeline(r.query("file"), r.query("source"), only == "true" || only == "1",
                                queryInt(r, "page"), queryInt(r, "perPage"));
  if (!page) return writeAPIError(w, page.error());
  writeJSON(w, versions::timelineToJSON(*page));
}

void HandleVersionFileDiff(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"GET"});
  if (!svc) return;
  // Each side is a pair of source and hash, so the two versions may come from different sources.
  // The from pair goes first; swapping the pairs would reverse the comparison.
  auto diff = svc->FileDiff(r.query("file"), r.query("fromSource"), r.query("fromHash"), r.query("toSource"),
                            r.query("toHash"), r.ctx);
  if (!diff) return writeAPIError(w, diff.error());
  writeJSON(w, versions::fileDiffResultToJSON(*diff));
}

void HandleVersionFileRestore(http::Request& r, http::Response& w) {
  auto svc = methodThenStore(r, w, {"POST"});
  if (!svc) return;
  auto body = decodeBody(w, r, kFileRestoreShape);
  if (!body) return;
  // Here path and file are separate arguments, unlike HandleVersionRestore, which names only a
  // path and a hash. The answer has the same form as the other restores.
  auto [result, st] =
      svc->RestoreFile(stringField(*body, "path"), stringField(*body, "file"), stringField(*body, "hash"));
  writeRestore(w, result.preRestore, result.version, st);
}

}  // namespace quorvel::handlers
