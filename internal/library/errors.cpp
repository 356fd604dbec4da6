/*
 * Gives the library's sentinel failure kinds their single definitions and their message texts.
 */
#include "internal/library/errors.h"

namespace quorvel::library {

const ErrorKind kPathRefused{"path refused"};
const ErrorKind kCopyUnreadable{"cannot read a file to copy"};
const ErrorKind kCopySpecial{"not an ordinary file"};

}  // namespace quorvel::library
