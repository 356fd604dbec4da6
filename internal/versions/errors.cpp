#include "internal/versions/errors.h"

namespace quorvel::versions {

const ErrorKind kAlreadyOpen{"the library is already open in another instance"};
const ErrorKind kMirrorLockHeld{"the mirror lock is held elsewhere"};
const ErrorKind kNoAdvisoryLocks{"the filesystem does not support advisory locks"};
const ErrorKind kNoRepository{"no version repository yet"};
const ErrorKind kForeignStore{"the .git directory was not created by this app"};
const ErrorKind kServiceClosed{"the version service is closed"};
const ErrorKind kLibraryBusy{"the library is busy with maintenance or a switch"};
const ErrorKind kFileChanged{"the file changed while it was being read"};
const ErrorKind kBlobReadOnly{"a file-backed blob is read-only"};
const ErrorKind kNotRegularFile{"is not a regular file"};
const ErrorKind kNotLibraryPath{"not a library path"};
const ErrorKind kSecretNotFound{"secret not found in keyring"};
const ErrorKind kKeyringUnavailable{"the system credential store is not available"};
const ErrorKind kRootNotWatchable{"the library root cannot be watched"};
const ErrorKind kStoreNotWatchable{"the version store cannot be watched"};
const ErrorKind kHistoryInUse{"another path already uses this version history"};

}  // namespace quorvel::versions
