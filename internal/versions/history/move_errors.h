// The failure of a move that the version store could neither carry nor undo
// on disk: the moved file or folder is still at the destination.
#pragma once

#include "core/error.h"

namespace quorvel::versions {

extern const ErrorKind kMoveNotUndone;  // "the files stayed at the destination"

}  // namespace quorvel::versions
