/*
 * Defines the failure kinds of the version store and carries a library path through an error
 * message and back. Kinds are told apart by the identity of these objects, so two with similar
 * wording stay distinct. The wording still matters in one place: pathFailure puts kind.text before
 * the quoted path, and failedPath searches for that same text to recover it. Both read it from the
 * kind, so rewording a kind here keeps the pair in step.
 */
#include "internal/versions/errors.h"

#include "core/json.h"

namespace quorvel::versions {

const ErrorKind kAlreadyOpen{"the library is already open in another instance"};
const ErrorKind kMirrorLockHeld{"the mirror lock is held elsewhere"};
const ErrorKind kNoAdvisoryLocks{"the filesystem does not support advisory locks"};
// openRepositoryLocked answers this only when stat reports ENOENT; another stat failure keeps its
// system error, so a store that cannot be reached is not mistaken for one not yet created.
const ErrorKind kNoRepository{"no version repository yet"};
const ErrorKind kForeignStore{"the .git directory was not created by this app"};
// Checked before kForeignStore in writable(), so a closed service over a foreign store reports
// that it is closed.
const ErrorKind kServiceClosed{"the version service is closed"};
// Also the answer to a second BeginSwitch or beginMaintenance while the first still runs, since
// both functions test both flags.
const ErrorKind kLibraryBusy{"the library is busy with maintenance or a switch"};
// A kind of its own despite the shared opening words: a test for kLibraryBusy does not match it.
const ErrorKind kHousekeepingNotNeeded{"the library is busy; housekeeping was not started"};
const ErrorKind kFileChanged{"the file changed while it was being read"};
const ErrorKind kBlobReadOnly{"a file-backed blob is read-only"};
// A fragment that reads correctly only after the name of the file, so the name has to be put in
// front of it.
const ErrorKind kNotRegularFile{"is not a regular file"};
const ErrorKind kNotLibraryPath{"not a library path"};
const ErrorKind kSecretNotFound{"secret not found in keyring"};
const ErrorKind kKeyringUnavailable{"the system credential store is not available"};

const ErrorKind kWatchedPathExcluded{"the watched path itself cannot be excluded"};
const ErrorKind kExclusionRelative{"an exclusion is relative to the watched path"};
const ErrorKind kNotOurCommit{"commit was not written by this app"};
const ErrorKind kOnlyTopLevel{"only a top-level folder can be tracked"};
const ErrorKind kNotWatched{"the path is not watched"};
const ErrorKind kRootNotWatchable{"the library root cannot be watched"};
const ErrorKind kStoreNotWatchable{"the version store cannot be watched"};
const ErrorKind kHistoryInUse{"another path already uses this version history"};
const ErrorKind kNewerElsewhere{"a newer version exists elsewhere"};
const ErrorKind kNothingNew{"there is nothing new to save"};
// Reports a partial success: the versions exist, and kWatchListNotSaved or kSyncStateNotSaved
// tells which record was not written.
const ErrorKind kSavedButState{"the versions were saved, but the library state could not be updated"};
const ErrorKind kWatchListNotSaved{"the watch list could not be written"};
const ErrorKind kSyncStateNotSaved{"the sync records could not be written"};
const ErrorKind kWatchListNotFile{"the watch list is not a file"};
const ErrorKind kWatchListDamaged{"the watch list cannot be read"};
const ErrorKind kNoSuchPath{"no such file or folder in the library"};
const ErrorKind kBadExclusion{"excluded path"};
const ErrorKind kPruneRuleIncomplete{"the retention rule is not complete"};

const ErrorKind kNoVersionsYet{"this path has no versions yet"};
const ErrorKind kUnknownPathKind{"unknown path kind"};
const ErrorKind kRewriteIntentIncomplete{"rewrite intent needs both a ref and a server"};
const ErrorKind kRewriteIntentNoHead{"rewrite intent names no server head to replace"};
const ErrorKind kNotInside{"is not inside"};

const ErrorKind kPinnedBackup{"a chosen backup holds the only copy of a pinned version"};

}  // namespace quorvel::versions

namespace quorvel::versions {

const ErrorKind kForeignVersion{"that version belongs to another path"};

}  // namespace quorvel::versions

