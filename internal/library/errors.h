// Sentinel failures of the library module. Callers classify them with
// is(err, kPathRefused), never by their text.
#pragma once

#include "core/error.h"

namespace quorvel::library {

// "path refused": every violation of the library path rules is this one
// value, so a refusal is told apart from an input/output failure.
extern const ErrorKind kPathRefused;

// A copy stopped by an entry of its source that could not be read: no
// permission to read it ("cannot read a file to copy"), or not an ordinary
// file, folder or link (a pipe, socket or device: "not an ordinary file").
extern const ErrorKind kCopyUnreadable;
extern const ErrorKind kCopySpecial;

}  // namespace quorvel::library
