// Sentinel failures of the library module. Callers classify them with
// is(err, kPathRefused), never by their text.
#pragma once

#include "core/error.h"

namespace quorvel::library {

// "path refused": every violation of the library path rules is this one
// value, so a refusal is told apart from an input/output failure.
extern const ErrorKind kPathRefused;

}  // namespace quorvel::library
