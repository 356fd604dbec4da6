/*
 * Holds the single definitions of the error kinds that is(err, kind) tells apart.
 */
#include "internal/update/errors.h"

namespace quorvel::update {

const ErrorKind kUnsupportedSchema{"update: unsupported manifest schema"};
const ErrorKind kStalled{"update: download stalled"};
const ErrorKind kBodyCut{"the body ended early"};

}  // namespace quorvel::update
