// Folder servers: a folder on a local or mounted disk that holds a
// git-format store of the books' histories. The store is `F/.git` (the
// application makes it bare, default branch main, with the server marker
// file), or F itself when F is a bare store. Nothing here takes a lock of
// the store; every function works on plain folder paths and reports
// failures about the folder with kNotReadableStore (the folder quoted as
// the caller wrote it), shallow histories with kIncompleteHistory and
// overlap with the library with kFolderOverlap.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

inline constexpr const char* kServerMarkerName = "quorvel-server.json";
inline constexpr std::string_view kServerMarkerContent = "{\"app\":\"quorvel.editor\",\"kind\":\"server\",\"format\":1}\n";

// A folder written as "~" or beginning with "~/" names the user's home
// folder; "~name" and a home folder that is not known are refused, so that
// no folder named "~" is ever made in the working folder.
Result<std::string> expandHomeFolder(const std::string& folder);

// Where the store of `folder` lies (symbolic links resolved): F/.git when it
// is a folder, else F when F/objects exists.
Result<std::string> attachedStoragePath(const std::string& folder);
// Opens the store of `folder` for objects and refs: a `.git` folder or
// file, or a bare store; refuses shallow histories.
Result<std::shared_ptr<GitRepo>> openAttached(const std::string& folder);
bool isShallowClone(const std::string& folder);

Status writeServerMarker(const std::string& storePath);
bool hasServerMarker(const std::string& storePath);

// The absolute path of an existing folder.
Result<std::string> statExistingDir(const std::string& folder);
// Whether the folder holds nothing but junk (".DS_Store", "Thumbs.db",
// "desktop.ini", ".quorvel-init-*" folders).
Result<bool> dirHasOnlyJunk(const std::string& absFolder, const std::string& folderAsWritten);
Result<bool> folderEmptiness(const std::string& folder);
// Keeps an existing store; gives an empty folder a new store (with the
// marker) through a temporary folder and one rename; refuses anything else.
// Safe against another creation in the same folder at the same time.
Status ensureEmptyServerFolder(const std::string& folder);
// Removes `.quorvel-init-*` folders at least 300 s old that hold nothing or
// only `.git`.
void sweepStaleTemporaryFolders(const std::string& absFolder);

std::string resolveForOverlap(const std::string& path);
bool containsPath(const std::string& parent, const std::string& child);
// kFolderOverlap when the folder is the library, inside it or around it.
Status refuseLibraryOverlap(const std::string& libraryRoot, const std::string& folder);
bool sameFolder(const std::string& a, const std::string& b);

// The folder path a transport endpoint names: relative paths against the
// working folder, cleaned; an empty one fails with kRepositoryNotFound.
Result<std::string> localEndpointPath(const std::string& endpoint);
// The store of a folder server as the transport reaches it: "file://" and
// the percent-encoded store path. A folder without a store fails with
// kRepositoryNotFound ("repository not found"), like a network server
// without the repository. Fetches, pushes and listings of folder servers
// connect to this address.
Result<std::string> folderRemoteURL(const std::string& folder);

}  // namespace quorvel::versions
