// Failures of moving versioned paths that the file API answers in words of
// their own.
#pragma once

#include "core/error.h"

namespace quorvel::versions {

// The store could neither carry nor undo the move on disk: the moved file or
// folder is still at the destination.
extern const ErrorKind kMoveNotUndone;  // "the files stayed at the destination"
// A watched book is kept only at the top level: below it the watch list
// would drop the book and its history could no longer be reached.
extern const ErrorKind kBookLeavesTopLevel;  // "a watched book can move only to another top-level name"

}  // namespace quorvel::versions