namespace quorvel::versions {

const ErrorKind kComparisonTooLarge{"the comparison is too large to show in full"};

const ErrorKind kNoSuchServer{"no such server"};
const ErrorKind kAddressHasPassword{"the address must not contain a password"};
const ErrorKind kFileAddress{"a folder is given as a plain path, not as a file:// address"};
const ErrorKind kFolderNoPassword{"a folder server takes no password"};
const ErrorKind kNoSecurePlace{"no secure place to store the password"};
const ErrorKind kInsecurePassword{"a password is sent only over https or to this computer"};
const ErrorKind kSSHNoPassword{"an SSH server takes no password"};
const ErrorKind kNotReadableStore{"the folder is not a repository this editor can read"};
const ErrorKind kIncompleteHistory{"the folder holds an incomplete history"};
const ErrorKind kFolderOverlap{"the folder overlaps the library"};
const ErrorKind kRepositoryNotFound{"repository not found"};
const ErrorKind kTransferTimeout{"connection timed out"};
const ErrorKind kPasswordRefused{"the server did not accept the credentials"};
const ErrorKind kServerNoAnswer{"the server did not answer in time"};
const ErrorKind kServerLocked{"the server's folder is locked by another writer"};
const ErrorKind kUnsafeTreePath{"a version names a path outside its book"};
const ErrorKind kFolderPathOutside{"the folder records a path outside the library"};

}  // namespace quorvel::versions

namespace quorvel::versions {

const ErrorKind kServerLayerUnavailable{"the server layer is not available yet"};
const ErrorKind kCatalogueNotUpdated{"the server catalogue was not updated"};
const ErrorKind kPreviewTokenRequired{"the preview token is required"};
const ErrorKind kPreviewGone{"the preview is gone"};
const ErrorKind kNotOnServer{"the path is not on the server"};
const ErrorKind kNotComparable{"the version cannot be compared"};
const ErrorKind kFolderCopyStale{"the folder copy is out of date"};
const ErrorKind kServerNameTaken{"that server name belongs to a different folder"};
const ErrorKind kBadServerName{"that name cannot name a server"};
const ErrorKind kOnlyAttachedRename{"only an attached folder can be renamed"};
const ErrorKind kNotDeletable{"this version cannot be deleted"};

}  // namespace quorvel::versions

namespace quorvel::versions {

const ErrorKind kNotFileOrFolder{"not a file or a folder"};
const ErrorKind kWholeBook{"the whole path, not a file inside it"};
const ErrorKind kBadVersionName{"not the name of a version"};
const ErrorKind kNoBackupsChosen{"no backups were chosen"};
const ErrorKind kNotMarked{"the path is not left out of versions"};
// This kind and the next name what is on disk first: if "notes" is a folder in the library but a
// file in the version, the answer is kFolderForFile.
const ErrorKind kFolderForFile{"a folder stands where the version has a file"};
const ErrorKind kFileForFolder{"a file stands where the version has a folder"};
const ErrorKind kPruneRaced{"the history gained a version while the removal was being prepared"};
const ErrorKind kUnreadable{"a file of the library cannot be read"};
const ErrorKind kStoreDamaged{"a file of the version store is damaged"};
const ErrorKind kObjectMissing{"an object of the store is missing"};

// The message becomes the kind's text, a colon, a space and the quoted path: kNoSuchPath with
// Books/a gives no such file or folder in the library: "Books/a". failedPath depends on this exact
// layout.
Error pathFailure(const ErrorKind& kind, std::string_view libraryPath) {
  return Error(kind).rewrap(std::string(kind.text) + ": " + quote(libraryPath));
}

// Undoes pathFailure by finding the first marker, wherever wrapping has put it, and unescaping up
// to the closing quote; text after that quote is ignored. An empty result covers another kind, a
// message without the marker and a quote that is never closed, so an empty path looks the same as
// no path.
std::string failedPath(const Error& err, const ErrorKind& kind) {
  if (!err.is(kind)) return {};
  const std::string marker = std::string(kind.text) + ": \"";
  const std::string& m = err.message();
  auto at = m.find(marker);
  if (at == std::string::npos) return {};
  // The quoted form of a library path: only \" and \\ can occur in it.
  std::string out;
  for (size_t i = at + marker.size(); i < m.size(); ++i) {
    if (m[i] == '"') return out;
    // Steps over the backslash and takes the next character as it is, so an escaped quote does not
    // end the path: a\"b in the message comes back as a"b.
    if (m[i] == '\\' && i + 1 < m.size()) ++i;
    out += m[i];
  }
  return {};
}

}  // namespace quorvel::versions
