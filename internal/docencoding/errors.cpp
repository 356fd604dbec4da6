/*
 * Defines the failure kinds, each with the base text that the conversions build into their
 * messages along with details such as the label.
 */
#include "internal/docencoding/errors.h"

namespace quorvel::docencoding {

const ErrorKind kUnknownLabel{"docencoding: unknown label"};
const ErrorKind kInvalidUTF8{"docencoding: input is not valid UTF-8"};
const ErrorKind kNotRepresentable{"docencoding: text not representable in target encoding"};
const ErrorKind kInvalidSidecarSource{"docencoding: invalid sidecar source"};
const ErrorKind kBadDocumentPath{"docencoding: bad document path"};

}  // namespace quorvel::docencoding
