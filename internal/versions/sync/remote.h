// The server registry of one library: network git servers (HTTP(S), SSH)
// and folder servers. A server's definition lives in the store's repository
// configuration (a `remote` section with the address, a `quorvel` section
// with user name, branch prefix and the folder flags); its password lives in
// the service's SecretStore, never in the configuration, never in a log,
// an error text or a reply (replies say only `hasSecret`).
//
// Rules kept here for safety:
//  - a password stays with its address: a save that changes the scheme,
//    host or port, or a create (which replaces any server of that name),
//    drops the stored password unless a new one comes with it;
//  - a password is stored only for https addresses or plain http to this
//    computer (kInsecurePassword otherwise), never for SSH (kSSHNoPassword:
//    keys and the agent only) and never for a folder (kFolderNoPassword).
//
// The Service operations (saveRemote, ListRemotes, DeleteRemote,
// RemoteSecret, remoteInfo, remoteAuth, TestRemote) are declared in
// service.h; the free functions below need no service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

inline constexpr const char* kDefaultPrefix = "quorvel/";

// A server definition as the client sends it.
struct RemoteSpec {
  std::string name;
  std::string url;
  std::string username;
  std::string secret;  // only ever passed to the SecretStore
  std::string prefix;
  bool allowInsecureSecretStore = false;  // accepted and without effect
};
// Reads the JSON body of a create or update; unknown keys are ignored, a
// key of the wrong type is a failure.
Result<RemoteSpec> remoteSpecFromJSON(const Json& body);

// One configured server as every server operation sees it.
struct RemoteInfo {
  std::string name;
  std::string url;       // the first address; empty when none
  std::string username;
  std::string prefix = kDefaultPrefix;
  bool local = false;    // a folder server
  bool hasSecret = false;
  bool managed = false;  // folder store made by this application (not in JSON)
};
OrderedJson remoteInfoToJSON(const RemoteInfo& info);

// The server's `quorvel` subsection.
struct RemoteMeta {
  std::string username;
  std::string prefix = kDefaultPrefix;
  bool local = false;
  bool managed = false;
};

Status validateRemoteName(std::string_view name);
Status validateRemotePrefix(std::string_view prefix);
Status validateRemoteURL(std::string_view address);
Status checkUserinfo(std::string_view address);
std::string redactUserinfo(std::string_view address);
bool isLocalPath(std::string_view address);

// Reads the server's subsection from the store's configuration; defaults
// when it cannot be read. Never writes.
RemoteMeta readRemoteMeta(GitRepo& repo, const std::string& name);
// Removes every `quorvel` subsection of that name from the configuration
// file at `configPath`, and the `quorvel` section itself when nothing is
// left in it.
Status dropMetaSection(const std::string& configPath, const std::string& name);

// The addresses (`url` entries, in file order) of the git remote `name`;
// none when the configuration has no remote of that name.
std::optional<std::vector<std::string>> remoteAddresses(GitRepo& repo, const std::string& name);
// Writes the git remote `name` with these addresses and the default fetch
// mapping for that name, straight into the configuration file.
Status writeRemoteSection(GitRepo& repo, const std::string& name, const std::vector<std::string>& addresses);
// Removes every entry of the git remote `name` and its emptied header.
Status dropRemoteSection(GitRepo& repo, const std::string& name);
// Moves the refs under `refs/remotes/<from>/` to `refs/remotes/<to>/`,
// replacing what the new prefix held (see remote_rename.cpp for when a
// repeated move keeps it). Symbolic refs under the old prefix stay.
Status copyTrackingRefs(GitRepo& repo, const std::string& from, const std::string& to);

// Whether a password may go to this address: https, or plain http to a
// loopback host. SSH and other schemes take none.
Status checkSecretAddress(std::string_view address);

// The Russian reason of a failed server test, from the failure's text.
std::string transportMessage(const Error& err);

// The answer of a server test.
struct TestResult {
  bool reachable = false;
  std::optional<std::vector<std::string>> refs;  // none: the server did not answer
  std::string message;
};
OrderedJson testResultToJSON(const TestResult& r);

}  // namespace quorvel::versions
