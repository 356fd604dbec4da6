// Failures of the version store, classified by identity with is(err, kind).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::versions {

extern const ErrorKind kAlreadyOpen;        // "the library is already open in another instance"
extern const ErrorKind kMirrorLockHeld;     // "the mirror lock is held elsewhere"
extern const ErrorKind kNoAdvisoryLocks;    // "the filesystem does not support advisory locks"
extern const ErrorKind kNoRepository;       // "no version repository yet"
extern const ErrorKind kForeignStore;       // "the .git directory was not created by this app"
extern const ErrorKind kServiceClosed;      // "the version service is closed"
extern const ErrorKind kLibraryBusy;        // "the library is busy with maintenance or a switch"
extern const ErrorKind kHousekeepingNotNeeded;  // "the library is busy; housekeeping was not started"
extern const ErrorKind kFileChanged;        // "the file changed while it was being read"
extern const ErrorKind kBlobReadOnly;       // "a file-backed blob is read-only"
extern const ErrorKind kNotRegularFile;     // "%s is not a regular file"
extern const ErrorKind kNotLibraryPath;     // "not a library path: %q"
extern const ErrorKind kSecretNotFound;     // "secret not found in keyring"
extern const ErrorKind kKeyringUnavailable; // "the system credential store is not available"

// Watch list, exclusion rules, trailers and saving versions.
extern const ErrorKind kWatchedPathExcluded;  // "the watched path itself cannot be excluded"
extern const ErrorKind kExclusionRelative;    // "an exclusion is relative to the watched path"
extern const ErrorKind kNotOurCommit;         // "commit was not written by this app"
extern const ErrorKind kOnlyTopLevel;         // "only a top-level folder can be tracked"
extern const ErrorKind kNotWatched;           // "the path is not watched"
extern const ErrorKind kRootNotWatchable;     // "the library root cannot be watched"
extern const ErrorKind kStoreNotWatchable;    // "the version store cannot be watched"
extern const ErrorKind kHistoryInUse;         // "another path already uses this version history"
extern const ErrorKind kNewerElsewhere;       // "a newer version exists elsewhere"
extern const ErrorKind kNothingNew;           // "there is nothing new to save"
extern const ErrorKind kSavedButState;        // "the versions were saved, but the library state could not be updated"
// Which part of that state was not written (with kSavedButState).
extern const ErrorKind kWatchListNotSaved;    // "the watch list could not be written"
extern const ErrorKind kSyncStateNotSaved;    // "the sync records could not be written"
extern const ErrorKind kWatchListNotFile;     // "the watch list is not a file"
extern const ErrorKind kWatchListDamaged;     // "the watch list cannot be read"
// Requests the store refuses as they stand: what they name is missing or
// could never be valid.
extern const ErrorKind kNoSuchPath;           // "no such file or folder in the library"
extern const ErrorKind kBadExclusion;         // "excluded path %q"
extern const ErrorKind kPruneRuleIncomplete;  // "the retention rule is not complete"

// Version records: pins, histories, the sync-state and rewrite-intent stores,
// change status.
extern const ErrorKind kNoVersionsYet;       // "this path has no versions yet"
extern const ErrorKind kUnknownPathKind;     // "unknown path kind %q"
extern const ErrorKind kRewriteIntentIncomplete;  // "rewrite intent needs both a ref and a server, got %q/%q"
extern const ErrorKind kRewriteIntentNoHead;      // "rewrite intent for %q on %q names no server head to replace"
extern const ErrorKind kNotInside;           // "%q is not inside %q"

// Backups.
extern const ErrorKind kPinnedBackup;  // "a chosen backup holds the only copy of a pinned version"

}  // namespace quorvel::versions

namespace quorvel::versions {

// Restoring versions.
extern const ErrorKind kForeignVersion;      // "that version belongs to another path"

}  // namespace quorvel::versions

