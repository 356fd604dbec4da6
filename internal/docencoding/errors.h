// Failure kinds of the encoding conversions and the encoding sidecar.
#pragma once

#include "core/error.h"

namespace quorvel::docencoding {

extern const ErrorKind kUnknownLabel;           // "docencoding: unknown label"
extern const ErrorKind kInvalidUTF8;            // "docencoding: input is not valid UTF-8"
extern const ErrorKind kNotRepresentable;       // "docencoding: text not representable in target encoding"
extern const ErrorKind kInvalidSidecarSource;   // "docencoding: invalid sidecar source"
extern const ErrorKind kBadDocumentPath;        // "docencoding: bad document path"

}  // namespace quorvel::docencoding
