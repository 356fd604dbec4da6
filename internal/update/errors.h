// Failures of the update channel client, classified by identity with
// is(err, kind).
#pragma once

#include "core/error.h"

namespace quorvel::update {

extern const ErrorKind kUnsupportedSchema;  // "update: unsupported manifest schema"
extern const ErrorKind kStalled;            // "update: download stalled"
// A reply whose body ended before the length its head announced.
extern const ErrorKind kBodyCut;            // "the body ended early"

}  // namespace quorvel::update