namespace quorvel::versions {

// Comparisons of versions and working files.
extern const ErrorKind kComparisonTooLarge;  // "the comparison is too large to show in full"

// Servers: the registry, folder server stores, transports.
extern const ErrorKind kNoSuchServer;        // "no such server"
extern const ErrorKind kAddressHasPassword;  // "the address must not contain a password"
extern const ErrorKind kFileAddress;         // "a folder is given as a plain path, not as a file:// address"
extern const ErrorKind kFolderNoPassword;    // "a folder server takes no password"
extern const ErrorKind kNoSecurePlace;       // "no secure place to store the password"
extern const ErrorKind kInsecurePassword;    // "a password is sent only over https or to this computer"
extern const ErrorKind kSSHNoPassword;       // "an SSH server takes no password"
extern const ErrorKind kNotReadableStore;    // "the folder is not a repository this editor can read"
extern const ErrorKind kIncompleteHistory;   // "the folder holds an incomplete history"
extern const ErrorKind kFolderOverlap;       // "the folder overlaps the library"
extern const ErrorKind kRepositoryNotFound;  // "repository not found"
extern const ErrorKind kTransferTimeout;     // "connection timed out"
extern const ErrorKind kPasswordRefused;     // "the server did not accept the credentials"
extern const ErrorKind kServerNoAnswer;      // "the server did not answer in time": a push's report
extern const ErrorKind kServerLocked;        // "the server's folder is locked by another writer"
// Refusals of what a server or folder holds (never network failures).
extern const ErrorKind kUnsafeTreePath;      // "a version names a path outside its book"
extern const ErrorKind kFolderPathOutside;   // "the folder records a path outside the library"

}  // namespace quorvel::versions

namespace quorvel::versions {

// Failures the versions API answers whose operations are partly still to be
// written: server-history previews, the folder copy, the server catalogue,
// attaching and renaming folder servers, and single-version deletion.
extern const ErrorKind kServerLayerUnavailable;  // "the server layer is not available yet"
extern const ErrorKind kCatalogueNotUpdated;     // "the server catalogue was not updated"
extern const ErrorKind kPreviewTokenRequired;    // "the preview token is required"
extern const ErrorKind kPreviewGone;             // "the preview is gone"
extern const ErrorKind kNotOnServer;             // "the path is not on the server"
extern const ErrorKind kNotComparable;           // "the version cannot be compared"
extern const ErrorKind kFolderCopyStale;         // "the folder copy is out of date"
extern const ErrorKind kServerNameTaken;         // "that server name belongs to a different folder"
extern const ErrorKind kBadServerName;           // "that name cannot name a server"
extern const ErrorKind kOnlyAttachedRename;      // "only an attached folder can be renamed"
extern const ErrorKind kNotDeletable;            // "this version cannot be deleted"

}  // namespace quorvel::versions

namespace quorvel::versions {

// Requests the store cannot carry out as they stand, each answered with what
// is wrong, and damage the store found in itself.
extern const ErrorKind kNotFileOrFolder;   // "not a file or a folder" (a pipe, a device, a socket)
extern const ErrorKind kWholeBook;         // "the whole path, not a file inside it"
extern const ErrorKind kBadVersionName;    // "not the name of a version"
extern const ErrorKind kNoBackupsChosen;   // "no backups were chosen"
extern const ErrorKind kNotMarked;         // "the path is not left out of versions"
// A folder stands where the version to write has a file, or a file where it
// has a folder.
extern const ErrorKind kFolderForFile;     // "a folder stands where the version has a file"
extern const ErrorKind kFileForFolder;     // "a file stands where the version has a folder"
extern const ErrorKind kPruneRaced;        // "the history gained a version while the removal was being prepared"
extern const ErrorKind kUnreadable;        // "a file of the library cannot be read"
extern const ErrorKind kStoreDamaged;      // "a file of the version store is damaged"
extern const ErrorKind kObjectMissing;     // "an object of the store is missing" (a read of libgit2's)

// A failure of `kind` about one library path, which the answer names: the
// message carries it as `<kind text>: "<path>"`, and failedPath finds it
// there through any wrapping (empty when it is not there).
Error pathFailure(const ErrorKind& kind, std::string_view libraryPath);
std::string failedPath(const Error& err, const ErrorKind& kind);

}  // namespace quorvel::versions
