// The server registry: list, add, change, test, rename and delete the
// servers of the library's version store.
#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-versions.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/versions_api.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/service.h"

namespace quorvel::handlers {

namespace versions_remotes_detail {

const BodyShape kSpecShape = {{"name", BodyType::String},   {"url", BodyType::String},
                              {"username", BodyType::String}, {"secret", BodyType::String},
                              {"prefix", BodyType::String}, {"allowInsecureSecretStore", BodyType::Bool}};
const BodyShape kRenameShape = {{"to", BodyType::String}};

// On nullopt the callers return without writing anything, so the reply must already have been
// written by then.
std::optional<versions::RemoteSpec> specOf(http::Request& r, http::Response& w) {
  auto body = decodeBody(w, r, kSpecShape);
  if (!body) return std::nullopt;
  versions::RemoteSpec spec;
  spec.name = stringField(*body, "name");
  spec.url = stringField(*body, "url");
  spec.username = stringField(*body, "username");
  spec.secret = stringField(*body, "secret");
  spec.prefix = stringField(*body, "prefix");
  spec.allowInsecureSecretStore = boolField(*body, "allowInsecureSecretStore");
  return spec;
}

// The shared ending of adding and changing a server: both answer with the stored entry or the
// registry's error.
void saved(http::Response& w, const Result<versions::RemoteInfo>& info) {
  if (!info) return writeRemoteError(w, info.error());
  writeJSON(w, versions::remoteInfoToJSON(*info));
}

// A rename's own answers come before the registry's.
void writeRenameError(http::Response& w, const Error& err) {
  // Must stay ahead of the fallback at the end: here an unknown server goes through writeAPIError,
  // while the other routes pass that error to writeRemoteError.
  if (is(err, versions::kNoSuchServer)) return writeAPIError(w, err);
  if (is(err, versions::kServerNameTaken))
    return writeCoded(w, "conflict", 409, "Сервер с таким именем уже есть. Выберите другое имя.");
  if (is(err, versions::kBadServerName))
    return writeCoded(w, "git_path", 400, "Имя не подходит: латиница, цифры, дефис и подчёркивание.");
  if (is(err, versions::kOnlyAttachedRename))
    return writeCoded(w, "conflict", 409, "Переименовать можно только подключённую папку.");
  writeRemoteError(w, err);
}

// With both flags false the request is for the server entry itself.
struct RemotePath {
  std::string name;
  bool test = false;
  bool rename = false;
};

// "/api/remotes/NAME", "/api/remotes/NAME/test" or "/api/remotes/NAME/rename"
// as the server decoded it.
RemotePath parseRemotePath(std::string_view path) {
  RemotePath out;
  constexpr std::string_view prefix = "/api/remotes/";
  // The prefix goes first, and its trailing slash with it, so a server may itself be called
  // "test": "/api/remotes/test" leaves "test", which does not end in "/test".
  // "/api/remotes/box/rename" leaves "box/rename", then the name "box" with rename set.
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.ends_with("/test")) {
    out.test = true;
    path.remove_suffix(5);
  }
  if (path.ends_with("/rename")) {
    out.rename = true;
    path.remove_suffix(7);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Copies the name out, since the view points into the caller's path.
  out.name = std::string(path);
  return out;
}

}  // namespace versions_remotes_detail

using namespace versions_remotes_detail;  // NOLINT

void HandleRemotes(http::Request& r, http::Response& w) {
  auto [svc, ok] = requireVersions(w);
  if (!ok) return;
  if (r.method == "GET") {
    auto list = svc->ListRemotes();
    if (!list) return writeAPIError(w, list.error());
    return writeJSON(w, listJSON(*list, versions::remoteInfoToJSON));
  }
  if (r.method != "POST") return w.text(405, kMethodNotAllowed);
  auto spec = specOf(r, w);
  if (!spec) return;
  // The flag tells the two saves apart: false for this POST to the collection, true for a PUT to a
  // named server.
  saved(w, svc->saveRemote(false, *spec));
}

void HandleRemoteByName(http::Request& r, http::Response& w) {
  auto [svc, ok] = requireVersions(w);
  if (!ok) return;
  const RemotePath target = parseRemotePath(r.path);
  // A slash still inside the name, as in "a/b", means the path has no known form; it is answered
  // like an unknown server, before any method is looked at.
  if (target.name.empty() || target.name.find('/') != std::string::npos)
    return writeRemoteError(w, Error(versions::kNoSuchServer));
  // Handled before the plain methods, so a GET or DELETE on ".../test" or ".../rename" is refused
  // and cannot reach the entry itself.
  if (target.test || target.rename) {
    if (!requireMethod(r, w, "POST")) return;
    if (target.test) {
      auto result = svc->TestRemote(r.ctx, target.name);
      if (!result) return writeRemoteError(w, result.error());
      return writeJSON(w, versions::testResultToJSON(*result));
    }
    auto body = decodeBody(w, r, kRenameShape);
    if (!body) return;
    auto renamed = svc->RenameRemote(target.name, stringField(*body, "to"));
    if (!renamed) return writeRenameError(w, renamed.error());
    return writeJSON(w, versions::remoteInfoToJSON(*renamed));
  }
  if (r.method == "GET") {
    // One server is found by scanning the full list for an exact, case-sensitive match; no match
    // gives the same error as a malformed name.
    auto list = svc->ListRemotes();
    if (!list) return writeAPIError(w, list.error());
    for (const auto& info : *list)
      if (info.name == target.name) return writeJSON(w, versions::remoteInfoToJSON(info));
    return writeRemoteError(w, Error(versions::kNoSuchServer));
  }
  if (r.method == "PUT") {
    auto spec = specOf(r, w);
    if (!spec) return;
    // The name in the path replaces whatever name the body carries, so a PUT cannot rename a
    // server or touch another one; a new name goes through "/rename".
    spec->name = target.name;
    return saved(w, svc->saveRemote(true, *spec));
  }
  if (r.method == "DELETE") {
    if (auto st = svc->DeleteRemote(target.name); !st) return writeRemoteError(w, st.error());
    // Success has no body, unlike the other methods, which answer with JSON.
    w.setStatus(204);
    return;
  }
  w.text(405, kMethodNotAllowed);
}

}  // namespace quorvel::handlers
